// The platform API's upload routes: presigned rushes addresses and storage use (v1), rushes
// batches, their cancels, review and multipart uploads (v2). Every call must carry an
// `authorization` header (401 without one); each call is logged with its body so tests can
// see what was registered, skipped or debited.

import type { IncomingMessage, ServerResponse } from 'node:http';
import type { ObjectStore } from './objectStore';
import { sendJson, sendText } from './frame';
import type { ApiRoutes } from './platformApi';

export interface UploadsApiSeed {
  /** /rushesCreateUpload answers one more file, whose name matches nothing that was sent. */
  extraFile?: boolean;
  /** Routes that answer this status with a text (e.g. {"/rushesCreateUpload": 500}). */
  failing?: Record<string, number>;
}

export interface UploadsApiCall {
  version: 1 | 2;
  path: string;
  body: Record<string, unknown>;
  status: number;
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

  constructor(private readonly store: ObjectStore) {}

  state(seed: unknown): void {
    this.#seed = (seed ?? {}) as UploadsApiSeed;
    this.#calls = [];
    this.#counter = 0;
  }

  log(): UploadsApiCall[] {
    return this.#calls;
  }

  /** Faults are scripted through the seed's `failing`. */
  fault(): void {}

  handle(req: IncomingMessage, res: ServerResponse, url: URL, body: Buffer): boolean {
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
        if (this.#seed.extraFile) answered.push({ id: this.#id('file'), name: 'nobody-sent-this.mov' });
        return answer(200, { upload: { id: this.#id('upload'), files: answered } });
      }
      case '/rushesCreate':
      case '/uploads/cancelUploadFile':
      case '/uploads/cancelUpload':
      case '/multipartUpload/completePartUpload':
        // An empty answer: the page reads nothing from these.
        return answer(200, undefined);
      case '/reviewFileCreateUpload':
        return answer(200, { upload: { id: this.#id('upload'), files: [] } });
      case '/multipartUpload/createUpload':
        return answer(200, { multipartUploadId: this.#id('mpu'), fileId: this.#id('file') });
      case '/multipartUpload/getUploadUrls': {
        const key = `multipart/${text('uploadId')}/${text('multipartUploadId')}`;
        return answer(200, { urls: [1, 2].map((n) => ({ partNumber: n, url: this.store.sign('PUT', `${key}/${n}`, 3600) })) });
      }
      case '/multipartUpload/completeUpload':
        return answer(200, { ok: true });
      default:
        return answer(404, `no route ${path}`);
    }
  }
}
