import { describe, expect, it } from 'vitest';
import { frameRateLabel, parseJumpTimecode } from './transport';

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
