// Small stills of one clip, decoded in the page from its fragmented MP4: the hover thumbnails'
// source. One decode runs at a time per clip, in the order asked, and the last 64 stills are
// kept, so sweeping back over a clip costs nothing.

import { FrameDecoder, frameToJpeg, probeSource, type SourceManifest } from '../../playback';
import { LruCache } from '../../playback/multicam';

export const THUMBNAIL_WIDTH = 240;
export const THUMBNAIL_CACHE = 64;
const JPEG_QUALITY = 0.7;
const DEFAULT_FPS = 25;

/** What the thumbnailer needs of a `FrameDecoder`. */
export interface ThumbnailDecoder {
  configure(manifest: SourceManifest): Promise<void>;
  decodeFrameAt(frame: number, options?: { forcePerFrame?: boolean }): Promise<VideoFrame>;
  close(): void;
}

export interface FrameThumbnailerDeps {
  probe?: (url: string) => Promise<SourceManifest>;
  createDecoder?: () => ThumbnailDecoder;
  /** The frame as an image URL `width` pixels wide; the thumbnailer closes the frame. */
  toImage?: (frame: VideoFrame, width: number) => string | null;
}

export class FrameThumbnailer {
  readonly url: string;
  readonly width: number;
  mgr: ThumbnailDecoder | null = null;
  manifest: SourceManifest | null = null;
  ready: Promise<void> | null = null;
  canvas: HTMLCanvasElement | null = null;
  readonly cache = new LruCache<number, string>(THUMBNAIL_CACHE);
  /** The last decode queued; each waits for the one before. */
  chain: Promise<unknown> = Promise.resolve();
  destroyed = false;
  durationMs = 0;
  fps = DEFAULT_FPS;

  readonly #deps: FrameThumbnailerDeps;

  constructor(url: string, width = THUMBNAIL_WIDTH, deps: FrameThumbnailerDeps = {}) {
    this.url = url;
    this.width = width;
    this.#deps = deps;
  }

  /** Probes the clip and readies a decoder; callers that arrive meanwhile share the work. */
  init(): Promise<void> {
    this.ready ??= this.#init();
    return this.ready;
  }

  async #init(): Promise<void> {
    const manifest = await (this.#deps.probe ?? probeSource)(this.url);
    const video = manifest.video;
    if (!video) throw new Error('asset has no video track');
    this.manifest = manifest;
    this.fps = video.fps > 0 ? video.fps : DEFAULT_FPS;
    this.durationMs = video.timescale > 0 ? (video.durationTicks * 1000) / video.timescale : 0;
    const decoder = this.#deps.createDecoder?.() ?? new FrameDecoder();
    if (this.destroyed) {
      decoder.close();
      return;
    }
    this.mgr = decoder;
    await decoder.configure(manifest);
  }

  /** The still nearest `ms` as an image URL; null once destroyed or when the clip cannot give one. */
  async grab(ms: number): Promise<string | null> {
    if (this.destroyed) return null;
    try {
      await this.init();
    } catch {
      return null;
    }
    const video = this.manifest?.video;
    if (this.destroyed || !this.mgr || !video) return null;
    const count = Math.max(1, Math.round(video.durationTicks / video.ticksPerFrame));
    const wanted = Math.round((ms * this.fps) / 1000);
    const frame = Math.min(count - 1, Math.max(0, Number.isFinite(wanted) ? wanted : 0));
    const cached = this.cache.get(frame);
    if (cached !== undefined) return cached;
    const turn = this.chain.then(() => this.#decode(frame));
    this.chain = turn.catch(() => null);
    return turn.catch(() => null);
  }

  async #decode(index: number): Promise<string | null> {
    if (this.destroyed || !this.mgr) return null;
    const cached = this.cache.get(index);
    if (cached !== undefined) return cached;
    // One frame from anywhere in the clip: feeding the pipeline ahead of it would be wasted.
    const frame = await this.mgr.decodeFrameAt(index, { forcePerFrame: true });
    try {
      if (this.destroyed) return null;
      const image = this.#toImage(frame);
      if (image !== null && !this.destroyed) this.cache.set(index, image);
      return image;
    } finally {
      frame.close();
    }
  }

  #toImage(frame: VideoFrame): string | null {
    if (this.#deps.toImage) return this.#deps.toImage(frame, this.width);
    this.canvas ??= document.createElement('canvas');
    return frameToJpeg(frame, this.canvas, this.width, JPEG_QUALITY);
  }

  destroy(): void {
    this.destroyed = true;
    try {
      this.mgr?.close();
    } catch {
      // a decoder already closed
    }
    this.mgr = null;
    this.cache.clear();
  }
}
