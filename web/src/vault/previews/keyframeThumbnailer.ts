// Lane previews of the vault workspace: small pictures of proxies decoded here, away from the
// players. Only key frames are decoded (the first frame of each fragment), so a pointer moving
// inside one fragment costs one decode, and a key frame needs nothing decoded before it, nor
// any of its fragment's bytes but the `moof` and its own. One decoder serves every proxy, one
// job at a time; its pictures are kept least recently used first.

import { FrameDecoder, fragmentIndexAt, type DecodeOptions } from '../../playback/frameDecoder';
import { probeSource, type SourceManifest } from '../../playback/probe';

export const THUMB_WIDTH = 240;
export const MAX_CACHE = 240;
export const JPEG_QUALITY = 0.72;

/** What the thumbnailer asks of a decoded frame: its shape, and closing it. */
export interface ThumbFrame {
  readonly displayWidth: number;
  readonly displayHeight: number;
  close(): void;
}

export interface ThumbDecoder {
  configure(manifest: SourceManifest): Promise<void>;
  decodeFrameAt(frame: number, options?: DecodeOptions): Promise<ThumbFrame>;
  close(): void;
}

/** One drawing surface: a frame scaled into width × height, then read back as a JPEG. */
export interface ThumbSurface {
  draw(frame: ThumbFrame, width: number, height: number): void;
  toJpeg(quality: number): string;
}

export interface KeyframeThumbnailerDeps {
  probe?: (url: string) => Promise<SourceManifest>;
  createDecoder?: () => ThumbDecoder;
  createSurface?: () => ThumbSurface;
}

/** The page's own canvas, made on first use. */
export function canvasSurface(): ThumbSurface {
  const canvas = document.createElement('canvas');
  return {
    draw(frame, width, height) {
      // Setting a size, even the same one, throws the canvas's backing store away.
      if (canvas.width !== width) canvas.width = width;
      if (canvas.height !== height) canvas.height = height;
      const ctx = canvas.getContext('2d');
      if (!ctx) throw new Error('no 2d context');
      ctx.drawImage(frame as unknown as CanvasImageSource, 0, 0, width, height);
    },
    toJpeg: (quality) => canvas.toDataURL('image/jpeg', quality),
  };
}

function closeQuietly(closable: { close(): void } | null): void {
  try {
    closable?.close();
  } catch {
    // already closed
  }
}

/** The key frame whose picture stands for `ms` of this manifest. */
export function keyFrameAt(manifest: SourceManifest, ms: number): number {
  const video = manifest.video;
  const fps = video && video.fps > 0 ? video.fps : 25;
  const durationMs = video && video.timescale > 0 ? (video.durationTicks / video.timescale) * 1000 : 0;
  const t = durationMs > 0 ? Math.min(Math.max(0, ms), durationMs - 1) : Math.max(0, ms);
  const frame = Math.max(0, Math.round((t * fps) / 1000));
  const index = fragmentIndexAt(manifest.fragments, frame);
  return index < 0 ? frame : manifest.fragments[index].startFrame;
}

export class KeyframeThumbnailer {
  readonly manifests = new Map<string, SourceManifest>();
  readonly probing = new Map<string, Promise<SourceManifest>>();
  /** Key "<url>|<key frame>" → JPEG data URL; iteration order is least recently used first. */
  readonly cache = new Map<string, string>();
  readonly maxCache = MAX_CACHE;
  private decoder: ThumbDecoder | null = null;
  private decoderUrl = '';
  private chain: Promise<unknown> = Promise.resolve();
  private surface: ThumbSurface | null = null;
  private destroyed = false;
  private readonly probe: (url: string) => Promise<SourceManifest>;
  private readonly createDecoder: () => ThumbDecoder;
  private readonly createSurface: () => ThumbSurface;

  constructor(deps: KeyframeThumbnailerDeps = {}) {
    this.probe = deps.probe ?? ((url) => probeSource(url));
    this.createDecoder = deps.createDecoder ?? (() => new FrameDecoder());
    this.createSurface = deps.createSurface ?? canvasSurface;
  }

  /** The URL's manifest; concurrent callers share one probe, and a failed probe is tried again next time. */
  manifestFor(url: string): Promise<SourceManifest> {
    if (this.destroyed) return Promise.reject(new Error('thumbnailer destroyed'));
    const known = this.manifests.get(url);
    if (known) return Promise.resolve(known);
    const under = this.probing.get(url);
    if (under) return under;
    const probe = this.probe(url).then(
      (manifest) => {
        if (this.probing.get(url) === probe) {
          this.probing.delete(url);
          this.manifests.set(url, manifest);
        }
        return manifest;
      },
      (err: unknown) => {
        if (this.probing.get(url) === probe) this.probing.delete(url);
        throw err;
      },
    );
    this.probing.set(url, probe);
    return probe;
  }

  /** A manifest the workspace has already probed, so that it is not probed again here. */
  seed(url: string, manifest: SourceManifest | null | undefined): void {
    if (this.destroyed || !url || !manifest || this.manifests.has(url)) return;
    this.manifests.set(url, manifest);
  }

  /** The picture of the key frame at or before `ms`, or null; `isStale` lets a queued job skip its decode. */
  async grab(url: string, ms: number, isStale?: () => boolean): Promise<string | null> {
    if (this.destroyed || !url) return null;
    let manifest: SourceManifest;
    try {
      manifest = await this.manifestFor(url);
    } catch {
      return null;
    }
    if (this.destroyed || !manifest.video) return null;
    const keyFrame = keyFrameAt(manifest, ms);
    const key = `${url}|${keyFrame}`;
    const cached = this.touch(key);
    if (cached !== null) return cached;
    const job = this.chain.then(() => this.decodeJob(url, manifest, keyFrame, key, isStale));
    this.chain = job.catch(() => {});
    return job.catch(() => null);
  }

  destroy(): void {
    this.destroyed = true;
    closeQuietly(this.decoder);
    this.decoder = null;
    this.decoderUrl = '';
    this.manifests.clear();
    this.probing.clear();
    this.cache.clear();
    this.surface = null;
  }

  private touch(key: string): string | null {
    const hit = this.cache.get(key);
    if (hit === undefined) return null;
    this.cache.delete(key);
    this.cache.set(key, hit);
    return hit;
  }

  private async decodeJob(url: string, manifest: SourceManifest, keyFrame: number, key: string, isStale?: () => boolean): Promise<string | null> {
    const cached = this.touch(key);
    if (cached !== null) return cached;
    if (this.destroyed || isStale?.()) return null;
    if (!this.decoder || this.decoderUrl !== url) {
      closeQuietly(this.decoder);
      this.decoder = null;
      this.decoderUrl = '';
      const decoder = this.createDecoder();
      this.decoder = decoder;
      this.decoderUrl = url;
      try {
        await decoder.configure(manifest);
      } catch (err) {
        closeQuietly(decoder);
        if (this.decoder === decoder) {
          this.decoder = null;
          this.decoderUrl = '';
        }
        throw err;
      }
    }
    const decoder = this.decoder;
    if (this.destroyed || !decoder) return null;
    const frame = await decoder.decodeFrameAt(keyFrame, { forcePerFrame: true, keyFrameOnly: true });
    let picture: string;
    try {
      if (this.destroyed) return null;
      const w = frame.displayWidth;
      const h = frame.displayHeight;
      const ratio = w > 0 && h > 0 ? h / w : 9 / 16;
      this.surface ??= this.createSurface();
      this.surface.draw(frame, THUMB_WIDTH, Math.max(1, Math.round(THUMB_WIDTH * ratio)));
      picture = this.surface.toJpeg(JPEG_QUALITY);
    } finally {
      closeQuietly(frame);
    }
    this.cache.set(key, picture);
    while (this.cache.size > this.maxCache) this.cache.delete(this.cache.keys().next().value as string);
    return picture;
  }
}
