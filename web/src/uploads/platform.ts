// The platform API's upload requests (v1 and v2) and the two direct PUTs to presigned
// object-store addresses. The PUTs go through the web view's own XMLHttpRequest because it is
// the only request that reports upload progress.

import { abortText } from '../services/errorText';
import { platformPostText } from '../services/platformPost';
import type { RushesPresignedUrlReply } from '../services/platformV1Wire';
import type { ReviewFileUpload, RushesUpload, RushesUploadFile } from '../services/platformV2Wire';
import { settings } from '../settings';
import { currentIdToken } from '../signin/firebase';

type ApiVersion = 1 | 2;

/**
 * One JSON POST with the signed-in user's ID token in `authorization`. Fails with
 * "{path} {status}: {body}"; an empty v2 answer is nothing, anything else is its JSON.
 */
export async function platformPost<T>(
  version: ApiVersion,
  path: string,
  body: unknown,
  signal?: AbortSignal,
): Promise<T | undefined> {
  const base = version === 2 ? settings.apiV2Base : settings.apiV1Base;
  const text = await platformPostText(base, path, body, { idToken: await currentIdToken(), signal });
  if (version === 2 && text === '') return undefined;
  return JSON.parse(text) as T;
}

// ---- the routes -------------------------------------------------------------------------------

export async function rushesCreateUpload(
  productionId: string,
  uploadDescription: string,
  uploadFiles: RushesUploadFile[],
): Promise<RushesUpload> {
  const reply = await platformPost<RushesUpload>(2, '/rushesCreateUpload', { productionId, uploadDescription, uploadFiles });
  if (!reply?.upload) throw new Error('/rushesCreateUpload answered no upload');
  return reply;
}

export async function rushesCreate(fileId: string, productionId: string, uploadId: string): Promise<void> {
  await platformPost(2, '/rushesCreate', { fileId, productionId, uploadId });
}

export async function cancelUploadFile(fileId: string, uploadId: string): Promise<void> {
  await platformPost(2, '/uploads/cancelUploadFile', { fileId, uploadId });
}

export async function cancelUpload(uploadId: string): Promise<void> {
  await platformPost(2, '/uploads/cancelUpload', { uploadId });
}

export function reviewFileCreateUpload<T = unknown>(request: ReviewFileUpload, signal?: AbortSignal) {
  return platformPost<T>(
    2,
    '/reviewFileCreateUpload',
    {
      ...request,
      reviewFileTeams: request.reviewFileTeams ?? [],
      reviewFileUsersView: request.reviewFileUsersView ?? [],
      reviewFileUsersDownload: request.reviewFileUsersDownload ?? [],
    },
    signal,
  );
}

export function multipartCreateUpload<T = unknown>(
  request: { productionId: string; uploadId: string; fileName: string; fileSize: number },
  signal?: AbortSignal,
) {
  return platformPost<T>(2, '/multipartUpload/createUpload', request, signal);
}

export function multipartGetUploadUrls<T = unknown>(
  request: { productionId: string; uploadId: string; multipartUploadId: string; httpVersion: string | number },
  signal?: AbortSignal,
) {
  return platformPost<T>(2, '/multipartUpload/getUploadUrls', request, signal);
}

export async function multipartCompletePartUpload(
  request: { productionId: string; uploadId: string; multipartUploadId: string; eTag: string; partNumber: number },
  signal?: AbortSignal,
): Promise<void> {
  await platformPost(2, '/multipartUpload/completePartUpload', request, signal);
}

export function multipartCompleteUpload<T = unknown>(request: {
  productionId: string;
  uploadId: string;
  multipartUploadId: string;
  fileId: string;
}) {
  return platformPost<T>(2, '/multipartUpload/completeUpload', request);
}

export async function getRushesPresignedUrl(
  productionId: string,
  uploadId: string,
  fileName: string,
): Promise<string> {
  const reply = await platformPost<RushesPresignedUrlReply>(1, '/getRushesPresignedUrl', {
    productionId,
    uploadId,
    fileName,
    proxiedRushes: true,
  });
  if (typeof reply?.url !== 'string' || reply.url === '') throw new Error('/getRushesPresignedUrl answered no url');
  return reply.url;
}

export async function setFilesystemUsage(productionId: string, usage: { review?: number; rushes: number }) {
  await platformPost(1, '/setFilesystemUsage', {
    filesystemUsage: { [productionId]: { review: usage.review ?? 0, rushes: usage.rushes } },
  });
}

// ---- direct PUTs --------------------------------------------------------------------------------

/** The content type of bytes whose kind is not known. */
export const OCTET_STREAM = 'application/octet-stream';

export type PutProgress = (loaded: number, total: number) => void;

/** Sends the PUT; resolves with the answer whatever its status, rejects on a network failure or abort. */
function send(
  url: string,
  body: Blob | ArrayBuffer | Uint8Array,
  headers: Record<string, string>,
  onProgress: PutProgress | undefined,
  signal: AbortSignal | undefined,
): Promise<XMLHttpRequest> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(new Error(abortText(signal)));
    const xhr = new XMLHttpRequest();
    const onAbort = () => xhr.abort();
    xhr.open('PUT', url);
    for (const [name, value] of Object.entries(headers)) xhr.setRequestHeader(name, value);
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable) onProgress?.(e.loaded, e.total);
    };
    const done = () => signal?.removeEventListener('abort', onAbort);
    xhr.onload = () => {
      done();
      resolve(xhr);
    };
    xhr.onerror = () => {
      done();
      reject(new Error('PUT network error'));
    };
    xhr.onabort = () => {
      done();
      reject(new Error(signal ? abortText(signal) : 'aborted'));
    };
    signal?.addEventListener('abort', onAbort, { once: true });
    xhr.send(body as XMLHttpRequestBodyInit);
  });
}

async function put(
  url: string,
  body: Blob | ArrayBuffer | Uint8Array,
  headers: Record<string, string>,
  onProgress: PutProgress | undefined,
  signal: AbortSignal | undefined,
): Promise<XMLHttpRequest> {
  const xhr = await send(url, body, headers, onProgress, signal);
  if (xhr.status >= 200 && xhr.status < 300) return xhr;
  throw new Error(`PUT ${xhr.status}: ${xhr.statusText}`);
}

/** What a PUT was answered: its status and, as the page may read it, its ETag. */
export interface PutAnswer {
  status: number;
  statusText: string;
  etag: string | null;
}

/** PUTs a body and answers whatever the status; fails only with "PUT network error" or the abort reason. */
export async function putForAnswer(url: string, body: Uint8Array, signal?: AbortSignal): Promise<PutAnswer> {
  const xhr = await send(url, body, {}, undefined, signal);
  return { status: xhr.status, statusText: xhr.statusText, etag: xhr.getResponseHeader('etag') };
}

/** PUTs a whole body; fails with "PUT {status}: {statusText}", "PUT network error" or the abort reason. */
export async function putWholeFile(
  url: string,
  body: Blob | ArrayBuffer | Uint8Array,
  contentType: string | undefined,
  onProgress?: PutProgress,
  signal?: AbortSignal,
): Promise<void> {
  await put(url, body, contentType ? { 'Content-Type': contentType } : {}, onProgress, signal);
}

/** PUTs one part; its ETag without surrounding quotes. */
export async function putPart(
  url: string,
  body: Blob | ArrayBuffer | Uint8Array,
  onProgress?: PutProgress,
  signal?: AbortSignal,
): Promise<string> {
  const xhr = await put(url, body, {}, onProgress, signal);
  const etag = xhr.getResponseHeader('etag') ?? xhr.getResponseHeader('ETag');
  if (!etag) throw new Error('Part upload returned no ETag');
  return etag.replace(/^"+|"+$/g, '');
}

// ---- sizes --------------------------------------------------------------------------------------

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** 1024-based: one decimal below 10 (not for bytes); "0 B" for anything negative or not finite. */
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return '0 B';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const digits = unit > 0 && value < 10 ? 1 : 0;
  return `${value.toFixed(digits)} ${UNITS[unit]}`;
}
