// What the audio players share: their trace callback, waits, stopping a node,
// and reading a window WAV that the core cut into a decoded buffer.

import { localFileSize, readLocalRange } from '../../core';
import { convertFileSrc } from '../../core/media';

export type TraceFn = (name: string, props: Record<string, unknown>) => void;

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Stops a scheduled source (whether or not it started or ended) and takes it out of the graph. */
export function stopNode(node: AudioScheduledSourceNode): void {
  try {
    node.stop();
  } catch {
    // never started, or over already
  }
  node.disconnect();
}

/** A WAV file the core wrote, read whole over the bridge and decoded by the context. */
export async function decodeWavFile(ctx: BaseAudioContext, path: string): Promise<{ buffer: AudioBuffer; bytes: number }> {
  const url = convertFileSrc(path);
  const size = await localFileSize(url);
  const bytes = await readLocalRange(url, 0, size);
  const copy = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
  return { buffer: await ctx.decodeAudioData(copy), bytes: bytes.length };
}

/** Decoded windows by index, least recently used first, with at most one fetch per window. */
export class DecodedWindows {
  readonly cache = new Map<number, AudioBuffer>();
  readonly inflight = new Map<number, Promise<AudioBuffer | null>>();
  readonly #limit: number;

  constructor(limit: number) {
    this.#limit = limit;
  }

  /** The cached window (now the most recent), the fetch under way, or the one `fetch` starts. */
  get(index: number, fetch: () => Promise<AudioBuffer | null>): Promise<AudioBuffer | null> {
    const cached = this.cache.get(index);
    if (cached) {
      this.cache.delete(index);
      this.cache.set(index, cached);
      return Promise.resolve(cached);
    }
    const pending = this.inflight.get(index);
    if (pending) return pending;
    const fetching = fetch().finally(() => {
      if (this.inflight.get(index) === fetching) this.inflight.delete(index);
    });
    this.inflight.set(index, fetching);
    return fetching;
  }

  /** Keeps a window, dropping the least recently used beyond the limit. */
  put(index: number, buffer: AudioBuffer): void {
    this.cache.set(index, buffer);
    for (const oldest of this.cache.keys()) {
      if (this.cache.size <= this.#limit) break;
      this.cache.delete(oldest);
    }
  }

  /** Whether the window is cached or being fetched. */
  has(index: number): boolean {
    return this.cache.has(index) || this.inflight.has(index);
  }

  clear(): void {
    this.cache.clear();
    this.inflight.clear();
  }
}

/**
 * The channels of a decoded output as 32-bit floats. They are copied interleaved and split
 * here: in this web view (WebKitGTK 2.50) copying a decoder's output in its own "f32-planar"
 * format crashes the page's process, while the conversion to "f32" works.
 */
export function audioDataChannels(data: AudioData): Float32Array<ArrayBuffer>[] {
  const frames = data.numberOfFrames;
  const channels = data.numberOfChannels;
  const interleaved = new Float32Array(frames * channels);
  data.copyTo(interleaved, { planeIndex: 0, format: 'f32' });
  const out = Array.from({ length: channels }, () => new Float32Array(frames));
  for (let f = 0, at = 0; f < frames; f++) for (let c = 0; c < channels; c++) out[c][f] = interleaved[at++];
  return out;
}
