import { describe, expect, it } from 'vitest';
import { clipDurationMs, recordTimeOfDay, sequenceDurationMs, vaultTimecode } from './recordTime';

const clips = [
  { assetId: 'a', inMs: 2000, outMs: 6000, durMs: 99_000 },
  { assetId: 'b', inMs: 7000, outMs: 0, durMs: 10_000 },
];
const starts: Record<string, number> = { a: 36_000_000 };

describe('Record times', () => {
  it('lays clips end to end by their played length', () => {
    expect(clips.map(clipDurationMs)).toEqual([4000, 10_000]);
    expect(clipDurationMs({ inMs: 5, outMs: 0, durMs: -1 })).toBe(0);
    expect(sequenceDurationMs(clips)).toBe(14_000);
  });

  it.each([
    ['inside a marked clip: its start timecode + In + the way in', 1000, 36_003_000],
    ['at the second clip, whose start is unknown: the Record time itself', 4000, 4000],
    ['beyond the end: still the last clip', 20_000, 20_000],
  ])('%s', (_case, t, tod) => {
    expect(recordTimeOfDay(t, clips, (id) => starts[id])).toBe(tod);
  });

  it('plays a whole-asset clip from 0 whatever In it stores, and counts from the review without clips', () => {
    expect(recordTimeOfDay(6000, clips, () => 50_000)).toBe(50_000 + 0 + 2000);
    expect(recordTimeOfDay(1500, [], () => 1, 36_000_000)).toBe(36_001_500);
    expect(recordTimeOfDay(1500, [], () => 1, null)).toBe(1500);
  });

  it.each([
    [3_600_040, '01:00:00:01'],
    [1999, '00:00:02:00'],
    [90_000_000, '25:00:00:00'],
    [-5, '00:00:00:00'],
  ])('shows %i ms as %s', (ms, text) => {
    expect(vaultTimecode(ms)).toBe(text);
  });
});
