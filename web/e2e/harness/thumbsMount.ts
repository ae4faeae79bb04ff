// File and hover thumbnails mounted for tests: shared by the harness page and the real-window
// journeys' bundled script (with the thumbnailer and the decoder it is measured against).
// `level` and `fingerprint` read what a thumbnail shows.
import { flushSync, mount, unmount } from 'svelte';
import { frameFingerprint } from '../../src/playback/fingerprint';
import { suppressThumbnails } from '../../src/library/thumbs/suppress';
import ThumbsHarness from './ThumbsHarness.svelte';

export { adoptStyles } from './styles';
export { FrameThumbnailer } from '../../src/library/thumbs/frameThumbnailer';
export { FrameDecoder, probeSource } from '../../src/playback';
export { frameFingerprint };

export interface FileSpec {
  coverImage?: string | null;
  spriteSheet?: string | null;
  duration?: number;
  previewTimeSec?: number;
}

export interface ThumbsScene {
  files: FileSpec[];
  far?: FileSpec | null;
  hover?: { url: string | null; startMs: number; endMs: number; keyId: string } | null;
}

export interface MountedThumbs {
  /** Indexes of the file thumbnails clicked, in order. */
  clicked: number[];
  destroy(): void;
}

export function mountThumbs(target: HTMLElement, scene: ThumbsScene): MountedThumbs {
  const clicked: number[] = [];
  const view = mount(ThumbsHarness, { target, props: { scene, onclicked: (i: number) => clicked.push(i) } });
  flushSync();
  return { clicked, destroy: () => void unmount(view) };
}

export function suppress(on: boolean): void {
  suppressThumbnails.set(on);
}

function picture(selector: string): HTMLImageElement | HTMLCanvasElement {
  const element = document.querySelector(selector);
  if (element instanceof HTMLImageElement) {
    if (!element.complete || element.naturalWidth === 0) throw new Error(`${selector} has not loaded`);
    return element;
  }
  if (element instanceof HTMLCanvasElement) return element;
  throw new Error(`no image or canvas at ${selector}`);
}

/** The grey level (0–255) at the centre of what `selector` shows. */
export function level(selector: string): number {
  const source = picture(selector);
  const width = source instanceof HTMLImageElement ? source.naturalWidth : source.width;
  const height = source instanceof HTMLImageElement ? source.naturalHeight : source.height;
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const ctx = canvas.getContext('2d', { willReadFrequently: true })!;
  ctx.drawImage(source, 0, 0);
  const [r, g, b] = ctx.getImageData(Math.floor(width / 2), Math.floor(height / 2), 1, 1).data;
  return Math.round(0.299 * r + 0.587 * g + 0.114 * b);
}

/** The 8 × 8 luma fingerprint of what `selector` shows. */
export function fingerprint(selector: string): string {
  return frameFingerprint(picture(selector));
}
