import { describe, expect, it } from 'vitest';
import { clampSeek, FrameRateReader, nextFrameRate, snapFrameRate } from './singleClip';

describe('frame rate from painted-frame intervals', () => {
  it.each([
    [0.0417, 25, 23.976],
    [0.0334, 25, 29.97],
    [0.04, 30, 25],
    [0.0167, 25, 59.94],
    [0.02, 25, 50],
    // a pause, a seek or two callbacks for one frame say nothing about the rate
    [0.15, 29.97, 29.97],
    [0.1, 29.97, 29.97],
    [0, 24, 24],
    [-0.04, 24, 24],
  ])('an interval of %s s after %s fps gives %s', (interval, current, rate) => {
    expect(nextFrameRate(current, interval)).toBe(rate);
  });

  it.each([
    ['a skipped frame after a whole one', [0.04, 0.08], 25],
    ['a skipped frame first, then a whole one', [0.08, 0.04], 25],
    ['two skipped frames in a row', [0.0417, 0.0834, 0.0834], 23.976],
    ['a pause between frames', [0.0334, 0.5, 0.0334], 29.97],
  ])('painted frames: %s read %s fps', (_, intervals, rate) => {
    const reader = new FrameRateReader();
    for (const interval of intervals) reader.painted(interval);
    expect(reader.rate).toBe(rate);
  });

  it('reads a new source from its own intervals', () => {
    const reader = new FrameRateReader();
    reader.painted(0.02);
    reader.restart();
    expect(reader.rate).toBe(50);
    expect(reader.painted(0.04)).toBe(25);
  });

  it('keeps a measured rate far from every common one', () => {
    expect(snapFrameRate(12.5)).toBe(12.5);
    expect(snapFrameRate(40)).toBe(40);
    expect(snapFrameRate(24.4)).toBe(24);
  });
});

describe('seek limits', () => {
  it.each([
    ['past the out mark', 9_000, { inMs: 1_000, outMs: 5_000, durationMs: 10_000 }, 5_000],
    ['before the in mark', 200, { inMs: 1_000, outMs: 5_000, durationMs: 10_000 }, 1_000],
    ['between the marks', 3_000, { inMs: 1_000, outMs: 5_000, durationMs: 10_000 }, 3_000],
    ['past the end without marks', 12_000, { inMs: null, outMs: null, durationMs: 10_000 }, 10_000],
    ['below zero without marks', -40, { inMs: null, outMs: null, durationMs: 10_000 }, 0],
    ['before the duration is known', 4_000, { inMs: null, outMs: null, durationMs: 0 }, 4_000],
    ['an out mark before the in mark', 4_000, { inMs: 3_000, outMs: 2_000, durationMs: 10_000 }, 3_000],
    ['not a number', Number.NaN, { inMs: 1_000, outMs: null, durationMs: 10_000 }, 1_000],
  ])('%s', (_, ms, limits, landed) => {
    expect(clampSeek(ms, limits)).toBe(landed);
  });
});
