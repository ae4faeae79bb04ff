import { describe, expect, it } from 'vitest';
import { expectedFingerprint, framePattern } from '../../test/media';
import { lumaFingerprint } from './fingerprint';

/** 64 RGBA pixels painted from 64 cells (1 white, 0 black), tinted and softened as video is. */
function pixels(cells: number[], tint = [0, 0, 0], blur = 0): Uint8ClampedArray {
  const out = new Uint8ClampedArray(256);
  cells.forEach((on, i) => {
    const level = on ? 255 - blur : blur;
    out.set([level + tint[0], level + tint[1], level + tint[2], 255], i * 4);
  });
  return out;
}

describe('lumaFingerprint', () => {
  it.each([0, 13, 79, 1000, 0xffff])('names the fixture frame %i', (n) => {
    expect(lumaFingerprint(pixels(framePattern(n)))).toBe(expectedFingerprint(n));
    expect(lumaFingerprint(pixels(framePattern(n), [3, -4, 6], 60))).toBe(expectedFingerprint(n));
  });

  it('weighs the channels as luma, and sets a bit at exactly the mean', () => {
    // Pure green is brighter than pure red, which is brighter than pure blue.
    const rgba = new Uint8ClampedArray(256);
    for (let i = 0; i < 64; i++) rgba.set(i % 2 ? [0, 200, 0, 255] : [200, 0, 0, 255], i * 4);
    expect(lumaFingerprint(rgba)).toBe('5555555555555555');
    expect(lumaFingerprint(new Uint8ClampedArray(256).fill(128))).toBe('ffffffffffffffff');
  });

  it('refuses fewer than 64 pixels', () => {
    expect(() => lumaFingerprint(new Uint8ClampedArray(252))).toThrow('fingerprint needs 64 RGBA pixels, got 63');
  });
});
