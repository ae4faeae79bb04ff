import { describe, expect, it } from 'vitest';
import type { Clip } from '../timeline/types';
import { angleKey, clampZoom, dayRange, rulerTicks } from './angleRail';

const clip = (startTcMs: number | null, durationMs = 60_000): Clip => ({
  assetId: `c${startTcMs}`,
  name: 'c.mp4',
  cameraRoll: 'Main',
  proxyUrl: null,
  tc:
    startTcMs === null
      ? null
      : { startTcMs, durationMs, fps: 25, tcString: '', dropFrame: false, extractedAt: 0, source: 'extracted' },
  transcoding: false,
  tcError: null,
  vaultFile: null,
});

describe('day range', () => {
  it('spans the earliest start to the latest end over every angle', () => {
    const tracks = [
      { cameraRoll: 'Main', playableClips: [clip(36_000_000, 600_000)] },
      { cameraRoll: 'ISO 2', playableClips: [clip(35_000_000, 60_000), clip(39_000_000, 120_000)] },
    ];
    expect(dayRange(tracks)).toEqual({ startMs: 35_000_000, endMs: 39_120_000 });
  });

  it.each([
    ['no tracks', []],
    ['no timecodes', [{ cameraRoll: 'Main', playableClips: [clip(null)] }]],
    ['an empty span', [{ cameraRoll: 'Main', playableClips: [clip(5_000, 0)] }]],
  ])('is the whole day with %s', (_, tracks) => {
    expect(dayRange(tracks)).toEqual({ startMs: 0, endMs: 86_400_000 });
  });
});

describe('ruler', () => {
  it('puts 10-minute ticks on 90 minutes at zoom 1', () => {
    const span = { startMs: 36_000_000, endMs: 36_000_000 + 90 * 60_000 };
    const ruler = rulerTicks(span, 1);
    expect(ruler.stepMs).toBe(600_000);
    expect(ruler.ticks.map((t) => t.label)).toEqual([
      '10:00:00', '10:10:00', '10:20:00', '10:30:00', '10:40:00', '10:50:00', '11:00:00', '11:10:00', '11:20:00', '11:30:00',
    ]);
    expect(ruler.ticks[0].pct).toBe(0);
    expect(ruler.ticks.at(-1)!.pct).toBe(100);
  });

  it.each([
    ['the whole day at zoom 1', { startMs: 0, endMs: 86_400_000 }, 1, 7_200_000],
    ['the whole day at zoom 8', { startMs: 0, endMs: 86_400_000 }, 8, 1_800_000],
    ['90 minutes at zoom 8', { startMs: 0, endMs: 5_400_000 }, 8, 60_000],
    ['800 ms', { startMs: 1_000, endMs: 1_800 }, 1, 100],
    ['two seconds at zoom 20', { startMs: 0, endMs: 2_000 }, 20, 100],
    ['a week, beyond every step', { startMs: 0, endMs: 7 * 86_400_000 }, 1, 21_600_000],
  ])('steps %s', (_, span, zoom, step) => {
    expect(rulerTicks(span, zoom).stepMs).toBe(step);
  });

  it('labels steps below a second with milliseconds', () => {
    const ruler = rulerTicks({ startMs: 36_000_050, endMs: 36_000_850 }, 1);
    expect(ruler.ticks.map((t) => t.label)).toEqual([
      '10:00:00.050', '10:00:00.100', '10:00:00.200', '10:00:00.300', '10:00:00.400', '10:00:00.500', '10:00:00.600',
      '10:00:00.700', '10:00:00.800', '10:00:00.850',
    ]);
  });

  it('drops a whole step within 0.4 step of either end', () => {
    // 10-minute steps; 11:00:00 is a tenth of a step after the start, 12:00:00 a fifth before the end.
    const ruler = rulerTicks({ startMs: 39_540_000, endMs: 43_320_000 }, 1);
    expect(ruler.stepMs).toBe(600_000);
    expect(ruler.ticks.map((t) => t.label)).toEqual([
      '10:59:00', '11:10:00', '11:20:00', '11:30:00', '11:40:00', '11:50:00', '12:02:00',
    ]);
  });
});

describe('angle keys and zoom', () => {
  it.each([
    ['Main', '0'],
    ['ISO 3', '3'],
    ['ISO 12', '12'],
    ['Boom', '•'],
  ])('%s is picked with %s', (angle, key) => {
    expect(angleKey(angle)).toBe(key);
  });

  it.each([
    [0, 1],
    [20.5, 20],
    [2.345, 2.3],
    [Number.NaN, 1],
  ])('zoom %s is held at %s', (asked, held) => {
    expect(clampZoom(asked)).toBe(held);
  });
});
