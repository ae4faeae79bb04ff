import { describe, expect, it } from 'vitest';
import { gridLayout } from '../timeline/placement';
import {
  clipSelection,
  clipTimeline,
  gridAspect,
  letterbox,
  LruCache,
  manifestTimeline,
  overlayPlaces,
  paneSpecs,
  paneTimecodeText,
  probeTimeoutMessage,
  probeTimeoutMs,
  selectClip,
  type PaneSources,
  type PlayerClip,
} from './multicam';
import type { RunLists } from './audio/playerAudio';
import type { SourceManifest } from './probe';

const clip = (startTcMs: number, durationMs: number, url = `c${startTcMs}`): PlayerClip => ({ url, startTcMs, durationMs });
const HOUR = 3_600_000;

describe('clip selection', () => {
  const clips = [clip(10 * HOUR, 5_000), clip(10 * HOUR + 10_000, 5_000), clip(10 * HOUR + 20_000, 5_000)];
  it.each([
    ['before the first clip', 10 * HOUR - 1, 0],
    ['inside the first', 10 * HOUR + 4_999, 0],
    ['at the start of the second', 10 * HOUR + 10_000, 1],
    ['in the gap after the first', 10 * HOUR + 5_000, 1],
    ['in the last', 10 * HOUR + 24_000, 2],
    ['after the last', 11 * HOUR, 2],
  ])('%s', (_label, tc, index) => expect(selectClip(clips, tc)).toBe(index));

  it('plays the one clip whatever the time, and nothing without clips', () => {
    expect([selectClip([clip(5_000, 10)], 0), selectClip([clip(5_000, 10)], 1e9), selectClip([], 0)]).toEqual([0, 0, -1]);
  });

  it('counts show time from the earliest clip of all panes', () => {
    const panes = [[clip(1_000, 1_000), clip(5_000, 1_000)], [clip(3_000, 4_000)], []];
    expect(clipSelection(panes, 0)).toEqual([0, 0, -1]);
    expect(clipSelection(panes, 3_500)).toEqual([1, 0, -1]);
    expect(clipSelection([[clip(NaN, 10), clip(5, 10)]], 100)).toEqual([0]);
  });
});

const run = (sources: string[], more: Partial<RunLists> = {}): RunLists => ({
  sources,
  originalPaths: [],
  startTcMs: [],
  clipDurMs: [],
  sourceStartMs: [],
  sourceDurationMs: [],
  ...more,
});
const noRun = run([]);

describe('what each pane shows', () => {
  const base: PaneSources = { sources: ['a.mp4', 'b.mp4'], runs: { single: noRun, perPane: [] }, panes: [] };

  it('takes the first of per-pane runs, a single run, clip lists and files that is given', () => {
    const panes = [[clip(0, 1, 'x.mp4'), clip(10, 1, 'y.mp4')]];
    expect(paneSpecs(base, []).map((s) => s.url)).toEqual(['a.mp4', 'b.mp4']);
    expect(paneSpecs({ ...base, panes }, [1]).map((s) => s.url)).toEqual(['y.mp4']);
    const single = { ...base, panes, runs: { single: run(['r1.mp4', 'r2.mp4']), perPane: [] } };
    expect(paneSpecs(single, []).map((s) => [s.url, s.run?.sources])).toEqual([['r1.mp4', ['r1.mp4', 'r2.mp4']]]);
    const perPane = { ...single, runs: { single: run(['r1.mp4']), perPane: [run(['p.mp4']), noRun] } };
    const specs = paneSpecs(perPane, []);
    expect(specs.map((s) => s.url)).toEqual(['p.mp4', '']);
    expect(specs[0].identity.startsWith('run-0')).toBe(true);
    expect(specs[1].identity).toBe('');
  });

  it('gives a pane of a run a new identity when any of its lists changes', () => {
    const a = paneSpecs({ ...base, runs: { single: noRun, perPane: [run(['p.mp4'], { sourceStartMs: [0] })] } }, []);
    const b = paneSpecs({ ...base, runs: { single: noRun, perPane: [run(['p.mp4'], { sourceStartMs: [40] })] } }, []);
    expect(a[0].url).toBe(b[0].url);
    expect(a[0].identity).not.toBe(b[0].identity);
  });
});

function manifest(startTcMs: number, known: boolean, frames: number, rate: { timescale: number; ticksPerFrame: number }, more: Partial<SourceManifest> = {}): SourceManifest {
  return {
    src: 'x',
    sizeBytes: 0,
    audio: null,
    audioTracks: [],
    fragments: [],
    initSegment: new Uint8Array(),
    video: {
      codec: 'avc1',
      codecDescription: new Uint8Array(),
      width: 256,
      height: 144,
      timescale: rate.timescale,
      ticksPerFrame: rate.ticksPerFrame,
      fps: rate.timescale / rate.ticksPerFrame,
      durationTicks: frames * rate.ticksPerFrame,
      startTcMs,
      startTcKnown: known,
      trackId: 1,
    },
    ...more,
  };
}
const FILM = { timescale: 24_000, ticksPerFrame: 1_001 };
const PAL = { timescale: 12_800, ticksPerFrame: 512 };

describe('timeline', () => {
  it('places a pane 10 s of timecode later on 23.976 material 10,010 ms later', () => {
    const t = manifestTimeline([manifest(10 * HOUR, true, 240, FILM), manifest(10 * HOUR + 10_000, true, 240, FILM)], 0);
    expect(t.startTcMs).toBe(10 * HOUR);
    expect(t.offsetsMs[0]).toBe(0);
    expect(Math.round(t.offsetsMs[1])).toBe(10_010);
    expect(t.durationsMs[1]).toBeCloseTo(10_010, 6);
    expect(t.durationMs).toBeCloseTo(t.offsetsMs[1] + t.durationsMs[1], 6);
  });

  it('starts a pane without timecode at show zero, and counts zero among known ones only', () => {
    const t = manifestTimeline([manifest(0, false, 50, PAL), manifest(10 * HOUR + 4_000, true, 50, PAL), null], 0);
    expect([t.startTcMs, t.offsetsMs, t.durationsMs]).toEqual([10 * HOUR + 4_000, [0, 0, 0], [2_000, 2_000, 0]]);
  });

  it('is empty with nothing configured', () => {
    expect(manifestTimeline([], 0)).toMatchObject({ startTcMs: 0, durationMs: 0 });
    expect(manifestTimeline([null, null], 0)).toMatchObject({ startTcMs: 0, durationMs: 0, offsetsMs: [0, 0] });
  });

  it('lists a run’s segments on the show timeline, the one playing active', () => {
    const m = manifest(10 * HOUR, true, 130, PAL, {
      runSegments: [
        { src: 'a', startFrame: 0, frameCount: 60, srcInMs: 0 },
        { src: 'b', startFrame: 100, frameCount: 30, srcInMs: 0 },
      ],
    });
    const t = manifestTimeline([manifest(10 * HOUR - 1_000, true, 25, PAL), m], 4_100);
    expect(t.clipPlacements[1]).toEqual([
      { offsetMs: 1_000, durationMs: 2_400, startTcMs: 10 * HOUR, active: false },
      { offsetMs: 5_000, durationMs: 1_200, startTcMs: 10 * HOUR + 4_000, active: false },
    ]);
    expect(manifestTimeline([m], 4_100).clipPlacements[0].map((p) => p.active)).toEqual([false, true]);
    expect(t.clipPlacements[0]).toEqual([{ offsetMs: 0, durationMs: 1_000, startTcMs: 10 * HOUR - 1_000, active: false }]);
  });

  it('lays clip lists out from their timecodes', () => {
    const panes = [[clip(1_000, 1_000), clip(5_000, 2_000)], [clip(3_000, 1_000)], []];
    const t = clipTimeline(panes, [1, 0, -1]);
    expect(t).toMatchObject({ startTcMs: 1_000, durationMs: 6_000, offsetsMs: [4_000, 2_000, 0], durationsMs: [2_000, 1_000, 0], path: 'panes' });
    expect(t.clipPlacements[0]).toEqual([
      { offsetMs: 0, durationMs: 1_000, startTcMs: 1_000, active: false },
      { offsetMs: 4_000, durationMs: 2_000, startTcMs: 5_000, active: true },
    ]);
  });
});

describe('timecode display', () => {
  it.each([
    [10 * HOUR, 25, 12, '10:00:00:12'],
    [10 * HOUR, 23.976, 24, '10:00:01:00'],
    [23 * HOUR + 59 * 60_000 + 59_000, 25, 25, '00:00:00:00'],
    [10 * HOUR, 25, null, '--:--:--:--'],
    [10 * HOUR, null, 3, '--:--:--:--'],
    [-5_000, 25, 0, '--:--:--:--'],
    [NaN, 25, 0, '--:--:--:--'],
    [10 * HOUR, 25, -1, '--:--:--:--'],
  ])('start %d at %s fps, frame %s → %s', (start, fps, frame, text) => {
    expect(paneTimecodeText(start, fps, frame)).toBe(text);
  });
});

describe('overlays', () => {
  it.each([
    ['bl', 'bl', { vertical: 'bottom', verticalPx: 30, horizontal: 'left', horizontalPx: 8 }, { vertical: 'bottom', verticalPx: 8, horizontal: 'left', horizontalPx: 8 }],
    ['tl', 'br', { vertical: 'top', verticalPx: 8, horizontal: 'left', horizontalPx: 8 }, { vertical: 'bottom', verticalPx: 8, horizontal: 'right', horizontalPx: 8 }],
    ['tr', 'tr', { vertical: 'top', verticalPx: 30, horizontal: 'right', horizontalPx: 8 }, { vertical: 'top', verticalPx: 8, horizontal: 'right', horizontalPx: 8 }],
  ] as const)('camera %s, timecode %s', (cam, tc, camera, timecode) => {
    expect(overlayPlaces(cam, tc)).toEqual({ camera, timecode });
  });
});

describe('grid aspect', () => {
  it.each([
    [1, 16 / 9],
    [2, 32 / 9],
    [3, 16 / 9],
    [5, (3 / 2) * (16 / 9)],
    [9, 16 / 9],
  ])('%d panes', (n, aspect) => expect(gridAspect(gridLayout(n), 16 / 9)).toBeCloseTo(aspect, 9));

  it('follows the frame aspect', () => expect(gridAspect(gridLayout(2), 4 / 3)).toBeCloseTo(8 / 3, 9));
});

describe('probe time-out', () => {
  it.each([
    [1, 120_000],
    [2, 123_000],
    [200, 420_000],
    [500, 420_000],
  ])('%d files → %d ms', (files, ms) => expect(probeTimeoutMs(files)).toBe(ms));

  it('names the last phase, and its data when there is some', () => {
    const tail = 'Likely culprits: head/tail/fragment Range-fetch stalled, mfra missing, or moov > 1048576 bytes.';
    expect(probeTimeoutMessage(120_000, 'head_loaded', { bytes: 1024 })).toBe(
      `Probe timed out after 120000 ms (last phase: head_loaded · {"bytes":1024}). ${tail}`,
    );
    expect(probeTimeoutMessage(120_000, 'started', {})).toBe(`Probe timed out after 120000 ms (last phase: started). ${tail}`);
    expect(probeTimeoutMessage(5, 'none', null)).toBe(`Probe timed out after 5 ms (last phase: none). ${tail}`);
  });
});

describe('helpers', () => {
  it('drops the least recently used entry', () => {
    const lru = new LruCache<string, number>(2);
    lru.set('a', 1);
    lru.set('b', 2);
    lru.get('a');
    lru.set('c', 3);
    expect([lru.get('a'), lru.get('b'), lru.get('c'), lru.size]).toEqual([1, undefined, 3, 2]);
  });

  it.each([
    [[1920, 1080, 1920, 1080], { x: 0, y: 0, w: 1920, h: 1080 }],
    [[400, 400, 256, 144], { x: 0, y: 87.5, w: 400, h: 225 }],
    [[400, 100, 200, 100], { x: 100, y: 0, w: 200, h: 100 }],
    [[0, 100, 200, 100], { x: 0, y: 0, w: 0, h: 0 }],
  ])('letterboxes %j', ([cw, ch, w, h], rect) => expect(letterbox(cw, ch, w, h)).toEqual(rect));
});
