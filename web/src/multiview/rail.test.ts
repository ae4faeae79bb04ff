import { describe, expect, it } from 'vitest';
import {
  clipSpans,
  dragStarted,
  frameFloor,
  hoverBoxLeft,
  labelledTicks,
  releaseRange,
  rulerTicks,
  scrollForZoom,
  tickStep,
  timeOfX,
  xOfTime,
  zoomBy,
  zoomFromSlider,
} from './rail';

const S = 1000;
const MIN = 60 * S;
const H = 60 * MIN;

describe('ruler', () => {
  it.each([
    ['10 s at zoom 1', 10 * S, 1, S],
    ['24 h at zoom 1', 24 * H, 1, 2 * H],
    ['24 h at zoom 20', 24 * H, 20, 10 * MIN],
    ['1 s at zoom 1', S, 1, 100],
    ['a week: the coarsest step', 7 * 24 * H, 1, 6 * H],
    ['12 steps exactly fit', 12 * 5 * S, 1, 5 * S],
  ])('step for %s', (_, span, zoom, step) => {
    expect(tickStep(span, zoom)).toBe(step);
  });

  it('ticks both ends and the step multiples between, none crowding an end', () => {
    const ticks = rulerTicks({ startMs: 10 * H + 1_700, endMs: 10 * H + 11_300 }, 1);
    expect(ticks.map((t) => t.ms - 10 * H)).toEqual([1_700, 3_000, 4_000, 5_000, 6_000, 7_000, 8_000, 9_000, 10_000, 11_300]);
    expect(ticks[0].label).toBe('10:00:01');
  });

  it('labels milliseconds when the step is under a second', () => {
    const ticks = rulerTicks({ startMs: 3_600_000, endMs: 3_601_000 }, 1);
    expect(ticks.map((t) => t.label)).toEqual([
      '01:00:00.000',
      '01:00:00.100',
      '01:00:00.200',
      '01:00:00.300',
      '01:00:00.400',
      '01:00:00.500',
      '01:00:00.600',
      '01:00:00.700',
      '01:00:00.800',
      '01:00:00.900',
      '01:00:01.000',
    ]);
  });

  it('gives an empty span one tick', () => {
    expect(rulerTicks({ startMs: 5 * S, endMs: 5 * S }, 1)).toEqual([{ ms: 5 * S, label: '00:00:05.000' }]);
  });

  it.each([
    // ticks a tenth of the ruler apart; the end's label is drawn leftwards from its tick
    ['room for every label', 1000, 50, [1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]],
    ['labels a step wide: the end covers the one before it', 1000, 100, [1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1]],
    ['labels one and a half steps wide: every other one', 1000, 150, [1, 0, 1, 0, 1, 0, 1, 0, 0, 0, 1]],
    ['room for the start only', 150, 100, [1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]],
    ['not laid out yet: all, as before measuring', 0, 100, [1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]],
  ])('labels only ticks whose labels do not overlap: %s', (_, width, label, shown) => {
    const range = { startMs: 3_600_000, endMs: 3_601_000 };
    expect(labelledTicks(rulerTicks(range, 1), range, width, label).map(Number)).toEqual(shown);
  });
});

describe('zoom', () => {
  it.each([
    [1, -1, 1],
    [19.5, 1, 20],
    [2.3, 1, 3.3],
    [20, 1, 20],
  ])('%d by %d → %d', (zoom, delta, expected) => {
    expect(zoomBy(zoom, delta)).toBe(expected);
  });

  it.each([
    [0, 1],
    [3.3, 3.5],
    [25, 20],
  ])('slider %d → %d', (value, zoom) => {
    expect(zoomFromSlider(value)).toBe(zoom);
  });

  const range = { startMs: 0, endMs: 1_000 * S };
  const bars = 1_000;

  it('keeps the playhead at its place on screen', () => {
    const before = xOfTime(300 * S, range, bars, 2) - 200;
    const scroll = scrollForZoom(300 * S, range, bars, 200, 2, 5);
    expect(xOfTime(300 * S, range, bars, 5) - scroll).toBeCloseTo(before, 6);
  });

  it('puts an off-screen playhead in the middle', () => {
    const scroll = scrollForZoom(600 * S, range, bars, 0, 2, 4);
    expect(xOfTime(600 * S, range, bars, 4) - scroll).toBeCloseTo(bars / 2, 6);
  });

  it.each([
    ['near the start', 10 * S, 500, 2, 4, 0],
    ['near the end', 999 * S, 0, 2, 4, 3_000],
    ['back at zoom 1', 500 * S, 1_500, 4, 1, 0],
  ])('keeps the scroll inside the bars %s', (_, playhead, scrollLeft, from, to, scroll) => {
    expect(scrollForZoom(playhead, range, bars, scrollLeft, from, to)).toBe(scroll);
  });

  it('maps pixels back to times inside the range', () => {
    expect(timeOfX(250, range, bars, 2)).toBe(125 * S);
    expect(timeOfX(-20, range, bars, 1)).toBe(0);
    expect(timeOfX(5_000, range, bars, 1)).toBe(1_000 * S);
  });
});

describe('range drag', () => {
  const tracks = [
    { playableClips: [{ tc: { startTcMs: 10 * S, durationMs: 10 * S } }, { tc: { startTcMs: 40 * S, durationMs: 10 * S } }] },
    { playableClips: [{ tc: null }, { tc: { startTcMs: 25 * S, durationMs: 5 * S } }] },
  ];
  const spans = clipSpans(tracks);

  it.each([
    [0, 4, false],
    [100, 95, true],
    [0, -5, true],
  ])('from %d px to %d px is a drag: %s', (from, to, started) => {
    expect(dragStarted(from, to)).toBe(started);
  });

  it.each([
    ['no drag (4 px): cleared', false, 12 * S, 18 * S, { kind: 'clear' }],
    ['ends inside clips stay, on a frame', true, 12_345, 27_890, { kind: 'set', inMs: 12_320, outMs: 27_880 }],
    ['ends in gaps: the overlapped clips\' extremes', true, 22 * S, 35 * S, { kind: 'set', inMs: 25 * S, outMs: 30 * S }],
    ['dragged leftwards: same range', true, 35 * S, 22 * S, { kind: 'set', inMs: 25 * S, outMs: 30 * S }],
    ['one end in a gap', true, 15 * S, 35 * S, { kind: 'set', inMs: 15 * S, outMs: 30 * S }],
    ['before every clip: the nearest edges', true, 2 * S, 5 * S, { kind: 'set', inMs: 10 * S, outMs: 20 * S }],
    ['after every clip: the nearest edges', true, 55 * S, 60 * S, { kind: 'set', inMs: 40 * S, outMs: 50 * S }],
    ['inside one gap: edges cross, marks kept', true, 21 * S, 23 * S, { kind: 'keep' }],
  ] as const)('%s', (_, dragged, from, to, expected) => {
    expect(releaseRange(dragged, from, to, spans, 25)).toEqual(expected);
  });

  it('keeps the marks when no roll has a clip', () => {
    expect(releaseRange(true, 0, 10 * S, [], 25)).toEqual({ kind: 'keep' });
  });

  it.each([
    [10 * S, 30, 10 * S],
    [10 * S + 33, 30, 10 * S],
    [1_001, 23.976, (1000 / 23.976) * 23],
    [1_002, 23.976, (1000 / 23.976) * 24],
  ])('frame floor of %d at %d fps', (ms, fps, expected) => {
    expect(frameFloor(ms, fps)).toBeCloseTo(expected, 6);
  });
});

describe('hover box', () => {
  it.each([
    [500, 1_000, 416],
    [10, 1_000, 4],
    [995, 1_000, 828],
  ])('pointer at %d in a %d px window: left %d', (x, width, left) => {
    expect(hoverBoxLeft(x, width)).toBe(left);
  });
});
