// Where things lie in a sprite sheet and around a hover thumbnail: plain arithmetic, so that
// the views only measure and draw.

/** One still of a sprite sheet, in sheet pixels; tile i is second i of the media. */
export const TILE_WIDTH = 100;
export const TILE_HEIGHT = 56;

/** The pop-up frame's width; its height is 9/16 of it plus the caption strip. */
export const POPUP_WIDTH = 248;
const POPUP_HEIGHT = (POPUP_WIDTH * 9) / 16 + 18;
const POPUP_MARGIN = 8;
const POPUP_GAP = 8;
const POPUP_LIFT = 10;

/** Columns of a sheet `naturalWidth` pixels wide; 0 means it has no tiles. */
export function spriteColumns(naturalWidth: number): number {
  return Number.isFinite(naturalWidth) ? Math.max(0, Math.floor(naturalWidth / TILE_WIDTH)) : 0;
}

/** The top-left corner of tile `index` in a sheet `naturalWidth` wide, or null without tiles. */
export function tileOrigin(naturalWidth: number, index: number): { x: number; y: number } | null {
  const columns = spriteColumns(naturalWidth);
  if (columns <= 0) return null;
  const i = Math.max(0, Math.floor(index));
  return { x: (i % columns) * TILE_WIDTH, y: Math.floor(i / columns) * TILE_HEIGHT };
}

/**
 * The second a file without a cover shows as its poster: the asked-for preview time kept
 * inside the media, else a tenth of the way in for anything over 10 s (past slates and
 * black), else halfway but no later than 3 s.
 */
export function posterSecond(durationSec: number, previewTimeSec?: number | null): number {
  const duration = Number.isFinite(durationSec) && durationSec > 0 ? durationSec : 0;
  if (previewTimeSec !== undefined && previewTimeSec !== null && Number.isFinite(previewTimeSec)) {
    return Math.min(Math.max(0, previewTimeSec), Math.max(0, duration - 0.1));
  }
  if (duration > 10) return Math.floor(duration * 0.1);
  return Math.min(3, Math.floor(duration * 0.5));
}

/** The pointer's place across an element's box, clamped to 0..1 (0 for an empty box). */
export function pointerFraction(clientX: number, left: number, width: number): number {
  if (!(width > 0)) return 0;
  return Math.min(1, Math.max(0, (clientX - left) / width));
}

/** Device pixels of the scrub overlay for an element of `width` × `height` CSS pixels. */
export function overlaySize(width: number, height: number, devicePixelRatio: number): { width: number; height: number } {
  const ratio = Math.min(3, devicePixelRatio > 0 ? devicePixelRatio : 1);
  return {
    width: Math.max(TILE_WIDTH, Math.round(width * ratio)),
    height: Math.max(TILE_HEIGHT, Math.round(height * ratio)),
  };
}

/**
 * Where the hover pop-up opens: just right of the box unless that would leave the window,
 * slightly above the box's top but kept inside the window's height.
 */
export function popupPosition(
  box: { right: number; top: number },
  windowWidth: number,
  windowHeight: number,
): { left: number; top: number } {
  return {
    left: Math.min(box.right + POPUP_GAP, windowWidth - POPUP_WIDTH - POPUP_MARGIN),
    top: Math.max(POPUP_MARGIN, Math.min(box.top - POPUP_LIFT, windowHeight - POPUP_HEIGHT - POPUP_MARGIN)),
  };
}
