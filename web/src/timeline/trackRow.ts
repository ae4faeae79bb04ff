// What a track row shows besides its blocks: the sync-offset badge, the camera's status, block
// labels, the hover preview's place and time, and the rule that only the newest thumbnail
// request may set the preview's image.

import type { Clip, Track } from './types';

const MINUS = '\u2212';

/** "+40ms", "−1.50s": whole milliseconds below one second, else seconds with 2 decimals. */
export function offsetBadge(ms: number): string {
  const sign = ms < 0 ? MINUS : '+';
  const size = Math.abs(ms);
  return size >= 1000 ? `${sign}${(size / 1000).toFixed(2)}s` : `${sign}${Math.round(size)}ms`;
}

export type TrackStatus =
  | { kind: 'transcoding'; text: string }
  | { kind: 'external'; text: string }
  | { kind: 'pill'; text: string; title: string }
  | null;

export function trackStatus(track: Pick<Track, 'clips'>): TrackStatus {
  const clips = track.clips;
  const transcoding = clips.filter((c) => c.transcoding).length;
  if (!clips.some((c) => c.tc !== null)) {
    if (clips.length > 0 && transcoding === clips.length) {
      return {
        kind: 'transcoding',
        text: `⏳ transcoding ${transcoding} clip${transcoding === 1 ? '' : 's'} — check back shortly`,
      };
    }
    return { kind: 'external', text: 'external audio only' };
  }
  if (transcoding > 0) {
    return {
      kind: 'pill',
      text: `+${transcoding} transcoding`,
      title: `${transcoding} of this camera's clips are still transcoding`,
    };
  }
  return null;
}

/** A file name without its folder and extension. */
export function clipLabel(name: string): string {
  const base = name.slice(Math.max(name.lastIndexOf('/'), name.lastIndexOf('\\')) + 1);
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(0, dot) : base;
}

export const PREVIEW_WIDTH = 200;
/** Half the preview plus a 4 px margin from the window's edge. */
export const PREVIEW_EDGE = PREVIEW_WIDTH / 2 + 4 + 4;

/** The preview's centre for a pointer at `x` in a window `windowWidth` wide. */
export function previewCenter(x: number, windowWidth: number): number {
  return Math.max(PREVIEW_EDGE, Math.min(x, windowWidth - PREVIEW_EDGE));
}

/** HH:MM:SS of whole seconds. */
export function hoverTime(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(Math.floor(total / 3600))}:${two(Math.floor(total / 60) % 60)}:${two(total % 60)}`;
}

/** The clip's own timecode under a fraction (0–1) of its block. */
export function clipTimeAt(clip: Clip, fraction: number): number {
  if (!clip.tc) return 0;
  return clip.tc.startTcMs + Math.min(1, Math.max(0, fraction)) * clip.tc.durationMs;
}

/**
 * Hover thumbnails: each request gets a generation; its answer is shown only when no newer
 * request was made and the pointer is still over a block. Each request is a decode and an
 * encode, and a sweep over a row asks for one per mouse move, so one runs at a time and only
 * the newest of those asked meanwhile waits for it; older waiting ones are dropped.
 */
export class ThumbRequests {
  #generation = 0;
  #hovering = false;
  #running = false;
  #waiting: { load: () => Promise<string | null>; mine: number } | null = null;

  constructor(private readonly show: (image: string | null) => void) {}

  enter(): void {
    this.#hovering = true;
  }

  leave(): void {
    this.#hovering = false;
    this.#generation += 1;
    this.#waiting = null;
    this.show(null);
  }

  request(load: () => Promise<string | null>): void {
    const mine = ++this.#generation;
    if (this.#running) this.#waiting = { load, mine };
    else this.#start(load, mine);
  }

  #start(load: () => Promise<string | null>, mine: number): void {
    this.#running = true;
    const current = () => mine === this.#generation && this.#hovering;
    const next = () => {
      this.#running = false;
      const waiting = this.#waiting;
      this.#waiting = null;
      if (waiting && waiting.mine === this.#generation && this.#hovering) this.#start(waiting.load, waiting.mine);
    };
    let answer: Promise<string | null>;
    try {
      answer = load();
    } catch (err) {
      answer = Promise.reject(err);
    }
    answer
      .then(
        (image) => current() && this.show(image),
        () => current() && this.show(null),
      )
      .finally(next);
  }
}
