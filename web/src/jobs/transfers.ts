// Render-and-upload transfers (`transfers`): an edit rendered by the core, then uploaded to the
// web app's review area, with retry; and that review upload itself, over any byte source.

import { get, writable, type Readable } from 'svelte/store';
import {
  convertFileSrc,
  deleteRenderedFile,
  localFileSize,
  readLocalRange,
  renderEdit,
  type RenderEditRequest,
} from '../core';
import { errorText } from '../services/errorText';
import { platformPostText, type FailedAnswer } from '../services/platformPost';
import { settings } from '../settings';
import { currentIdToken } from '../signin/firebase';
import { putForAnswer } from '../uploads/platform';
import type { ByteSource, Transfer } from './types';

export const NOT_SIGNED_IN = "Not signed in — can't upload to web app";
/** Part uploads at once within one batch of part addresses. */
export const PART_WORKERS = 6;
/** The most one `read_local_range` call answers. */
export const READ_WINDOW = 64 * 1024 * 1024;

// ---- byte sources -------------------------------------------------------------------------------

/** A local file read in windows the core accepts (`window` bytes at most); never the whole file at once. */
export async function localFileSource(path: string, window = READ_WINDOW): Promise<ByteSource> {
  // The core's ranged reads take the file's asset address, never a bare path.
  const src = convertFileSrc(path);
  const size = await localFileSize(src);
  return {
    size,
    async read(start, end) {
      const length = Math.max(0, end - start);
      let out: Uint8Array | null = null;
      let at = 0;
      while (at < length) {
        const bytes = await readLocalRange(src, start + at, Math.min(window, length - at));
        if (bytes.length === 0) throw new Error(`read ${path}: the file ended at ${start + at} of ${size} bytes`);
        // A span that one read answers whole (every part of an upload) is sent as read: a
        // copy would only double what the web process holds while the parts are out.
        if (at === 0 && bytes.length === length) return bytes;
        out ??= new Uint8Array(length);
        out.set(bytes.subarray(0, length - at), at);
        at += bytes.length;
      }
      return out ?? new Uint8Array(0);
    },
  };
}

// ---- the web app's review area ------------------------------------------------------------------

export type ReviewUploadPhase = 'register' | 'upload' | 'finalize';

export interface ReviewUpload {
  productionId: string;
  fileName: string;
  mimeType: string;
  reviewFilePrefix?: string;
  /** "Velkora Desktop" when absent. */
  description?: string;
  viewers: string[];
  /** The viewers when absent. */
  downloaders?: string[];
}

interface CreateUploadReply {
  uploadId?: string;
  upload?: { id?: string; files?: { id?: string }[] };
}

interface UploadUrlsReply {
  partSize?: number;
  uploadUrls?: { partNumber: number; uploadUrl: string }[];
}

function reviewFailure(path: string, answer: FailedAnswer): string {
  return `${path} failed: ${answer.status} ${answer.statusText} ${answer.body}`.trim();
}

function stripQuotes(etag: string): string {
  return etag.length >= 2 && etag.startsWith('"') && etag.endsWith('"') ? etag.slice(1, -1) : etag;
}

/**
 * Uploads `source` as one review file of the production: registered, sent in parts (up to six
 * at once per batch of addresses) and completed. `report` hears of each phase with the bytes
 * sent so far. Answers the new review file's id.
 */
export async function uploadToReviewArea(
  source: ByteSource,
  upload: ReviewUpload,
  report: (phase: ReviewUploadPhase, loaded: number, total: number) => void = () => {},
): Promise<{ reviewFileId: string }> {
  const idToken = await currentIdToken().catch(() => null);
  if (!idToken) throw new Error(NOT_SIGNED_IN);
  const post = async <T>(path: string, body: unknown): Promise<T | undefined> => {
    const text = await platformPostText(settings.apiV2Base, path, body, { idToken, failureText: reviewFailure });
    return text === '' ? undefined : (JSON.parse(text) as T);
  };
  const { productionId, fileName } = upload;
  const total = source.size;
  report('register', 0, total);

  const created = await post<CreateUploadReply>('/reviewFileCreateUpload', {
    productionId,
    reviewFileFiles: [{ mimeType: upload.mimeType, name: fileName, size: total }],
    reviewFilePrefix: upload.reviewFilePrefix ?? '',
    reviewFileTeams: [],
    reviewFileUsersDownload: upload.downloaders ?? upload.viewers,
    reviewFileUsersView: upload.viewers,
    uploadDescription: upload.description ?? 'Velkora Desktop',
  });
  const uploadId = created?.uploadId ?? created?.upload?.id;
  const fileId = created?.upload?.files?.[0]?.id;
  if (!fileId) throw new Error('reviewFileCreateUpload did not return a file id');

  const multipart = await post<{ id?: string }>('/multipartUpload/createUpload', { fileName, productionId, uploadId });
  const multipartUploadId = multipart?.id;

  let sent = 0;
  for (;;) {
    const batch = await post<UploadUrlsReply>('/multipartUpload/getUploadUrls', {
      httpVersion: '1',
      multipartUploadId,
      productionId,
      uploadId,
    });
    const parts = batch?.uploadUrls ?? [];
    if (parts.length === 0) break;
    const partSize = Number(batch?.partSize);
    let next = 0;
    let failed = false;
    const worker = async () => {
      while (!failed && next < parts.length) {
        const { partNumber, uploadUrl } = parts[next++];
        const start = (partNumber - 1) * partSize;
        const end = Math.min(start + partSize, total);
        try {
          const answer = await putForAnswer(uploadUrl, await source.read(start, end));
          if (answer.status < 200 || answer.status >= 300) {
            throw new Error(`Part ${partNumber} PUT failed: ${answer.status} ${answer.statusText}`);
          }
          if (!answer.etag) throw new Error(`Part ${partNumber} PUT response missing ETag header (CORS may be blocking it)`);
          await post('/multipartUpload/completePartUpload', {
            eTag: stripQuotes(answer.etag),
            multipartUploadId,
            partNumber,
            productionId,
            uploadId,
          });
        } catch (err) {
          // the other workers take no further parts
          failed = true;
          throw err;
        }
        sent += end - start;
        report('upload', sent, total);
      }
    };
    const workers = Array.from({ length: Math.min(PART_WORKERS, parts.length) }, worker);
    const settled = await Promise.allSettled(workers);
    const failure = settled.find((s): s is PromiseRejectedResult => s.status === 'rejected');
    if (failure) throw failure.reason;
  }

  report('finalize', total, total);
  await post('/multipartUpload/completeUpload', { fileId, multipartUploadId, productionId, uploadId });
  return { reviewFileId: fileId };
}

// ---- transfers ----------------------------------------------------------------------------------

const list = writable<Transfer[]>([]);
export const transfers: Readable<Transfer[]> = { subscribe: list.subscribe };

let counter = 0;

function update(id: string, change: Partial<Transfer>): void {
  list.update((all) => all.map((t) => (t.id === id ? { ...t, ...change } : t)));
}

const find = (id: string) => get(list).find((t) => t.id === id);

/** "Encoding · <time>" from an encoder's progress line, else its first 80 characters. */
export function encodingMessage(line: string): string {
  const time = /time=([\d:.]+)/.exec(line);
  return time ? `Encoding · ${time[1]}` : line.slice(0, 80);
}

async function renderStep(id: string): Promise<void> {
  const transfer = find(id);
  if (!transfer) return;
  update(id, { stage: 'rendering', error: null, statusMessage: 'Rendering with ffmpeg…' });
  try {
    await renderEdit(transfer.renderRequest, (p) => {
      if (p.step === 'encoding' && p.message) update(id, { statusMessage: encodingMessage(p.message) });
    });
  } catch (err) {
    update(id, { stage: 'render-failed', error: errorText(err), statusMessage: 'Render failed' });
    return;
  }
  update(id, { statusMessage: 'Render complete' });
  await uploadStep(id);
}

async function uploadStep(id: string): Promise<void> {
  const transfer = find(id);
  if (!transfer) return;
  const path = transfer.renderRequest.outputPath;
  update(id, { stage: 'uploading', error: null, statusMessage: 'Reading rendered file…', uploadLoaded: 0, uploadTotal: 0 });
  let reviewFileId: string;
  try {
    const source = await localFileSource(path);
    update(id, { statusMessage: 'Uploading to web app…' });
    ({ reviewFileId } = await uploadToReviewArea(
      source,
      {
        productionId: transfer.productionId,
        fileName: transfer.fileName,
        mimeType: transfer.mimeType,
        reviewFilePrefix: '',
        description: `Vault desktop: ${transfer.fileName}`,
        viewers: transfer.recipientUserIds,
      },
      (phase, loaded, total) => {
        if (phase === 'upload') update(id, { uploadLoaded: loaded, uploadTotal: total });
        else update(id, { statusMessage: phase === 'register' ? 'Registering upload…' : 'Finalizing…' });
      },
    ));
  } catch (err) {
    update(id, { stage: 'upload-failed', error: errorText(err), statusMessage: 'Upload failed' });
    return;
  }
  update(id, { stage: 'done', statusMessage: 'Uploaded to web app', reviewFileId, uploadLoaded: 0, uploadTotal: 0 });
  await deleteRenderedFile(path).catch(() => undefined);
}

export interface TransferInput {
  renderRequest: RenderEditRequest;
  productionId: string;
  fileName: string;
  mimeType: string;
  recipientUserIds: string[];
}

/** Adds a transfer and runs it; answers its id once added. The run's end shows in the store. */
export function startTransfer(input: TransferInput): { id: string; finished: Promise<void> } {
  const id = `${Date.now()}-${counter++}`;
  list.update((all) => [
    ...all,
    {
      ...input,
      id,
      stage: 'rendering',
      statusMessage: '',
      error: null,
      uploadLoaded: 0,
      uploadTotal: 0,
      createdAt: Date.now(),
    },
  ]);
  return { id, finished: renderStep(id) };
}

/** A failed render renders again, a failed upload uploads again; anything else is left alone. */
export function retryTransfer(id: string): Promise<void> {
  const stage = find(id)?.stage;
  if (stage === 'render-failed') return renderStep(id);
  if (stage === 'upload-failed') return uploadStep(id);
  return Promise.resolve();
}

export function dismissTransfer(id: string): void {
  list.update((all) => all.filter((t) => t.id !== id));
}
