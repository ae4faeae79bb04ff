import { describe, expect, it } from 'vitest';
import { frameRateOf, framesToTimecode, msToTimecode, parseTimecode, rateFromRational, secondsToTimecode } from './timecode';

describe('parseTimecode', () => {
  it.each([
    ['01:00:00:00', 25, 3_600_000],
    ['10:00:00:01', 25, 36_000_040],
    [' 00:00:01:12 ', 24, 1_500],
    ['01:00:00;00', 29.97, 3_599_996],
    ['00:10:00.00', 29.97, 599_999],
    ['00:01:00;04', 59.94, 60_060],
    ['00:10:00;00', 59.94, 599_999],
    ['00:00:01:00', 0, 1_000],
    ['1:00:00', 25, 0],
    ['1:2:3', 25, 0],
    ['01:00:00-00', 25, 0],
    ['', 25, 0],
  ])('%s at %s fps is %s ms', (text, fps, ms) => {
    expect(parseTimecode(text, fps)).toBe(ms);
  });
});

describe('rateFromRational', () => {
  it.each([
    ['30000/1001', 30000 / 1001],
    ['25/1', 25],
    ['50', 50],
    ['', 25],
    [undefined, 25],
    ['0/0', 25],
    ['24/0', 25],
    ['abc', 25],
  ])('%s gives %s', (text, fps) => {
    expect(rateFromRational(text)).toBe(fps);
  });
});

describe('framesToTimecode', () => {
  it.each([
    [90_000, 25, '01:00:00:00'],
    [900_000, 25, '10:00:00:00'],
    [2_160_000 + 49, 25, '00:00:01:24'],
    [24, 23.976, '00:00:01:00'],
    [30, 29.97, '00:00:01:00'],
    [7, 0, '00:00:07:00'],
  ])('%s frames at %s fps is %s', (frames, fps, text) => {
    expect(framesToTimecode(frames, fps)).toBe(text);
  });
});

describe('msToTimecode', () => {
  it.each([
    [3_600_040, 25, '01:00:00:01'],
    [-5, 25, '00:00:00:00'],
    [NaN, 25, '00:00:00:00'],
    [90_000_000, 25, '25:00:00:00'],
    [1_001, 29.97, '00:00:01:00'],
    [999, 0, '00:00:01:00'],
  ])('%s ms at %s fps is %s', (ms, fps, text) => {
    expect(msToTimecode(ms, fps)).toBe(text);
  });

  it('gives back the timecode it was parsed from', () => {
    for (const tc of ['00:00:00:00', '09:59:59:24', '10:00:00:00', '23:59:59:12']) {
      expect(msToTimecode(parseTimecode(tc, 25), 25)).toBe(tc);
    }
  });
});

describe('secondsToTimecode', () => {
  it.each([
    [3600.04, 25, '01:00:00:01'],
    [1.5, 24, '00:00:01:12'],
    [2, NaN, '00:00:02:00'],
    [2, -1, '00:00:02:00'],
    [-3, 25, '00:00:00:00'],
  ])('%s s at %s fps is %s', (seconds, fps, text) => {
    expect(secondsToTimecode(seconds, fps)).toBe(text);
  });
});

describe('frameRateOf', () => {
  it.each<[number | string | null, number]>([
    ['30000/1001', 30000 / 1001],
    [' 24 / 1 ', 24],
    ['25', 25],
    ['23.976', 23.976],
    [50, 50],
    ['0/0', NaN],
    ['x', NaN],
    ['', NaN],
    ['-25', NaN],
    [0, NaN],
    [Infinity, NaN],
    [null, NaN],
  ])('%j gives %s', (value, fps) => {
    expect(frameRateOf(value)).toBe(fps);
  });
});
