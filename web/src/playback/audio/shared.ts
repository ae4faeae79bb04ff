// What the audio players share: their trace callback, failure texts, waits, stopping a node,
// and reading a window WAV that the core cut into a decoded buffer.

import { localFileSize, readLocalRange } from '../../core';
import { convertFileSrc } from '../../core/media';

export type TraceFn = (name: string, props: Record<string, unknown>) => void;

export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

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
