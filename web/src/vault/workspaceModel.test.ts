// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import type { KeyPress } from '../ui/keys';
import {
  ADVANCE_IDLE,
  advanceAction,
  advanceStep,
  angleLanesShown,
  clampDragMs,
  clampSeekMs,
  drivenMonitor,
  laneBars,
  laneScaleMs,
  markRecord,
  markSource,
  markTarget,
  NO_MARKS,
  NO_RECORD_MARKS,
  NO_WINDOW,
  rangeMarks,
  recordPopup,
  recordRun,
  recordUrl,
  snipBand,
  snipSkipMs,
  sourcePopup,
  sourceRun,
  vaultKey,
  type AdvanceState,
  type DriveState,
  type VaultAngle,
} from './workspaceModel';
import type { PendingClip as SequenceClip } from './editSteps';
import { recordTimeOfDay, vaultTimecode } from './recordTime';

function seqClip(assetId: string, inMs: number, outMs: number, durMs = 0): SequenceClip {
  return { assetId, name: assetId, url: `stored:${assetId}`, inMs, outMs, durMs };
}

function angle(roll: string, durations: number[]): VaultAngle {
  return {
    cameraRoll: roll,
    playableClips: durations.map((d, i) => ({ assetId: `${roll}${i}`, name: `${roll}${i}`, proxyUrl: `u/${roll}${i}`, tc: { durationMs: d } })),
  };
}

describe('the monitor the transport drives', () => {
  const idle: DriveState = { recordPlaying: false, sourcePlaying: false, mode: 'edit', focus: null, recordHasContent: true, hasSourceAsset: true };
  it.each<[string, Partial<DriveState>, string]>([
    ['the Record plays (even while the Source is said to play)', { recordPlaying: true, sourcePlaying: true }, 'record'],
    ['the Source plays', { sourcePlaying: true, focus: 'sequence' }, 'source'],
    ['edit mode, focus on the sequence, Record has content', { focus: 'sequence' }, 'record'],
    ['focus on the sequence in log mode', { focus: 'sequence', mode: 'log' }, 'source'],
    ['focus on an empty sequence', { focus: 'sequence', recordHasContent: false }, 'source'],
    ['a Source asset', {}, 'source'],
    ['only the Record has content', { hasSourceAsset: false }, 'record'],
    ['nothing anywhere', { hasSourceAsset: false, recordHasContent: false }, 'source'],
  ])('%s', (_, change, expected) => {
    expect(drivenMonitor({ ...idle, ...change })).toBe(expected);
  });
});

describe('keys', () => {
  const press = (key: string, extra: Partial<KeyPress> = {}): KeyPress => ({ key, ctrlKey: false, altKey: false, metaKey: false, target: document.body, ...extra });

  it.each([
    [' ', { kind: 'toggle-play' }],
    ['K', { kind: 'toggle-play' }],
    ['l', { kind: 'play' }],
    ['J', { kind: 'j' }],
    ['ArrowLeft', { kind: 'move', deltaMs: -5000 }],
    [',', { kind: 'move', deltaMs: -40 }],
    ['.', { kind: 'move', deltaMs: 40 }],
    ['ArrowDown', { kind: 'angle', delta: 1 }],
    ['o', { kind: 'mark', which: 'out' }],
    ['Escape', { kind: 'escape' }],
    ['x', null],
  ])('%j', (key, expected) => {
    expect(vaultKey(press(key))).toEqual(expected);
  });

  it('leaves Ctrl+Shift+K and the like to the system, and typing to fields', () => {
    expect(vaultKey(press('K', { ctrlKey: true }))).toBeNull();
    expect(vaultKey(press(' ', { altKey: true }))).toBeNull();
    expect(vaultKey(press('k', { metaKey: true }))).toBeNull();
    const note = document.createElement('textarea');
    const list = document.createElement('select');
    const slider = Object.assign(document.createElement('input'), { type: 'range' });
    expect(vaultKey(press(' ', { target: note }))).toBeNull();
    expect(vaultKey(press('ArrowDown', { target: list }))).toBeNull();
    expect(vaultKey(press(' ', { target: slider }))).toEqual({ kind: 'toggle-play' });
  });
});

describe('seek clamping', () => {
  it.each([
    [-100, 10_000, 0, 0],
    [12_000, 10_000, 10_000, 10_000],
    [7_000, 0, 7_000, 0],
  ])('%d over %d: keys %d, drags %d', (ms, duration, keys, drags) => {
    expect(clampSeekMs(ms, duration)).toBe(keys);
    expect(clampDragMs(ms, duration)).toBe(drags);
  });
});

describe('marks', () => {
  it('Source I at 5 s then O at 3 s keeps only the Out', () => {
    expect(markSource(markSource(NO_MARKS, 'in', 5000), 'out', 3000)).toEqual({ inMs: null, outMs: 3000 });
  });

  it('an In at or after the Out drops the Out', () => {
    expect(markSource({ inMs: 1000, outMs: 4000 }, 'in', 4000)).toEqual({ inMs: 4000, outMs: null });
    expect(markSource({ inMs: 1000, outMs: 4000 }, 'in', 3999)).toEqual({ inMs: 3999, outMs: 4000 });
  });

  it('a Record In ends "continue"; an Out keeps it', () => {
    const continuing = { inMs: 2000, outMs: null, continuing: true };
    expect(markRecord(continuing, 'out', 6000)).toEqual({ inMs: 2000, outMs: 6000, continuing: true });
    expect(markRecord(continuing, 'in', 3000)).toEqual({ inMs: 3000, outMs: null, continuing: false });
  });

  it.each<[Parameters<typeof markTarget>, string | null]>([
    [['sequence', true, true], 'record'],
    [['sequence', true, false], null],
    [['source', true, true], 'source'],
    [['source', false, true], null],
    [[null, true, true], 'source'],
    [[null, false, true], 'record'],
    [[null, false, false], null],
  ])('target %j → %s', (args, expected) => {
    expect(markTarget(...args)).toBe(expected);
  });

  it('a transcript range marks the Record only in review mode with content', () => {
    expect(rangeMarks(9000, 4000, 'review', true)).toEqual({ focus: 'sequence', marks: { inMs: 4000, outMs: 9000 } });
    expect(rangeMarks(9000, 4000, 'review', false).focus).toBe('source');
    expect(rangeMarks(9000, 4000, 'dailies', true).focus).toBe('source');
  });

  it('pop-ups: the Source with both marks, the Record split until "Continue", none in log mode', () => {
    expect(sourcePopup('edit', { inMs: 2000, outMs: 1000 }, 36_000_000)).toEqual({ kind: 'range', text: '10:00:01:00 – 10:00:02:00' });
    expect(sourcePopup('edit', { inMs: 2000, outMs: null })).toBeNull();
    expect(sourcePopup('log', { inMs: 1000, outMs: 2000 })).toBeNull();
    expect(recordPopup('edit', { ...NO_RECORD_MARKS, inMs: 1000 })).toEqual({ kind: 'split', text: '⊣ 00:00:01:00' });
    expect(recordPopup('edit', { inMs: 1000, outMs: null, continuing: true })).toBeNull();
    expect(recordPopup('edit', { inMs: 1000, outMs: 3000, continuing: true })?.kind).toBe('range');
    expect(recordPopup('edit', { ...NO_RECORD_MARKS, outMs: 3000 })).toBeNull();
  });
});

describe('auto-advance', () => {
  function run(times: number[], clipIndex = 0, durationMs = 10_000): boolean[] {
    let state: AdvanceState = ADVANCE_IDLE;
    return times.map((timeMs) => {
      const step = advanceStep(state, { playing: true, preparing: false, durationMs, timeMs, clipIndex });
      state = step.state;
      return step.fire;
    });
  }

  it('a 10 s clip arms at 200 ms and fires once near its end', () => {
    expect(run([100, 200, 9_880, 9_900])).toEqual([false, false, true, false]);
  });

  it('never fires for a clip not armed (a seek straight to the end)', () => {
    expect(run([9_880, 9_950])).toEqual([false, false]);
    expect(run([6_000, 9_900])).toEqual([false, false]);
  });

  it('arms nothing while paused, preparing, or on a clip of 500 ms or less', () => {
    for (const input of [
      { playing: false, preparing: false, durationMs: 10_000 },
      { playing: true, preparing: true, durationMs: 10_000 },
      { playing: true, preparing: false, durationMs: 500 },
    ]) {
      const armed = advanceStep(ADVANCE_IDLE, { ...input, timeMs: 200, clipIndex: 0 }).state;
      expect(advanceStep(armed, { ...input, timeMs: input.durationMs - 10, clipIndex: 0 }).fire).toBe(false);
    }
  });

  it('the next clip fires in its turn', () => {
    let state: AdvanceState = ADVANCE_IDLE;
    const fires: number[] = [];
    for (const [clipIndex, timeMs] of [[0, 200], [0, 9_900], [1, 300], [1, 9_890]]) {
      const step = advanceStep(state, { playing: true, preparing: false, durationMs: 10_000, timeMs, clipIndex });
      state = step.state;
      if (step.fire) fires.push(clipIndex);
    }
    expect(fires).toEqual([0, 1]);
  });

  it.each([
    [false, 1, 5, { kind: 'next', clipIndex: 2 }],
    [true, 1, 5, { kind: 'pause' }],
    [false, 4, 5, { kind: 'pause' }],
  ])('window %s, clip %d of %d', (hasWindow, clipIndex, count, expected) => {
    expect(advanceAction(hasWindow, clipIndex, count)).toEqual(expected);
  });
});

describe('snips', () => {
  it.each([
    [9_999, null],
    [10_000, 20_000],
    [19_998, 20_000],
    [19_999, null],
  ])('snip 10,000–20,000 at %d → %s', (t, expected) => {
    expect(snipSkipMs([{ inMs: 10_000, outMs: 20_000 }], t)).toBe(expected);
  });

  it('bands are cut to the Record', () => {
    expect(snipBand({ inMs: 30_000, outMs: 50_000 }, 40_000)).toEqual({ leftPct: 75, widthPct: 25 });
    expect(snipBand({ inMs: 50_000, outMs: 60_000 }, 40_000)).toBeNull();
  });
});

describe('timecodes', () => {
  it.each([
    [3_599_980, '01:00:00:00'],
    [20, '00:00:00:01'],
    [19, '00:00:00:00'],
    [36_000_000 + 7_000, '10:00:07:00'],
  ])('%d ms → %s', (ms, text) => {
    expect(vaultTimecode(ms)).toBe(text);
  });

  const tc10h = 36_000_000;
  it.each<[string, SequenceClip[], Map<string, number>, number | undefined, number, number]>([
    ['asset tc 10:00:00:00, in 5 s, t 2 s', [seqClip('a', 5000, 9000)], new Map([['a', tc10h]]), undefined, 2000, tc10h + 7000],
    ['second clip, asset tc known', [seqClip('a', 5000, 9000), seqClip('b', 1000, 0, 3000)], new Map([['b', tc10h]]), undefined, 5000, tc10h + 1000],
    ['past the end: the last clip continues', [seqClip('a', 0, 4000)], new Map([['a', tc10h]]), undefined, 6000, tc10h + 6000],
    ['tc unknown', [seqClip('a', 5000, 9000)], new Map(), 99, 2000, 2000],
    ['no clips', [], new Map(), 3_600_000, 2000, 3_602_000],
    ['no clips, no review tc', [], new Map(), undefined, 2000, 2000],
  ])('time of day: %s', (_, clips, startTcs, reviewTc, t, expected) => {
    expect(recordTimeOfDay(t, clips, (assetId) => startTcs.get(assetId), reviewTc ?? null)).toBe(expected);
  });
});

describe('lanes', () => {
  it('one scale for every angle, from probed, provisional or default durations', () => {
    const tracks = [angle('A', [4000, 6000]), angle('B', [0])];
    const measured = new Map([['A0', 5000]]);
    expect(laneScaleMs(tracks, measured)).toBe(30 * 60 * 1000);
    expect(laneScaleMs([angle('A', [4000, 6000])], measured)).toBe(11_000);
    expect(laneBars(tracks[0], measured, 20_000)).toEqual([
      { startMs: 0, durationMs: 5000, leftPct: 0, widthPct: 25 },
      { startMs: 5000, durationMs: 6000, leftPct: 25, widthPct: 30 },
    ]);
    expect(laneScaleMs([], measured)).toBe(1);
  });

  it.each<[number, boolean, number, number[], string | null]>([
    [8, false, 5, [0, 1, 2, 3, 5], '+4'],
    [8, false, 2, [0, 1, 2, 3], '+4'],
    [8, true, 5, [0, 1, 2, 3, 4, 5, 6, 7], 'Fewer'],
    [4, false, 3, [0, 1, 2, 3], null],
  ])('%d angles, expanded %s, current %d', (count, expanded, current, shown, text) => {
    const lanes = angleLanesShown(count, expanded, current);
    expect(lanes.shown).toEqual(shown);
    expect(lanes.toggleText).toBe(text);
  });
});

describe('what the players are given', () => {
  it('the Source: one source, sliced only while a window is set', () => {
    expect(sourceRun('', NO_WINDOW).runSourcesPerPane).toEqual([]);
    expect(sourceRun('u', NO_WINDOW)).toMatchObject({ runSourcesPerPane: [['u']], runClipDurMsPerPane: [[0]], runSourceStartMsPerPane: null });
    expect(sourceRun('u', { startMs: 4000, durationMs: 2000, pending: false })).toMatchObject({
      runClipDurMsPerPane: [[2000]],
      runSourceStartMsPerPane: [[4000]],
      runSourceDurationMsPerPane: [[2000]],
    });
  });

  it('the Record: no pane until every clip is resolved, then the clips laid end to end', () => {
    const clips = [seqClip('a', 1000, 4000), seqClip('b', 5000, 5000, 2500), seqClip('', 0, 0, 1000)];
    expect(recordRun(clips, new Map([['a', 'ra']])).runSourcesPerPane).toEqual([]);
    const resolved = new Map([['a', 'ra'], ['b', 'rb']]);
    expect(recordRun(clips, resolved)).toEqual({
      runSourcesPerPane: [['ra', 'rb', 'stored:']],
      runStartTcMsPerPane: [[0, 3000, 5500]],
      runClipDurMsPerPane: [[3000, 2500, 1000]],
      runSourceStartMsPerPane: [[1000, 0, 0]],
      runSourceDurationMsPerPane: [[3000, 0, 0]],
    });
    expect(recordUrl(clips, new Map())).toBe('stored:a');
    expect(recordUrl(clips, resolved)).toBe('ra');
  });
});
