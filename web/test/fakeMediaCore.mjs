// The core's byte-range commands for page tests, answered from real files and a real server:
// `read_local_range` and `local_file_size` read the files that asset URLs name, and
// `range_fetch_remote` makes a real Range GET and packs the answer as the core does (a 64-bit
// little-endian length, the Content-Range text, the body). Failure texts are the core's.
// Shared by the Vitest fake core and the journeys' rig, where the page reaches them over HTTP.

import { open, stat } from 'node:fs/promises';
import { STATUS_CODES } from 'node:http';
import { nodeRequest } from './nodeRequest.mjs';

const ASSET_PREFIXES = ['asset://localhost/', 'https://asset.localhost/', 'http://asset.localhost/', 'asset://'];

/** @param {string} src */
function assetPath(src) {
  const prefix = ASSET_PREFIXES.find((p) => src.startsWith(p));
  if (prefix === undefined) throw `not a local asset url: ${src}`;
  try {
    return decodeURIComponent(src.slice(prefix.length));
  } catch (err) {
    throw `urldecode failed for ${src}: ${/** @type {Error} */ (err).message}`;
  }
}

/**
 * @param {{ onRead?: (src: string, start: number, length: number) => void | Promise<void> }} [options]
 *   `onRead` runs before each read (to count reads, or hold one back)
 * @returns {Required<Pick<import('../e2e/fakeCore').FakeHandlers, 'read_local_range' | 'local_file_size'>>}
 */
export function localFileHandlers({ onRead } = {}) {
  return {
    read_local_range: async ({ src, start, length }) => {
      const path = assetPath(src);
      await onRead?.(src, start, length);
      const file = await open(path, 'r').catch((err) => {
        throw `open ${path}: ${err.message}`;
      });
      try {
        const size = (await file.stat()).size;
        const buffer = Buffer.alloc(Math.max(0, Math.min(length, size - start)));
        const { bytesRead } = await file.read(buffer, 0, buffer.length, start).catch((err) => {
          throw `read ${length} bytes from ${path}: ${err.message}`;
        });
        return new Uint8Array(buffer.buffer, buffer.byteOffset, bytesRead);
      } finally {
        await file.close();
      }
    },
    local_file_size: async ({ src }) => {
      const path = ASSET_PREFIXES.some((p) => src.startsWith(p)) ? assetPath(src) : src;
      try {
        return (await stat(path)).size;
      } catch (err) {
        throw `stat ${path}: ${/** @type {Error} */ (err).message}`;
      }
    },
  };
}

/**
 * The core's raw answer of a remote range read.
 * @param {string | null} contentRange
 * @param {Uint8Array} body
 */
export function packRemoteRange(contentRange, body) {
  const header = Buffer.from(contentRange ?? '', 'utf8');
  const out = new Uint8Array(8 + header.length + body.length);
  new DataView(out.buffer).setBigUint64(0, BigInt(header.length), true);
  out.set(header, 8);
  out.set(body, 8 + header.length);
  return out;
}

/**
 * @param {{ ca?: string | Buffer }} [options] a certificate to trust for https
 * @returns {Required<Pick<import('../e2e/fakeCore').FakeHandlers, 'range_fetch_remote'>>}
 */
export function remoteRangeHandlers({ ca } = {}) {
  return {
    range_fetch_remote: ({ url, start, endInclusive }) => {
      if (endInclusive < start) throw `Invalid range: ${start}-${endInclusive}`;
      const range = `bytes=${start}-${endInclusive}`;
      const safeUrl = url.split('?')[0] + (url.includes('?') ? '?<redacted>' : '');
      return nodeRequest(url, { headers: { Range: range }, ca }).then(
        ({ status, headers, body }) => {
          if (status !== 200 && status !== 206) throw `Range fetch failed: ${status} ${STATUS_CODES[status] ?? '?'} (Range: ${range})`;
          const contentRange = headers['content-range'];
          return packRemoteRange(typeof contentRange === 'string' ? contentRange : null, body);
        },
        (err) => {
          throw err.message.startsWith('read body:') ? err.message : `GET ${safeUrl} ${range}: ${err.message}`;
        },
      );
    },
  };
}
