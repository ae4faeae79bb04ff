// The rushes upload manager: batches registered with the platform, each file sent to its own
// presigned address (from the page's memory, or streamed from disk by the core) and then
// registered as uploaded. Up to 50 files are in flight at once; files and batches can be
// paused, resumed and cancelled; `uploadBatchesStore` carries a snapshot of every batch.

import { writable, type Readable } from 'svelte/store';
import { invoke, velkoraUploadFile } from '../core';
import { abortText, errorText } from '../services/errorText';
import { guardLeaving } from './leaveGuard';
import {
  cancelUpload,
  cancelUploadFile,
  getRushesPresignedUrl,
  OCTET_STREAM,
  putWholeFile,
  rushesCreate,
  rushesCreateUpload,
} from './platform';

const MAX_IN_FLIGHT = 50;
const THROTTLE_MS = 300;

export type FileStatus = 'paused' | 'running' | 'completing' | 'complete' | 'failed' | 'cancelled';
export type BatchStatus = 'running' | 'paused' | 'partial' | 'complete' | 'failed' | 'cancelled';

export type UploadManagerErrorKind = 'PermissionError' | 'NotFoundError' | 'UnknownError';

export class UploadManagerError extends Error {
  constructor(
    readonly kind: UploadManagerErrorKind,
    message: string,
  ) {
    super(message);
    this.name = kind;
  }
}

export interface FileSnapshot {
  id: string;
  name: string;
  bytesTotal: number;
  bytesCurrent: number;
  status: FileStatus;
}

export interface BatchSnapshot {
  id: string;
  name: string;
  type: 'rushes';
  path: string | undefined;
  productionId: string;
  productionName: string;
  createdAt: number;
  bytesTotal: number;
  bytesCurrent: number;
  status: BatchStatus;
  files: FileSnapshot[];
  numFiles: number;
}

/** How a batch's status reads on screen. */
export const BATCH_STATUS_LABELS: Record<BatchStatus | 'completing', string> = {
  running: 'Uploading',
  paused: 'Paused',
  failed: 'Failed',
  partial: 'Partially complete',
  completing: 'Finishing',
  complete: 'Complete',
  cancelled: 'Cancelled',
};

/** Whole percent of the batch's bytes sent: 0 while its total is 0 or less, never above 100. */
export function batchPercent(b: Pick<BatchSnapshot, 'bytesCurrent' | 'bytesTotal'>): number {
  return b.bytesTotal <= 0 ? 0 : Math.min(100, Math.round((b.bytesCurrent / b.bytesTotal) * 100));
}

/** A file to upload: one the page holds, or one the core streams from disk. */
export type BatchFileInput =
  | { file: Blob & { type: string }; name: string }
  | { srcPath: string; sizeBytes: number; mimeType?: string; name: string };

export interface CreateBatchInput {
  productionId: string;
  productionName: string;
  uploadName: string;
  uploadPath?: string;
  files: BatchFileInput[];
  onComplete?: () => void;
}

interface FileRecord {
  id: string;
  name: string;
  bytesCurrent: number;
  bytesTotal: number;
  status: FileStatus;
  content?: Blob;
  srcPath?: string;
  mimeType: string;
  attempt?: AbortController;
}

interface BatchRecord {
  id: string;
  name: string;
  type: 'rushes';
  path: string | undefined;
  productionId: string;
  productionName: string;
  createdAt: number;
  bytesTotal: number;
  bytesCurrent: number;
  status: BatchStatus;
  files: Map<string, FileRecord>;
  onComplete?: () => void;
  /** The completion callback records the production's use: it must run once per batch. */
  completed: boolean;
  numFiles: number;
}

const batches = new Map<string, BatchRecord>();
const store = writable<BatchSnapshot[]>([]);

export const uploadBatchesStore: Readable<BatchSnapshot[]> = { subscribe: store.subscribe };

// ---- snapshots ------------------------------------------------------------------------------------

function fileName(batch: BatchRecord, file: FileRecord): string {
  if (!batch.path) return file.name;
  // The upload name already carries the prefix; it is shown once.
  return file.name.startsWith(`${batch.path}/`) ? file.name : `${batch.path}/${file.name}`;
}

function snapshotOf(batch: BatchRecord): BatchSnapshot {
  return {
    id: batch.id,
    name: batch.name,
    type: batch.type,
    path: batch.path,
    productionId: batch.productionId,
    productionName: batch.productionName,
    createdAt: batch.createdAt,
    bytesTotal: batch.bytesTotal,
    bytesCurrent: batch.bytesCurrent,
    status: batch.status,
    files: [...batch.files.values()].map((f) => ({
      id: f.id,
      name: fileName(batch, f),
      bytesTotal: f.bytesTotal,
      bytesCurrent: f.bytesCurrent,
      status: f.status,
    })),
    numFiles: batch.numFiles,
  };
}

let timer: ReturnType<typeof setTimeout> | null = null;

function publishNow(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  store.set([...batches.values()].sort((a, b) => b.createdAt - a.createdAt).map(snapshotOf));
}

function publishSoon(): void {
  if (timer !== null) return;
  timer = setTimeout(publishNow, THROTTLE_MS);
}

function publish(immediate: boolean): void {
  if (immediate) publishNow();
  else publishSoon();
}

// ---- status -------------------------------------------------------------------------------------

function deriveStatus(batch: BatchRecord): void {
  if (batch.status === 'cancelled') return;
  const statuses = [...batch.files.values()].map((f) => f.status);
  const any = (s: FileStatus) => statuses.includes(s);
  let next: BatchStatus;
  if (any('running') || any('completing')) next = 'running';
  else if (any('paused')) next = 'paused';
  else if (any('complete') && any('failed')) next = 'partial';
  else if (any('complete')) next = 'complete';
  else if (any('failed')) next = 'failed';
  else next = 'cancelled';
  batch.status = next;
  if (next === 'complete' && !batch.completed) {
    batch.completed = true;
    try {
      batch.onComplete?.();
    } catch (err) {
      console.warn('[upload] completion callback failed:', err);
    }
  }
}

function recomputeTotals(batch: BatchRecord): void {
  let total = 0;
  let current = 0;
  for (const f of batch.files.values()) {
    if (f.status === 'cancelled') continue;
    total += f.bytesTotal;
    current += f.bytesCurrent;
  }
  batch.bytesTotal = total;
  batch.bytesCurrent = current;
}

function setStatus(batch: BatchRecord, file: FileRecord, status: FileStatus, immediate = true): void {
  if (file.status === 'cancelled' || file.status === 'complete') return;
  file.status = status;
  deriveStatus(batch);
  recomputeTotals(batch);
  publish(immediate);
}

function setBytes(batch: BatchRecord, file: FileRecord, bytes: number): void {
  file.bytesCurrent = bytes;
  recomputeTotals(batch);
  publish(false);
}

// ---- the work queue -----------------------------------------------------------------------------

interface WorkItem {
  signal: AbortSignal;
  run: () => Promise<void>;
  settle: { resolve: () => void; reject: (err: unknown) => void };
  onAbort?: () => void;
}

let inFlight = 0;
const waiting: WorkItem[] = [];


function startItem(item: WorkItem): void {
  inFlight++;
  item.run().then(item.settle.resolve, item.settle.reject).finally(() => {
    inFlight--;
    const next = waiting.shift();
    if (next) {
      next.signal.removeEventListener('abort', next.onAbort!);
      startItem(next);
    }
  });
}

/** Runs `run` when fewer than 50 are in flight; an abort while it waits takes it out. */
function queueWork(signal: AbortSignal, run: () => Promise<void>): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal.aborted) return reject(new Error(abortText(signal)));
    const item: WorkItem = { signal, run, settle: { resolve, reject } };
    if (inFlight < MAX_IN_FLIGHT) return startItem(item);
    item.onAbort = () => {
      const i = waiting.indexOf(item);
      if (i >= 0) waiting.splice(i, 1);
      reject(new Error(abortText(signal)));
    };
    signal.addEventListener('abort', item.onAbort, { once: true });
    waiting.push(item);
  });
}

// ---- batches --------------------------------------------------------------------------------------

function uploadNameOf(input: BatchFileInput, uploadPath: string | undefined): string {
  return uploadPath ? `${uploadPath}/${input.name}` : input.name;
}

export async function createRushesBatch(input: CreateBatchInput): Promise<BatchSnapshot> {
  const locals = input.files.map((f) => {
    const name = uploadNameOf(f, input.uploadPath);
    if ('file' in f) return { name, size: f.file.size, mimeType: f.file.type || OCTET_STREAM, content: f.file };
    return { name, size: f.sizeBytes, mimeType: f.mimeType || OCTET_STREAM, srcPath: f.srcPath };
  });
  const total = locals.reduce((sum, f) => sum + f.size, 0);
  console.log(
    `[upload] createRushesBatch: production=${input.productionId} name="${input.uploadName}" files=${locals.length} total=${total} bytes`,
  );
  console.log(`[upload] → POST /rushesCreateUpload (web-api2) for ${locals.length} file(s)`);
  let reply;
  try {
    reply = await rushesCreateUpload(
      input.productionId,
      input.uploadName,
      locals.map((f) => ({ name: f.name, mimeType: f.mimeType, size: f.size })),
    );
  } catch (err) {
    console.error('[upload] ✗ /rushesCreateUpload failed:', err);
    throw err;
  }
  const { upload } = reply;
  console.log(
    `[upload] ✓ /rushesCreateUpload returned uploadId=${upload.id} with ${upload.files.length} server-allocated file id(s)`,
  );
  const files = new Map<string, FileRecord>();
  for (const server of upload.files) {
    const local = locals.find((f) => f.name === server.name);
    if (!local) continue;
    files.set(server.id, {
      id: server.id,
      name: server.name,
      bytesCurrent: 0,
      bytesTotal: local.size,
      status: 'paused',
      content: local.content,
      srcPath: local.srcPath,
      mimeType: local.mimeType,
    });
  }
  const batch: BatchRecord = {
    id: upload.id,
    name: input.uploadName,
    type: 'rushes',
    path: input.uploadPath,
    productionId: input.productionId,
    productionName: input.productionName,
    createdAt: Date.now(),
    bytesTotal: 0,
    bytesCurrent: 0,
    status: 'paused',
    files,
    onComplete: input.onComplete,
    completed: false,
    numFiles: files.size,
  };
  recomputeTotals(batch);
  batches.set(batch.id, batch);
  publishNow();
  startAllUploads(batch.id);
  return snapshotOf(batch);
}

function find(batchId: string, fileId?: string): { batch?: BatchRecord; file?: FileRecord } {
  const batch = batches.get(batchId);
  return { batch, file: fileId === undefined ? undefined : batch?.files.get(fileId) };
}


export function startUpload(batchId: string, fileId: string, immediate = true): void {
  const { batch, file } = find(batchId, fileId);
  if (!batch || !file || batch.status === 'cancelled') return;
  if (file.status === 'cancelled' || file.status === 'complete' || file.status === 'running') return;
  const attempt = new AbortController();
  file.attempt = attempt;
  const { signal } = attempt;
  if (signal.aborted) {
    console.log(`[upload] ${file.name} ABORTED before queueing`);
    return;
  }
  console.log(`[upload] queued: ${file.name} (${file.bytesTotal} bytes, fileId=${file.id})`);
  setStatus(batch, file, 'running', immediate);
  queueWork(signal, () => sendFile(batch, file, signal))
    .catch((err) => {
      if (file.status === 'complete' || file.status === 'cancelled') return;
      const reason = signal.aborted ? abortText(signal) : errorText(err);
      if (signal.aborted && reason === 'paused') {
        console.log(`[upload] ${file.name} PAUSED via abort`);
        setStatus(batch, file, 'paused');
      } else {
        console.warn(`[upload] ${file.name} FAILED — marking status=failed. reason=${reason}`);
        setStatus(batch, file, 'failed');
      }
    })
    .finally(() => {
      if (file.attempt === attempt) file.attempt = undefined;
    });
}

async function sendFile(batch: BatchRecord, file: FileRecord, signal: AbortSignal): Promise<void> {
  console.log(`[upload] ${file.name} → POST /getRushesPresignedUrl (legacy web-api)`);
  let url: string;
  try {
    url = await getRushesPresignedUrl(batch.productionId, batch.id, file.name);
  } catch (err) {
    console.error(`[upload] ${file.name} ✗ /getRushesPresignedUrl failed:`, err);
    throw err;
  }
  console.log(`[upload] ${file.name} ✓ presigned URL received (length=${url.length})`);
  if (signal.aborted) throw new Error(abortText(signal));

  // Every attempt sends the whole file again, so its progress starts from nothing; a file
  // sent in full before (its registration failed) is not counted twice.
  setBytes(batch, file, 0);
  let counted = 0;
  const add = (loaded: number) => {
    if (loaded <= counted) return;
    counted = loaded;
    setBytes(batch, file, Math.min(counted, file.bytesTotal));
  };
  try {
    if (file.srcPath !== undefined) {
      const cancel = () => void invoke('cancel_export', { jobId: file.id }).catch(() => {});
      signal.addEventListener('abort', cancel, { once: true });
      try {
        await velkoraUploadFile(
          { srcPath: file.srcPath, uploadUrl: url, contentType: file.mimeType || OCTET_STREAM, progressId: file.id },
          (p) => add(p.loaded),
        );
      } finally {
        signal.removeEventListener('abort', cancel);
      }
    } else if (file.content !== undefined) {
      await putWholeFile(url, file.content, file.content.type || OCTET_STREAM, (loaded) => add(loaded), signal);
    } else {
      throw new Error(`Upload file ${file.name} has neither content nor srcPath — batch was created without a body source.`);
    }
  } catch (err) {
    setBytes(batch, file, 0);
    const text = errorText(err);
    if (text === 'cancelled' || signal.aborted) console.log(`[upload] ${file.name} upload cancelled: ${text}`);
    else console.error(`[upload] ${file.name} upload failed:`, text);
    throw err;
  }

  if (file.status !== 'running') {
    console.warn(
      `[upload] ${file.name} status changed mid-flight to "${file.status}" — skipping /rushesCreate. THIS WILL PREVENT THE FILE FROM REGISTERING AS READY FOR TRANSCODE.`,
    );
    return;
  }
  setStatus(batch, file, 'completing');
  console.log(`[upload] ${file.name} → POST /rushesCreate (web-api2)`);
  try {
    await rushesCreate(file.id, batch.productionId, batch.id);
  } catch (err) {
    console.error(`[upload] ${file.name} ✗ /rushesCreate failed:`, err);
    throw err;
  }
  console.log(`[upload] ${file.name} ✓ /rushesCreate accepted`);
  setStatus(batch, file, 'complete');
  console.log(`[upload] ${file.name} ★ DONE (all 3 steps successful)`);
}

export function pauseUpload(batchId: string, fileId: string): void {
  const { file } = find(batchId, fileId);
  file?.attempt?.abort('paused');
}

export function cancelUploadAction(batchId: string, fileId: string): void {
  const { batch, file } = find(batchId, fileId);
  if (!batch || !file) return;
  if (file.status === 'complete' || file.status === 'completing' || file.status === 'cancelled') return;
  file.status = 'cancelled';
  deriveStatus(batch);
  recomputeTotals(batch);
  publishNow();
  cancelUploadFile(file.id, batch.id).catch(() => {});
  file.attempt?.abort('cancelled');
}

export function startAllUploads(batchId: string): void {
  const { batch } = find(batchId);
  if (!batch) return;
  let first = true;
  for (const file of batch.files.values()) {
    startUpload(batch.id, file.id, first);
    first = false;
  }
  publishNow();
}

export function pauseAllUploads(batchId: string): void {
  const { batch } = find(batchId);
  for (const file of batch?.files.values() ?? []) pauseUpload(batchId, file.id);
}

export function cancelAllUploads(batchId: string): void {
  const { batch } = find(batchId);
  if (!batch) return;
  batch.status = 'cancelled';
  for (const file of batch.files.values()) {
    if (file.status === 'complete' || file.status === 'completing') continue;
    file.status = 'cancelled';
    file.attempt?.abort('cancelled');
  }
  recomputeTotals(batch);
  cancelUpload(batch.id).catch(() => {});
  publishNow();
}

// ---- leaving the page -----------------------------------------------------------------------------

/** Whether closing or reloading the page now would lose a batch. */
export function uploadsWouldBeLost(): boolean {
  return [...batches.values()].some((b) => b.status === 'running' || b.status === 'paused');
}

guardLeaving(uploadsWouldBeLost);
