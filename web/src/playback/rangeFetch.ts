// Every byte of media the page reads goes through `rangeFetch`, which picks the road by the
// form of the source: local files through the core's file commands, http(s) through the
// core's remote range fetch (the web view's cross-origin rules keep the page from reading
// them itself), anything else (blob:, the page's own files) through the web view's fetch.

import { localFileSize, rangeFetchRemote, readLocalRange } from '../core';
import { shortUrl } from './urls';

export interface RangeReadResult {
  bytes: Uint8Array;
  /** The whole file's size in bytes, or null when it is not known. */
  totalSize: number | null;
}

/** The most requests one read may make on the fetch road. */
export const MAX_FETCH_ATTEMPTS = 1024;

/** The web view's URL form of a local file. */
export function isAssetUrl(src: string): boolean {
  return src.startsWith('asset://') || src.includes('://asset.localhost/');
}

function isRemoteUrl(src: string): boolean {
  return src.startsWith('http://') || src.startsWith('https://');
}

/** The "/total" end of a Content-Range value: null for "/*", a bare "/" or no header. */
export function totalFromContentRange(value: string | null | undefined): number | null {
  if (!value) return null;
  const m = /\/(\d+)$/.exec(value.trim());
  return m ? Number(m[1]) : null;
}

/**
 * Splits the core's remote range answer: a 64-bit little-endian length n, n bytes of the
 * Content-Range header as UTF-8 text (none when n is 0), then the body.
 */
export function readRemoteRangeAnswer(raw: Uint8Array): { contentRange: string | null; body: Uint8Array } {
  if (raw.length < 8) throw new Error(`Remote range answer too short: ${raw.length} bytes`);
  const view = new DataView(raw.buffer, raw.byteOffset, raw.byteLength);
  const n = view.getUint32(0, true) + view.getUint32(4, true) * 2 ** 32;
  if (n > raw.length - 8) {
    throw new Error(`Remote range answer declares a ${n}-byte header in ${raw.length - 8} bytes`);
  }
  const contentRange = n === 0 ? null : new TextDecoder().decode(raw.subarray(8, 8 + n));
  return { contentRange, body: raw.subarray(8 + n) };
}

function elapsed(since: number): number {
  return Math.round(performance.now() - since);
}

async function readLocal(src: string, start: number, endInclusive: number, size: boolean): Promise<RangeReadResult> {
  const bytes = await readLocalRange(src, start, endInclusive - start + 1);
  if (bytes.length === 0) throw new Error(`Range fetch read 0 bytes (start=${start})`);
  let totalSize: number | null = null;
  if (!size) return { bytes, totalSize };
  try {
    totalSize = await localFileSize(src);
  } catch (err) {
    console.warn(`[rangeFetch] local_file_size FAILED for src=${shortUrl(src)} → ${String(err)}`);
  }
  return { bytes, totalSize };
}

async function readRemote(src: string, start: number, endInclusive: number): Promise<RangeReadResult> {
  const { contentRange, body } = readRemoteRangeAnswer(await rangeFetchRemote(src, start, endInclusive));
  if (body.length === 0) throw new Error(`Remote range fetch read 0 bytes (start=${start})`);
  return { bytes: body, totalSize: totalFromContentRange(contentRange) };
}

/** The pieces one after another, in `length` bytes. */
export function joinBytes(pieces: readonly Uint8Array[], length: number): Uint8Array {
  if (pieces.length === 1) return pieces[0];
  const out = new Uint8Array(length);
  let at = 0;
  for (const piece of pieces) {
    out.set(piece, at);
    at += piece.length;
  }
  return out;
}

async function readFetched(src: string, start: number, endInclusive: number): Promise<RangeReadResult> {
  const pieces: Uint8Array[] = [];
  let received = 0;
  let total: number | null = null;
  let pos = start;
  let attempts = 0;
  while (pos <= endInclusive && (total === null || pos < total)) {
    if (++attempts > MAX_FETCH_ATTEMPTS) {
      throw new Error(`Range fetch exceeded ${MAX_FETCH_ATTEMPTS} attempts (pos=${pos}, end=${endInclusive})`);
    }
    const to = total !== null && total - 1 < endInclusive ? total - 1 : endInclusive;
    console.debug(`[rangeFetch] → ${pos}-${to}  src=${shortUrl(src)}`);
    const sent = performance.now();
    let res: Response;
    try {
      res = await fetch(src, { headers: { Range: `bytes=${pos}-${to}` } });
    } catch (err) {
      console.warn(`[rangeFetch] ✗ fetch threw after ${elapsed(sent)}ms:`, err);
      throw err;
    }
    const contentRange = res.headers.get('Content-Range');
    console.debug(`[rangeFetch] ← ${res.status} in ${elapsed(sent)}ms  CR=${contentRange ?? '—'}`);
    if (!res.ok) {
      if (res.status === 416 && received > 0) break;
      throw new Error(`Range fetch failed: ${res.status} ${res.statusText} (bytes=${pos}-${to})`);
    }
    if (total === null) {
      if (contentRange !== null) {
        total = totalFromContentRange(contentRange);
      } else if (pos === 0) {
        const length = res.headers.get('Content-Length');
        if (length !== null && /^\d+$/.test(length.trim())) total = Number(length);
      }
    }
    const body = new Uint8Array(await res.arrayBuffer());
    if (body.length === 0) break;
    pieces.push(body);
    received += body.length;
    pos += body.length;
  }
  if (received === 0) throw new Error(`Range fetch read 0 bytes (start=${start})`);
  return { bytes: joinBytes(pieces, received), totalSize: total };
}

export interface RangeFetchOptions {
  /**
   * False when the caller has no use for the total size: a local read then makes one call to
   * the core instead of two, and may answer a `totalSize` of null.
   */
  size?: boolean;
}

/** Bytes `start` to `endInclusive` of the source, and the source's total size when known. */
export async function rangeFetch(
  src: string,
  start: number,
  endInclusive: number,
  { size = true }: RangeFetchOptions = {},
): Promise<RangeReadResult> {
  if (endInclusive < start) throw new Error(`Invalid range: ${start}-${endInclusive}`);
  if (isAssetUrl(src)) return readLocal(src, start, endInclusive, size);
  if (isRemoteUrl(src)) return readRemote(src, start, endInclusive);
  return readFetched(src, start, endInclusive);
}

export type RangeFetch = typeof rangeFetch;
