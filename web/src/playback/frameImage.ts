// A decoded frame as a small JPEG data URL, for thumbnails kept as plain strings.

/** The frame's display size, or its coded size when it has none. */
function displaySize(frame: VideoFrame): { w: number; h: number } {
  return { w: frame.displayWidth || frame.codedWidth, h: frame.displayHeight || frame.codedHeight };
}

/**
 * Draws `frame` into `canvas` at `width` pixels wide, keeping its display aspect (16:9 when it
 * has no size), and answers the picture as a JPEG of `quality`, or null without a 2D context.
 * The frame stays the caller's to close.
 */
export function frameToJpeg(frame: VideoFrame, canvas: HTMLCanvasElement, width: number, quality: number): string | null {
  const { w, h } = displaySize(frame);
  const height = Math.max(1, Math.round(w > 0 && h > 0 ? (width * h) / w : (width * 9) / 16));
  // Setting a size, even the same one, throws the canvas's backing store away.
  if (canvas.width !== width) canvas.width = width;
  if (canvas.height !== height) canvas.height = height;
  const ctx = canvas.getContext('2d');
  if (!ctx) return null;
  ctx.drawImage(frame, 0, 0, canvas.width, canvas.height);
  return canvas.toDataURL('image/jpeg', quality);
}
