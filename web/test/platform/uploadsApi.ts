// The platform API's upload routes: presigned rushes addresses and storage use (v1), rushes
// batches, their cancels, review and multipart uploads (v2). Every call must carry an
// `authorization` header (401 without one); each call is logged with its body so tests can
// see what was registered, skipped or debited.

import { createHash } from 'node:crypto';
import type { IncomingMessage, ServerResponse } from 'node:http';
import type { ObjectStore } from './objectStore';
import { sendJson, sendText } from './frame';
import type { ApiRoutes } from './platformApi';

export interface UploadsApiSeed {
  /** /rushesCreateUpload answers one more file, whose name matches nothing that was sent. */
  extraFile?: boolean;
  /** Routes that answer this status with a text (e.g. {"/rushesCreateUpload": 500}). */
  failing?: Record<string, number>;
  /** How review uploads send their parts. */
  review?: ReviewSeed;
}

/**
 * Review uploads: /multipartUpload/getUploadUrls hands out part addresses on this service
 * (PUT /parts/<multipart id>/<n>, no credential) in batches, then an empty list; every PUT is
 * logged as path "/parts" with its part number, size and how many PUTs were in flight.
 */
export interface ReviewSeed {
  /** Bytes per part (default 5 MiB). */
  partSize?: number;
  /** Addresses per answer (default every part left). */
  batch?: number;
  /** This part's PUT is answered 403. */
  refusePart?: number;
  /** PUTs are answered without an ETag. */
  noEtag?: boolean;
  /** The ETag is answered but not exposed to the page's origin, as a store without CORS for it does. */
  hideEtag?: boolean;
  /** Every part's ETag as answered (default the MD5 of its bytes in double quotes). */
  etag?: string;
  /** The first PUTs are held until this many are in flight at once. */
  holdPuts?: number;
}

interface Multipart {
  uploadId: string;
  fileId: string;
  size: number;
  next: number;
  parts: Map<number, { bytes: Buffer; etag: string }>;
  completed: Map<number, string>;
}

/** A completed review file: its size and the SHA-256 of its bytes in part order. */
export interface ReviewFile {
  size: number;
  sha256: string;
}

export interface UploadsApiCall {
  version: 1 | 2;
  path: string;
  body: Record<string, unknown>;
  status: number;
  /** /multipartUpload/completeUpload: the review file as its parts make it up. */
  file?: ReviewFile;
}

export const UPLOAD_ROUTES_V1 = ['/getRushesPresignedUrl', '/setFilesystemUsage'];
export const UPLOAD_ROUTES_V2 = [
  '/rushesCreateUpload',
  '/rushesCreate',
  '/uploads/cancelUploadFile',
  '/uploads/cancelUpload',
  '/reviewFileCreateUpload',
  '/multipartUpload/createUpload',
  '/multipartUpload/getUploadUrls',
  '/multipartUpload/completePartUpload',
  '/multipartUpload/completeUpload',
];

export class UploadsApi implements ApiRoutes {
  readonly key = 'uploads';
  #seed: UploadsApiSeed = {};
  #calls: UploadsApiCall[] = [];
  #counter = 0;
  #reviewFiles = new Map<string, { fileId: string; size: number }>();
  #multiparts = new Map<string, Multipart>();
  #putsInFlight = 0;
  #held: (() => void)[] = [];
  #holdUntil = 0;
  /** Each registered rushes file's production and name, by file id. */
  #rushesFiles = new Map<string, { productionId: string; name: string }>();
  /** Hears of each rushes file the page reports uploaded. */
  onRushesFile: (productionId: string, name: string) => void = () => {};

  constructor(private readonly store: ObjectStore) {}

  state(seed: unknown): void {
    this.#seed = (seed ?? {}) as UploadsApiSeed;
    this.#calls = [];
    this.#counter = 0;
    this.#reviewFiles.clear();
    this.#multiparts.clear();
    this.#rushesFiles.clear();
    for (const release of this.#held.splice(0)) release();
    this.#holdUntil = this.#seed.review?.holdPuts ?? 0;
  }


  log(): UploadsApiCall[] {
    return this.#calls;
  }

  /** Faults are scripted through the seed's `failing`. */
  fault(): void {}

  handle(req: IncomingMessage, res: ServerResponse, url: URL, body: Buffer): boolean | Promise<boolean> {
    if (url.pathname.startsWith('/parts/')) return this.#part(req, res, url, body).then(() => true);
    const version = url.pathname.startsWith('/v2/') ? 2 : 1;
    const path = url.pathname.replace(/^\/v[12]/, '');
    if (!(version === 1 ? UPLOAD_ROUTES_V1 : UPLOAD_ROUTES_V2).includes(path)) return false;
    this.request(req, res, version, path, body);
    return true;
  }

  #id(prefix: string): string {
    return `${prefix}_${++this.#counter}`;
  }

  request(req: IncomingMessage, res: ServerResponse, version: 1 | 2, path: string, raw: Buffer): void {
    let body: Record<string, unknown> = {};
    try {
      body = raw.length ? JSON.parse(raw.toString('utf8')) : {};
    } catch {
      // answered as a bad request below
    }
    const answer = (status: number, value: unknown) => {
      this.#calls.push({ version, path, body, status });
      if (value === undefined) {
        res.writeHead(status, { 'Content-Length': '0' });
        res.end();
      } else if (typeof value === 'string') sendText(res, status, value);
      else sendJson(res, status, value);
    };
    if (req.method !== 'POST') return answer(405, 'POST only');
    if (!req.headers.authorization) return answer(401, 'missing authorization');
    const failing = this.#seed.failing?.[path];
    if (failing) return answer(failing, `stand-in refused ${path}`);
    const text = (key: string) => (typeof body[key] === 'string' ? (body[key] as string) : '');

    switch (path) {
      case '/getRushesPresignedUrl': {
        const key = `rushes/${text('productionId')}/${text('uploadId')}/${text('fileName')}`;
        return answer(200, { url: this.store.sign('PUT', key, 3600) });
      }
      case '/setFilesystemUsage':
        return answer(200, {});
      case '/rushesCreateUpload': {
        const files = Array.isArray(body.uploadFiles) ? (body.uploadFiles as { name?: unknown }[]) : [];
        const answered = files.map((f) => ({ id: this.#id('file'), name: String(f.name) }));
        for (const f of answered) this.#rushesFiles.set(f.id, { productionId: text('productionId'), name: f.name });
        if (this.#seed.extraFile) answered.push({ id: this.#id('file'), name: 'nobody-sent-this.mov' });
        return answer(200, { upload: { id: this.#id('upload'), files: answered } });
      }
      case '/rushesCreate': {
        const file = this.#rushesFiles.get(text('fileId'));
        if (file) this.onRushesFile(file.productionId, file.name);
        return answer(200, undefined);
      }
      case '/uploads/cancelUploadFile':
      case '/uploads/cancelUpload':
        // An empty answer: the page reads nothing from these.
        return answer(200, undefined);
      case '/multipartUpload/completePartUpload': {
        const multipart = this.#multiparts.get(text('multipartUploadId'));
        if (!multipart) return answer(404, 'no such multipart upload');
        multipart.completed.set(Number(body.partNumber), text('eTag'));
        return answer(200, undefined);
      }
      case '/reviewFileCreateUpload': {
        const files = Array.isArray(body.reviewFileFiles) ? (body.reviewFileFiles as { size?: unknown }[]) : [];
        const uploadId = this.#id('upload');
        const answered = files.map(() => ({ id: this.#id('review-file') }));
        if (answered[0]) this.#reviewFiles.set(uploadId, { fileId: answered[0].id, size: Number(files[0].size) || 0 });
        return answer(200, { upload: { id: uploadId, files: answered } });
      }
      case '/multipartUpload/createUpload': {
        const file = this.#reviewFiles.get(text('uploadId'));
        if (!file) return answer(404, 'no such upload');
        const id = this.#id('mpu');
        this.#multiparts.set(id, { uploadId: text('uploadId'), ...file, next: 1, parts: new Map(), completed: new Map() });
        return answer(200, { id });
      }
      case '/multipartUpload/getUploadUrls': {
        const id = text('multipartUploadId');
        const multipart = this.#multiparts.get(id);
        if (!multipart) return answer(404, 'no such multipart upload');
        const partSize = this.#seed.review?.partSize ?? 5 * 1024 * 1024;
        const count = Math.max(1, Math.ceil(multipart.size / partSize));
        const last = Math.min(count, multipart.next + (this.#seed.review?.batch ?? count) - 1);
        const base = `https://${req.headers.host}/parts/${encodeURIComponent(id)}`;
        const uploadUrls = [];
        for (let n = multipart.next; n <= last; n++) uploadUrls.push({ partNumber: n, uploadUrl: `${base}/${n}` });
        multipart.next = last + 1;
        return answer(200, { partSize, uploadUrls });
      }
      case '/multipartUpload/completeUpload': {
        const multipart = this.#multiparts.get(text('multipartUploadId'));
        if (!multipart || multipart.fileId !== text('fileId')) return answer(404, 'no such multipart upload');
        const numbers = [...multipart.parts.keys()].sort((a, b) => a - b);
        const whole = numbers.every((n, i) => n === i + 1 && multipart.completed.get(n) === multipart.parts.get(n)?.etag);
        if (!whole || numbers.length !== multipart.completed.size) return answer(400, 'parts missing or eTag mismatch');
        const bytes = Buffer.concat(numbers.map((n) => multipart.parts.get(n)!.bytes));
        this.#calls.push({ version, path, body, status: 200, file: { size: bytes.length, sha256: createHash('sha256').update(bytes).digest('hex') } });
        sendJson(res, 200, {});
        return;
      }
      default:
        return answer(404, `no route ${path}`);
    }
  }

  async #part(req: IncomingMessage, res: ServerResponse, url: URL, body: Buffer): Promise<void> {
    const [, , id, n] = url.pathname.split('/');
    const partNumber = Number(n);
    const review = this.#seed.review ?? {};
    const inFlight = ++this.#putsInFlight;
    try {
      if (this.#holdUntil > 0) {
        if (inFlight >= this.#holdUntil) {
          this.#holdUntil = 0;
          for (const release of this.#held.splice(0)) release();
        } else {
          await new Promise<void>((resolve) => this.#held.push(resolve));
        }
      }
      const log = (status: number) =>
        this.#calls.push({ version: 2, path: '/parts', body: { partNumber, size: body.length, inFlight }, status });
      const multipart = this.#multiparts.get(decodeURIComponent(id ?? ''));
      if (req.method !== 'PUT' || !multipart) {
        log(404);
        return sendText(res, 404, 'no such part address');
      }
      if (review.refusePart === partNumber) {
        log(403);
        return sendText(res, 403, 'Request has expired');
      }
      const etag = review.etag ?? `"${createHash('md5').update(body).digest('hex')}"`;
      multipart.parts.set(partNumber, { bytes: body, etag: etag.replace(/^"(.*)"$/, '$1') });
      log(200);
      if (review.hideEtag) res.setHeader('Access-Control-Expose-Headers', 'Content-Length');
      res.writeHead(200, review.noEtag ? { 'Content-Length': '0' } : { 'Content-Length': '0', ETag: etag });
      res.end();
    } finally {
      this.#putsInFlight -= 1;
    }
  }
}
