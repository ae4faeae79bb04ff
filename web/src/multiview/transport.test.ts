import { describe, expect, it } from 'vitest';
import { framesToTimecode } from '../timeline/timecode';
import {
  barClickTarget,
  displayFps,
  frameRateLabel,
  frameStep,
  jumpBy,
  markAt,
  nextClipStart,
  nextClipTarget,
  parseJumpTimecode,
  playerTimeFor,
  playheadFromPlayer,
  pressShuttle,
  previousClipTarget,
  SHUTTLE_STOPPED,
  shuttleFrame,
  shuttleText,
  transportKey,
  transportTimecode,
} from './transport';

describe('typed timecode', () => {
  it.each([
    ['1:2:3', 25, 1_920],
    ['10:00:00:12', 25, 36_000_480],
    ['123456789', 25, 85_570_560],
    ['00:00:00:29', 29.97, 968],
    ['00:00:01:00', 0, 1_000],
    [' 01 00 00 00 ', 24, 3_600_000],
    ['', 25, 0],
  ])('%j at %d fps → %d ms', (text, fps, ms) => {
    expect(parseJumpTimecode(text, fps)).toBe(ms);
  });
});

describe('frame rate label', () => {
  it.each([
    [25, '25 fps'],
    [29.97, '29.97 fps'],
    [23.976, '23.98 fps'],
    [24, '24 fps'],
  ])('%d → %s', (fps, label) => expect(frameRateLabel(fps)).toBe(label));
});

const range = { startMs: 10_000, endMs: 60_000 };
const clip = (startTcMs: number, durationMs: number, fps = 25) => ({ tc: { startTcMs, durationMs, fps } });
const untimed = { tc: null };

describe('shuttle', () => {
  it('doubles on the same key up to ×8 and starts over at ×2 the other way', () => {
    const seen: string[] = [];
    let shuttle = SHUTTLE_STOPPED;
    for (const direction of [1, 1, 1, 1, -1, -1] as const) {
      shuttle = pressShuttle(shuttle, direction);
      seen.push(shuttleText(shuttle));
    }
    expect(seen).toEqual(['▶▶ ×2', '▶▶ ×4', '▶▶ ×8', '▶▶ ×8', '◀◀ ×2', '◀◀ ×4']);
    expect(shuttleText(SHUTTLE_STOPPED)).toBe('');
  });

  it.each([
    ['first frame counts 16 ms', 20_000, { direction: 1, rate: 4 }, null, 20_064, 1],
    ['backwards by the elapsed time', 20_000, { direction: -1, rate: 8 }, 100, 19_200, -1],
    ['stops at the range end', 59_990, { direction: 1, rate: 8 }, 16, 60_000, 0],
    ['stops at the range start', 10_050, { direction: -1, rate: 2 }, 40, 10_000, 0],
    ['stopped: stays', 20_000, SHUTTLE_STOPPED, 16, 20_000, 0],
  ] as const)('%s', (_, playhead, shuttle, elapsed, expected, direction) => {
    const next = shuttleFrame(playhead, shuttle, elapsed, range);
    expect(next.playhead).toBe(expected);
    expect(next.shuttle.direction).toBe(direction);
  });

  it('pressing again after an end stop starts at ×2', () => {
    const stopped = shuttleFrame(59_999, { direction: 1, rate: 8 }, 16, range).shuttle;
    expect(pressShuttle(stopped, 1)).toEqual({ direction: 1, rate: 2 });
  });
});

describe('steps and jumps', () => {
  it.each([
    ['forward from between frames: nearest frame, then one on', 20_015, 25, 1, 20_040],
    ['back from between frames', 20_025, 25, -1, 20_000],
    ['at 50 fps', 20_000, 50, 1, 20_020],
    ['not below the range start', 10_000, 25, -1, 10_000],
    ['not past the range end', 60_000, 25, 1, 60_000],
  ] as const)('frame step %s', (_, playhead, fps, direction, expected) => {
    expect(frameStep(playhead, fps, direction, range)).toBeCloseTo(expected, 6);
  });

  it.each([
    [20_000, 5_000, 25_000],
    [12_000, -5_000, 10_000],
    [55_000, 10_000, 60_000],
  ])('jump from %d by %d → %d', (playhead, delta, expected) => {
    expect(jumpBy(playhead, delta, range)).toBe(expected);
  });
});

describe('clip steps', () => {
  const clips = [clip(30_000, 5_000), untimed, clip(10_000, 10_000), clip(20_000, 5_000)];
  it.each([
    ['200 ms after a start: the clip before', 20_200, 10_000],
    ['300 ms after a start: this start', 20_300, 20_000],
    ['in a gap: the last start well before', 27_000, 20_000],
    ['within 250 ms of the first start: the first start', 10_100, 10_000],
  ])('previous clip %s', (_, playhead, expected) => {
    expect(previousClipTarget(clips, playhead)).toBe(expected);
  });

  it.each([
    ['the next start', 12_000, 20_000],
    ['a start 1 ms ahead is not next', 19_999, 30_000],
    ['after the last start: just before its end', 31_000, 34_999],
  ])('next clip: %s', (_, playhead, expected) => {
    expect(nextClipTarget(clips, playhead)).toBe(expected);
  });

  it('a roll without timed clips has no target; the clip-end follow stops after the last', () => {
    expect(previousClipTarget([untimed], 5_000)).toBeNull();
    expect(nextClipTarget([untimed], 5_000)).toBeNull();
    expect(nextClipStart(clips, 31_000)).toBeNull();
  });
});

describe('a click in a roll\'s bars', () => {
  const clips = [clip(20_000, 5_000), clip(10_000, 5_000)];
  it.each([
    ['covered: that time', clips, 12_345, 12_345],
    ['in a gap: the next start', clips, 17_000, 20_000],
    ['after the last: its start', clips, 40_000, 20_000],
    ['before the first: its start', clips, 1_000, 10_000],
    ['no timecode: active only', [untimed], 12_000, null],
  ])('%s', (_, list, t, expected) => {
    expect(barClickTarget(list, t)).toBe(expected);
  });
});

describe('marks, frame rate and timecode text', () => {
  it.each([
    [20_019, 25, 20_000],
    [20_021, 25, 20_040],
    [1_000, 0, 1_000],
  ])('mark at %d, %d fps → %d', (playhead, fps, expected) => {
    expect(markAt(playhead, fps)).toBeCloseTo(expected, 6);
  });

  it.each([
    ['the clip under the playhead', [clip(0, 10_000, 24), clip(10_000, 10_000, 50)], 12_000, 50],
    ['in a gap, the first playable clip', [clip(0, 10_000, 24), clip(20_000, 10_000, 50)], 15_000, 24],
    ['no clips', [], 0, 25],
    ['no shown roll', null, 0, 25],
  ])('display fps: %s', (_, clips, playhead, fps) => {
    expect(displayFps(clips, playhead)).toBe(fps);
  });

  it.each([
    [36_000_480, 25, '10:00:00:12'],
    [3_723_999, 25, '01:02:03:24'],
    [999.9, 29.97, '00:00:00:29'],
    [500, 23.976, '00:00:00:11'],
    [999, 25.4, '00:00:00:24'],
    [90_000_000, 25, '25:00:00:00'],
    [-5, 25, '00:00:00:00'],
  ])('%d ms at %d fps reads %s', (ms, fps, text) => {
    expect(transportTimecode(ms, fps)).toBe(text);
  });

  it.each([24, 25, 30, 50, 60])('each frame step at %d fps shows the next timecode', (fps) => {
    const wide = { startMs: 0, endMs: 3_600_000 };
    let playhead = 0;
    for (let frame = 1; frame <= fps * 120; frame++) {
      playhead = frameStep(playhead, fps, 1, wide);
      const text = transportTimecode(playhead, fps);
      if (text !== framesToTimecode(frame, fps)) expect({ frame, text }).toEqual({ frame, text: framesToTimecode(frame, fps) });
    }
  });

  it.each([23.976, 29.97, 59.94])('each frame step at %d fps shows the next frame number', (fps) => {
    const wide = { startMs: 0, endMs: 3_600_000 };
    let playhead = 0;
    let previous = 0;
    for (let frame = 1; frame <= 10_000; frame++) {
      playhead = frameStep(playhead, fps, 1, wide);
      const shown = Number(transportTimecode(playhead, fps).slice(-2));
      const expected = shown === 0 ? 0 : previous + 1;
      if (shown !== expected) expect({ frame, shown }).toEqual({ frame, shown: expected });
      previous = shown;
    }
  });
});

describe('local player and playhead', () => {
  it('at 23.976 a second of timecode is 1.001 s of player time, both ways', () => {
    const start = 36_000_000;
    expect(playerTimeFor(start + 1_000, start, 23.976)).toBeCloseTo(1.001, 3);
    expect(playheadFromPlayer(start, 1.001001, 23.976)).toBeCloseTo(start + 1_000, 3);
  });

  it.each([25, 29.97, 59.94])('round trip at %d fps', (fps) => {
    const start = 3_600_000;
    expect(playheadFromPlayer(start, playerTimeFor(start + 12_345, start, fps), fps)).toBeCloseTo(start + 12_345, 6);
  });

  it('at a whole rate player time is timecode time', () => {
    expect(playerTimeFor(3_602_000, 3_600_000, 25)).toBe(2);
  });
});

describe('keys', () => {
  const press = (key: string, mods: Partial<{ shiftKey: boolean; ctrlKey: boolean; altKey: boolean; metaKey: boolean }> = {}) => ({
    key,
    shiftKey: false,
    ctrlKey: false,
    altKey: false,
    metaKey: false,
    target: null,
    ...mods,
  });

  it.each([
    [press(' '), { kind: 'play' }],
    [press('k'), { kind: 'play' }],
    [press('J'), { kind: 'shuttle', direction: -1 }],
    [press('l'), { kind: 'shuttle', direction: 1 }],
    [press('ArrowLeft'), { kind: 'frame', direction: -1 }],
    [press('ArrowRight', { shiftKey: true }), { kind: 'jump', deltaMs: 10_000 }],
    [press('ArrowLeft', { shiftKey: true }), { kind: 'jump', deltaMs: -10_000 }],
    [press('I', { shiftKey: true }), { kind: 'mark-in' }],
    [press('o'), { kind: 'mark-out' }],
    [press('l', { ctrlKey: true }), null],
    [press('i', { metaKey: true }), null],
    [press('ArrowRight', { altKey: true }), null],
    [press('x'), null],
  ])('%j → %j', (key, action) => {
    expect(transportKey(key)).toEqual(action);
  });
});
