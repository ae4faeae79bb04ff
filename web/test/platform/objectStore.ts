// The stand-in object store: objects under keys, reached only through signed addresses that
// the broker hands out. GET and HEAD answer byte ranges (206, or 416 when the range lies
// past the end); PUT stores the body and answers a quoted ETag. Faults make it answer as
// some servers do: without a Content-Range, with an unknown ("*") total, 416 for any range,
// or late.

import { createHash, createHmac, randomBytes, timingSafeEqual } from 'node:crypto';
import { readFileSync } from 'node:fs';
import type { IncomingMessage, ServerResponse } from 'node:http';
import { FaultList, sendText, type Service, type Times } from './frame';

export interface StoredObject {
  bytes: Buffer;
  etag: string;
  contentType: string;
}

export interface StoreSeed {
  /** Objects by key: a text, a local file's bytes, or `size` bytes of a fixed pattern. */
  objects?: Record<string, { text?: string; path?: string; size?: number; contentType?: string }>;
}

/** What seeding tells a test: a signed GET address of each object, valid for an hour. */
export interface StoreState {
  urls: Record<string, string>;
}

export type StoreFault =
  | { kind: 'status'; status: number; method?: string; times?: Times }
  | { kind: 'no-etag'; times?: Times }
  /** A ranged answer without its Content-Range header. */
  | { kind: 'no-content-range'; times?: Times }
  /** A ranged answer whose Content-Range ends in "/*". */
  | { kind: 'unknown-total'; times?: Times }
  // 416 (Content-Range "bytes */size") for any ranged GET.
  | { kind: 'unsatisfiable'; times?: Times }
  /** The answer held back for `delayMs`. */
  | { kind: 'slow'; delayMs: number; times?: Times }
  /** A PUT's body read slowly: `msPerMiB` of rest after each MiB. */
  | { kind: 'slow-body'; msPerMiB: number; times?: Times }
  /** A PUT's connection closed without an answer. */
  | { kind: 'drop'; times?: Times }
  /** A PUT's ETag without its double quotes. */
  | { kind: 'unquoted-etag'; times?: Times };

export interface StoreLogEntry {
  method: string;
  key: string;
  range: string | null;
  status: number;
  /** PUTs: whether the key's required Authorization arrived (absent when none is required). */
  authorized?: boolean;
  /** Stored PUTs: the MD5 of the body and its length. */
  etag?: string;
  size?: number;
  /** GETs and HEADs: how many requests the store was answering when this one arrived, itself included. */
  concurrent?: number;
}

/** Byte i is (i * 31 + i / 251) mod 256: easy to check at any offset. */
export function patternBytes(size: number, offset = 0): Buffer {
  const out = Buffer.alloc(size);
  for (let i = 0; i < size; i++) {
    const n = i + offset;
    out[i] = (n * 31 + Math.floor(n / 251)) & 0xff;
  }
  return out;
}

function etagOf(bytes: Buffer): string {
  return createHash('md5').update(bytes).digest('hex');
}

export class ObjectStore implements Service {
  readonly name = 'object store';
  #url = '';
  #secret = randomBytes(32);
  #objects = new Map<string, StoredObject>();
  #faults = new FaultList<StoreFault>();
  #log: StoreLogEntry[] = [];
  /** Keys whose PUT must carry this Authorization value (master uploads). */
  #bearers = new Map<string, string>();
  #answering = 0;

  get url(): string {
    return this.#url;
  }

  listening(url: string): void {
    this.#url = url;
  }

  state(seed: unknown): StoreState {
    const { objects = {} } = (seed ?? {}) as StoreSeed;
    this.#objects.clear();
    this.#faults.clear();
    this.#log = [];
    this.#bearers.clear();
    const urls: Record<string, string> = {};
    for (const [key, o] of Object.entries(objects)) {
      const bytes =
        o.text !== undefined ? Buffer.from(o.text) : o.path !== undefined ? readFileSync(o.path) : patternBytes(o.size ?? 0);
      this.put(key, bytes, o.contentType);
      urls[key] = this.sign('GET', key, 3600);
    }
    return { urls };
  }

  fault(given: unknown): void {
    this.#faults.arm(given as StoreFault);
  }

  log(): StoreLogEntry[] {
    return this.#log;
  }

  put(key: string, bytes: Buffer, contentType = 'application/octet-stream'): StoredObject {
    const object = { bytes, etag: etagOf(bytes), contentType };
    this.#objects.set(key, object);
    return object;
  }

  get(key: string): StoredObject | undefined {
    return this.#objects.get(key);
  }

  /** Puts `size` pattern bytes under `key` unless something is there already. */
  ensure(key: string, size: number, contentType?: string): void {
    if (!this.#objects.has(key)) this.put(key, patternBytes(size), contentType);
  }

  /** The PUT of `key` is refused unless its Authorization header is `value`. */
  requireAuthorization(key: string, value: string): void {
    this.#bearers.set(key, value);
  }

  /** A signed address for one method on one key, valid for `ttlSecs`. */
  sign(method: 'GET' | 'PUT', key: string, ttlSecs: number, filename?: string): string {
    const expires = Math.floor(Date.now() / 1000) + ttlSecs;
    const url = new URL(`${this.#url}/o/${key.split('/').map(encodeURIComponent).join('/')}`);
    url.searchParams.set('method', method);
    url.searchParams.set('expires', String(expires));
    if (filename) url.searchParams.set('filename', filename);
    url.searchParams.set('signature', this.#signature(method, key, expires, filename ?? ''));
    return url.href;
  }

  #signature(method: string, key: string, expires: number, filename: string): string {
    return createHmac('sha256', this.#secret).update(`${method}\n${key}\n${expires}\n${filename}`).digest('hex');
  }

  #verify(method: string, key: string, url: URL): boolean {
    const expires = Number(url.searchParams.get('expires'));
    const given = Buffer.from(url.searchParams.get('signature') ?? '', 'hex');
    const wanted = Buffer.from(this.#signature(method, key, expires, url.searchParams.get('filename') ?? ''), 'hex');
    return (
      url.searchParams.get('method') === method &&
      Number.isFinite(expires) &&
      expires >= Date.now() / 1000 &&
      given.length === wanted.length &&
      timingSafeEqual(given, wanted)
    );
  }

  bodyDelay(req: IncomingMessage): number | undefined {
    return req.method === 'PUT' ? this.#faults.take('slow-body')?.msPerMiB : undefined;
  }

  async request(req: IncomingMessage, res: ServerResponse, url: URL, body: Buffer): Promise<void> {
    const concurrent = ++this.#answering;
    try {
      await this.#request(req, res, url, body, concurrent);
    } finally {
      this.#answering -= 1;
    }
  }

  async #request(req: IncomingMessage, res: ServerResponse, url: URL, body: Buffer, concurrent: number): Promise<void> {
    const slow = this.#faults.take('slow');
    if (slow) await new Promise((resolve) => setTimeout(resolve, slow.delayMs));
    const method = req.method ?? 'GET';
    const key = url.pathname.replace(/^\/o\//, '').split('/').map(decodeURIComponent).join('/');
    const range = typeof req.headers.range === 'string' ? req.headers.range : null;
    const answer = (status: number) =>
      this.#log.push({ method, key, range, status, ...(method === 'PUT' ? {} : { concurrent }) });

    if (!url.pathname.startsWith('/o/')) {
      answer(404);
      return sendText(res, 404, 'no such route');
    }
    const forced = this.#faults.take('status', (f) => !f.method || f.method === method);
    if (forced) {
      answer(forced.status);
      return sendText(res, forced.status, `stand-in failure ${forced.status}`);
    }
    const signedFor = method === 'HEAD' ? 'GET' : method;
    if ((signedFor !== 'GET' && signedFor !== 'PUT') || !this.#verify(signedFor, key, url)) {
      answer(403);
      return sendText(res, 403, 'signature does not match');
    }

    if (method === 'PUT') {
      const required = this.#bearers.get(key);
      const authorized = required === undefined ? undefined : req.headers.authorization === required;
      if (authorized === false) {
        this.#log.push({ method, key, range, status: 403, authorized });
        return sendText(res, 403, 'Authorization does not match the upload token');
      }
      if (this.#faults.take('drop')) {
        this.#log.push({ method, key, range, status: 0, authorized });
        res.socket?.destroy();
        return;
      }
      const stored = this.put(key, body, req.headers['content-type'] ?? undefined);
      this.#log.push({
        method,
        key,
        range,
        status: 200,
        etag: stored.etag,
        size: body.length,
        ...(authorized === undefined ? {} : { authorized }),
      });
      const headers: Record<string, string> = { 'Content-Length': '0' };
      if (!this.#faults.take('no-etag')) {
        headers.ETag = this.#faults.take('unquoted-etag') ? stored.etag : `"${stored.etag}"`;
      }
      res.writeHead(200, headers);
      res.end();
      return;
    }

    const object = this.#objects.get(key);
    if (!object) {
      answer(404);
      return sendText(res, 404, 'no such object');
    }
    const size = object.bytes.length;
    const headers: Record<string, string> = {
      'Content-Type': object.contentType,
      'Accept-Ranges': 'bytes',
      ETag: `"${object.etag}"`,
    };
    const filename = url.searchParams.get('filename');
    if (filename) headers['Content-Disposition'] = `attachment; filename="${filename.replace(/["\\]/g, '_')}"`;

    let start = 0;
    let end = size - 1;
    let status = 200;
    const m = range ? /^bytes=(\d*)-(\d*)$/.exec(range) : null;
    if (m && (m[1] !== '' || m[2] !== '')) {
      if (m[1] === '') {
        start = Math.max(0, size - Number(m[2]));
      } else {
        start = Number(m[1]);
        if (m[2] !== '') end = Math.min(Number(m[2]), size - 1);
      }
      if (start >= size || start > end || (method === 'GET' && this.#faults.take('unsatisfiable'))) {
        answer(416);
        res.writeHead(416, { 'Content-Range': `bytes */${size}`, 'Content-Length': '0' });
        res.end();
        return;
      }
      status = 206;
      if (!this.#faults.take('no-content-range')) {
        headers['Content-Range'] = `bytes ${start}-${end}/${this.#faults.take('unknown-total') ? '*' : size}`;
      }
    }
    headers['Content-Length'] = String(end - start + 1);
    answer(status);
    res.writeHead(status, headers);
    res.end(method === 'HEAD' ? undefined : object.bytes.subarray(start, end + 1));
  }
}
