// What a player's pane shows, read back from its canvas: the frame's fingerprint (the test media
// write their frame number into each picture) or whether it is black.
import { frameFingerprint } from '../../src/playback/fingerprint';
import { letterbox } from '../../src/playback/multicam';

/** The fingerprint of the 16:9 picture inside `canvas`, or null while it has no size yet. */
export function canvasFingerprint(canvas: HTMLCanvasElement | null): string | null {
  if (!canvas || canvas.width < 8) return null;
  const r = letterbox(canvas.width, canvas.height, 16, 9);
  const crop = document.createElement('canvas');
  crop.width = Math.max(1, Math.floor(r.w) - 2);
  crop.height = Math.max(1, Math.floor(r.h) - 2);
  crop.getContext('2d')!.drawImage(canvas, r.x + 1, r.y + 1, crop.width, crop.height, 0, 0, crop.width, crop.height);
  return frameFingerprint(crop);
}

export function canvasIsBlack(canvas: HTMLCanvasElement | null): boolean {
  if (!canvas) return false;
  const small = document.createElement('canvas');
  small.width = 16;
  small.height = 16;
  const ctx = small.getContext('2d', { willReadFrequently: true })!;
  ctx.drawImage(canvas, 0, 0, 16, 16);
  return ctx.getImageData(0, 0, 16, 16).data.every((v, k) => k % 4 === 3 || v < 8);
}
