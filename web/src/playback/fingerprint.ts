// A picture's 8 × 8 luma fingerprint: 64 bits, one per pixel of the picture shrunk to 8 × 8,
// set where the pixel is at least as bright as the mean, written as 16 hexadecimal digits.
// Two frames with the same content give the same digits whatever their size, so a test (or a
// trace reader) can tell which frame was shown.

export const FINGERPRINT_SIZE = 8;

/** The fingerprint of 64 RGBA pixels in row order (an 8 × 8 `ImageData`'s `data`). */
export function lumaFingerprint(rgba: ArrayLike<number>): string {
  const count = FINGERPRINT_SIZE * FINGERPRINT_SIZE;
  if (rgba.length < count * 4) throw new Error(`fingerprint needs ${count} RGBA pixels, got ${rgba.length / 4}`);
  const luma = new Float64Array(count);
  let sum = 0;
  for (let i = 0; i < count; i++) {
    luma[i] = 0.299 * rgba[i * 4] + 0.587 * rgba[i * 4 + 1] + 0.114 * rgba[i * 4 + 2];
    sum += luma[i];
  }
  const mean = sum / count;
  let hex = '';
  for (let i = 0; i < count; i += 4) {
    let nibble = 0;
    for (let b = 0; b < 4; b++) nibble = (nibble << 1) | (luma[i + b] >= mean ? 1 : 0);
    hex += nibble.toString(16);
  }
  return hex;
}

type Canvas8 = OffscreenCanvas | HTMLCanvasElement;
let shared: Canvas8 | null = null;

function canvas(): Canvas8 {
  if (shared) return shared;
  if (typeof OffscreenCanvas !== 'undefined') {
    shared = new OffscreenCanvas(FINGERPRINT_SIZE, FINGERPRINT_SIZE);
  } else {
    shared = document.createElement('canvas');
    shared.width = FINGERPRINT_SIZE;
    shared.height = FINGERPRINT_SIZE;
  }
  return shared;
}

/** The fingerprint of a picture (a decoded `VideoFrame`, an image, a canvas), drawn at 8 × 8. */
export function frameFingerprint(picture: CanvasImageSource): string {
  const target = canvas();
  const ctx = target.getContext('2d', { willReadFrequently: true }) as
    | CanvasRenderingContext2D
    | OffscreenCanvasRenderingContext2D
    | null;
  if (!ctx) throw new Error('no 2D canvas for the fingerprint');
  ctx.clearRect(0, 0, FINGERPRINT_SIZE, FINGERPRINT_SIZE);
  ctx.drawImage(picture, 0, 0, FINGERPRINT_SIZE, FINGERPRINT_SIZE);
  return lumaFingerprint(ctx.getImageData(0, 0, FINGERPRINT_SIZE, FINGERPRINT_SIZE).data);
}
