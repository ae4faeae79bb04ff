// Local media into the broker's media graph: masters into the tenant's "Desktop Uploads"
// package, variants and locally transcoded candidates onto existing assets, and the upload
// queue that does both and then follows the broker's sagas until the proxy exists.
//
// Masters of a queued job stream from disk through the core: camera files are many gigabytes,
// far more than the web view may hold in memory.

import { derived, writable, type Readable } from 'svelte/store';
import {
  completeVariantUpload,
  exportDeliverable,
  getSaga,
  prepareVariantUpload,
  produceProxyFromVariant,
} from '../broker/graph';
import { brokerClient, type BrokerClient } from '../broker/client';
import { currentQrv2Session } from '../broker/session';
import { packageScope, tenantScope, type CompletedUpload, type Saga } from '../broker/wire';
import {
  invoke,
  localFileSize as coreLocalFileSize,
  s3PutParts,
  transcodeLocalFile,
  velkoraUploadFile,
  type TranscodeLocalRequest,
  type TranscodeLocalResult,
} from '../core';
import { formatBytes, OCTET_STREAM } from './platform';
import { errorText } from '../services/errorText';
import { lastSegment } from '../services/paths';
import { readStored, writeStored } from '../services/storage';

// ---- MIME types and names -------------------------------------------------------------------------

const MIME_BY_EXTENSION: Record<string, string> = {
  mp4: 'video/mp4',
  mov: 'video/quicktime',
  mxf: 'application/mxf',
  mkv: 'video/x-matroska',
  webm: 'video/webm',
  m4v: 'video/mp4',
  wav: 'audio/wav',
  mp3: 'audio/mpeg',
  aac: 'audio/aac',
  flac: 'audio/flac',
  jpg: 'image/jpeg',
  jpeg: 'image/jpeg',
  png: 'image/png',
  tiff: 'image/tiff',
  pdf: 'application/pdf',
};

/** The MIME type of a file name's extension (after its last "."). */
export function mimeTypeFor(name: string): string {
  const dot = name.lastIndexOf('.');
  if (dot < 0) return OCTET_STREAM;
  return MIME_BY_EXTENSION[name.slice(dot + 1).toLowerCase()] ?? OCTET_STREAM;
}

// ---- proxy modes and the local preset -------------------------------------------------------------

export type ProxyMode = 'none' | 'ec2' | 'lambda' | 'local';

export const PROXY_MODES: { mode: ProxyMode; label: string; description: string }[] = [
  {
    mode: 'none',
    label: 'None',
    description: "Register the master only. No proxy — won't play in-browser until one is made later.",
  },
  {
    mode: 'ec2',
    label: 'EC2 (auto)',
    description: 'The broker builds the full proxy ladder server-side. No local encode. The default.',
  },
  {
    mode: 'lambda',
    label: 'Lambda',
    description: 'Export an H.264 720p deliverable via the Lambda transcoder, then assemble the proxy from it.',
  },
  {
    mode: 'local',
    label: 'Local',
    description: 'Encode an H.264 720p proxy here (libx264), upload it, then assemble the proxy from it.',
  },
];

const PROBE_ONLY_RECIPE = 'register_probe_only';

/** A transcode of the queue: the core's request without its paths, and how the page names it. */
export type TranscodePreset = Omit<TranscodeLocalRequest, 'inputPath' | 'outputPath'> & {
  label: string;
  container: string;
};

// The core maps the VideoToolbox encoder to libx264 on this platform.
export const LOCAL_PROXY_PRESET: TranscodePreset = {
  id: 'local-proxy',
  label: 'Local proxy · H.264 720p',
  videoEncoder: 'h264_videotoolbox',
  container: 'mp4',
  scaleHeight: 720,
  bitrateKbps: 4000,
  pixFmt: 'yuv420p',
  forceRec709: true,
  audioMode: 'aac',
  audioBitrateKbps: 192,
};

const LAMBDA_FORMAT = 'h264_720p';
const SAGA_POLLS = 600;
const SAGA_POLL_MS = 1000;

// ---- building blocks ------------------------------------------------------------------------------

/** A file the page holds, or one the core streams from disk. */
export type UploadFile = File | LocalUploadFile;

export interface LocalUploadFile {
  path: string;
  name: string;
  size: number;
  type: string;
  relativePath?: string | null;
}

function isLocal(file: UploadFile): file is LocalUploadFile {
  return typeof (file as LocalUploadFile).path === 'string' && !(typeof Blob !== 'undefined' && file instanceof Blob);
}

export interface UploadToPackageOptions {
  tenant_id: string;
  package_id: string;
  placement?: string | null;
  source_name?: string | null;
  batch?: string | null;
  recipe?: string | null;
  mime?: string | null;
  /** Whole percentages sent. */
  onProgress?: (pct: number) => void;
  /** The core job a local file's upload runs under (cancellable by it). */
  progressId?: string;
}

let uploadCounter = 0;

/** Prepare, PUT with progress, complete: the broker's completion record. */
export async function uploadToPackage(
  client: BrokerClient,
  file: UploadFile,
  options: UploadToPackageOptions,
): Promise<CompletedUpload> {
  const scope = packageScope(options.tenant_id, options.package_id);
  const relative = isLocal(file) ? file.relativePath : (file as File).webkitRelativePath;
  const prepared = await client.dispatch('PrepareUpload', scope, {
    tenant_id: options.tenant_id,
    filename: file.name,
    src_path: relative ? relative : null,
    size: file.size,
    mime: options.mime || file.type || OCTET_STREAM,
    package_id: options.package_id,
    placement: options.placement ?? null,
    source_name: options.source_name ?? null,
    batch: options.batch ?? null,
    recipe: options.recipe ?? null,
  });
  const authorization = `Bearer ${prepared.upload_token}`;
  const report = (loaded: number, total: number) => {
    if (total > 0) options.onProgress?.(Math.round((loaded / total) * 100));
  };
  if (isLocal(file)) {
    await velkoraUploadFile(
      {
        srcPath: file.path,
        uploadUrl: prepared.put_url,
        contentType: options.mime || file.type || OCTET_STREAM,
        progressId: options.progressId ?? `master_${Date.now()}_${++uploadCounter}`,
        authorization,
      },
      (p) => report(p.loaded, p.total),
    );
  } else {
    await putMaster(prepared.put_url, file, authorization, report);
  }
  options.onProgress?.(100);
  return client.dispatch('CompleteUpload', scope, { upload_ticket: prepared.upload_ticket });
}

function putMaster(url: string, file: File, authorization: string, report: (l: number, t: number) => void) {
  return new Promise<void>((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('PUT', url);
    xhr.setRequestHeader('Authorization', authorization);
    if (file.type) xhr.setRequestHeader('Content-Type', file.type);
    xhr.upload.onprogress = (e) => e.lengthComputable && report(e.loaded, e.total);
    xhr.onload = () =>
      xhr.status >= 200 && xhr.status < 300 ? resolve() : reject(new Error(`upload PUT ${xhr.status}: ${xhr.responseText}`));
    xhr.onerror = () => reject(new Error('network error during upload'));
    xhr.send(file);
  });
}

function storedPackageKey(tenantId: string): string {
  return `velkora.qrv2.desktopUploadsPackage:${tenantId}`;
}

/** The tenant's "Desktop Uploads" package: the stored one while it exists, else a new one. */
export async function desktopUploadsPackage(client: BrokerClient, tenantId: string): Promise<string> {
  const key = storedPackageKey(tenantId);
  const stored = readStored(key);
  if (stored) {
    const exists = await client
      .query('Neighbours', tenantScope(tenantId), { node_id: stored, edges: [], directions: ['out'] })
      .then((r) => !!r.focus, () => false);
    if (exists) return stored;
  }
  const { package_id } = await client.dispatch('CreatePackage', tenantScope(tenantId), {
    tenant_id: tenantId,
    name: 'Desktop Uploads',
  });
  writeStored(key, package_id);
  return package_id;
}

const MAX_IN_MEMORY = 64 * 1024 * 1024;

/** A local file read whole into a file object; refused above 64 MiB. */
export async function readLocalFile(path: string): Promise<File> {
  const name = lastSegment(path) || 'upload.bin';
  const size = await localFileSize(path);
  if (size > MAX_IN_MEMORY) throw new Error(`${name} is too large to read into memory (${formatBytes(size)})`);
  const bytes = await invoke('plugin:fs|read_file', { path });
  return new File([bytes as BlobPart], name, { type: mimeTypeFor(name) });
}

export function localFileSize(path: string): Promise<number> {
  return coreLocalFileSize(path);
}

function dirOf(path: string): string {
  const slash = path.lastIndexOf('/');
  return slash < 0 ? '.' : path.slice(0, slash);
}

function stemOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot <= 0 ? name : name.slice(0, dot);
}

export function transcodeOutputPath(preset: TranscodePreset, inputPath: string): string {
  return `${dirOf(inputPath)}/${stemOf(lastSegment(inputPath))}__${preset.id}.${preset.container}`;
}

export function transcodeRequestFor(
  preset: TranscodePreset,
  inputPath: string,
  outputPath: string,
): TranscodeLocalRequest {
  const r: TranscodeLocalRequest = { id: preset.id, inputPath, outputPath, videoEncoder: preset.videoEncoder };
  if (preset.scaleHeight !== undefined) r.scaleHeight = preset.scaleHeight;
  if (preset.gop !== undefined) r.gop = preset.gop;
  if (preset.bitrateKbps !== undefined) r.bitrateKbps = preset.bitrateKbps;
  else if (preset.qualityVt !== undefined) r.qualityVt = preset.qualityVt;
  if (preset.profile !== undefined) r.profile = preset.profile;
  if (preset.tag !== undefined) r.tag = preset.tag;
  if (preset.pixFmt !== undefined) r.pixFmt = preset.pixFmt;
  if (preset.forceRec709) r.forceRec709 = true;
  if (preset.audioMode !== undefined) r.audioMode = preset.audioMode;
  if (preset.audioBitrateKbps !== undefined) r.audioBitrateKbps = preset.audioBitrateKbps;
  if (preset.extraArgs && preset.extraArgs.length > 0) r.extraArgs = [...preset.extraArgs];
  return r;
}

/** Reads one progress line of a transcode: the expected total, or a percentage (capped at 99). */
export function transcodeProgressReader(onPct: (pct: number) => void): (line: string) => void {
  let total = 0;
  return (line) => {
    const eq = line.indexOf('=');
    if (eq < 0) return;
    const key = line.slice(0, eq);
    const value = Number(line.slice(eq + 1));
    if (key === 'expected_output_us') total = Number.isFinite(value) ? value : 0;
    else if (key === 'out_time_us' && total > 0) {
      const pct = Math.min(99, (value / total) * 100);
      if (Number.isFinite(pct)) onPct(pct);
    }
  };
}

/**
 * Transcodes with the core. `runId` names this run's core job and its events; without it the
 * preset's id does, so two runs of one preset at once need their own.
 */
export async function transcodeLocal(
  preset: TranscodePreset,
  inputPath: string,
  onPct?: (pct: number) => void,
  runId: string = preset.id,
): Promise<TranscodeLocalResult> {
  const request = { ...transcodeRequestFor(preset, inputPath, transcodeOutputPath(preset, inputPath)), id: runId };
  const read = onPct ? transcodeProgressReader(onPct) : undefined;
  const result = await transcodeLocalFile(request, read ? (e) => read(e.line) : undefined);
  onPct?.(100);
  return result;
}

export type VariantPhase = 'encoding' | 'uploading' | 'registering' | 'done';
export type VariantProgress = (phase: VariantPhase, pct: number) => void;

export interface UploadedVariant {
  variantKind: string;
  contentType: string;
  sizeBytes: number;
}

export async function uploadVariantFile(
  client: BrokerClient,
  tenantId: string,
  assetId: string,
  variantKind: string,
  path: string,
  contentType: string,
  ext: string | null,
  sizeBytes: number,
  progressId: string,
  onProgress?: VariantProgress,
): Promise<UploadedVariant> {
  const prepared = await prepareVariantUpload(client, tenantId, assetId, variantKind, sizeBytes, contentType, ext);
  let parts: { part_number: number; etag: string }[] = [];
  if (prepared.mode === 'single' && prepared.single_url) {
    await velkoraUploadFile({ srcPath: path, uploadUrl: prepared.single_url, contentType, progressId });
    onProgress?.('uploading', 100);
  } else {
    const answered = await s3PutParts(
      {
        srcPath: path,
        partSize: prepared.part_size ?? 0,
        parts: (prepared.parts ?? []).map((p) => ({ partNumber: p.part_number, url: p.url })),
        progressId,
      },
      onProgress ? (e) => onProgress('uploading', e.pct) : undefined,
    );
    parts = answered.map((p) => ({ part_number: p.partNumber, etag: p.etag }));
  }
  onProgress?.('registering', 100);
  await completeVariantUpload(client, tenantId, prepared.upload_ticket, parts);
  onProgress?.('done', 100);
  return { variantKind, contentType, sizeBytes };
}

export async function transcodeAndUploadCandidate(
  client: BrokerClient,
  tenantId: string,
  assetId: string,
  preset: TranscodePreset,
  inputPath: string,
  onProgress?: VariantProgress,
  runId: string = preset.id,
): Promise<UploadedVariant> {
  return holdingPath(transcodeOutputPath(preset, inputPath), async () => {
    const result = await transcodeLocal(preset, inputPath, onProgress ? (pct) => onProgress('encoding', pct) : undefined, runId);
    return uploadVariantFile(
      client,
      tenantId,
      assetId,
      `variant-cand-${preset.id}`,
      result.outputPath,
      result.contentType,
      preset.container,
      result.sizeBytes,
      runId,
      onProgress,
    );
  });
}

/** The last run that writes or reads each output path, so that the next one waits for it. */
const pathHolders = new Map<string, Promise<unknown>>();

/**
 * Runs `work` once every earlier run on `path` has settled. The output path is named after the
 * input's stem only, so two inputs of one stem (or one file queued twice) share it: each run
 * keeps it from its transcode until its upload has read it back.
 */
async function holdingPath<T>(path: string, work: () => Promise<T>): Promise<T> {
  const before = pathHolders.get(path);
  const run = (before ?? Promise.resolve()).catch(() => {}).then(work);
  pathHolders.set(path, run);
  try {
    return await run;
  } finally {
    if (pathHolders.get(path) === run) pathHolders.delete(path);
  }
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function sagaFailure(status: string, saga: Saga): string {
  const failed = (saga.steps ?? []).filter(
    (s) => String(s.status ?? '').toLowerCase().includes('fail') || (s.error !== undefined && s.error !== null && s.error !== ''),
  );
  if (failed.length === 0) return status;
  return `${status} — ${failed.map((s) => `${s.name}: ${s.error || s.status}`).join('; ')}`;
}

/**
 * Polls a saga (at once, then every second) until it ends. A failed saga fails with its status
 * and failed steps; one still running after 600 polls fails too, so that nothing goes on to use
 * what it never made.
 */
export async function waitForSaga(
  client: BrokerClient,
  tenantId: string,
  sagaId: string,
  onProgress?: (phase: string, pct: number | null) => void,
): Promise<void> {
  for (let poll = 0; poll < SAGA_POLLS; poll++) {
    if (poll > 0) await sleep(SAGA_POLL_MS);
    // A disposed client never answers again: the wait ends with the client's own failure
    // (a call made on it now fails with "client disposed"), not with the saga's.
    const saga = await getSaga(client, tenantId, sagaId).catch(() =>
      client.disposed ? getSaga(client, tenantId, sagaId) : null,
    );
    if (!saga) continue;
    if (saga.progress) {
      const pct = typeof saga.progress.percent === 'number' ? saga.progress.percent : null;
      onProgress?.(saga.progress.phase ?? '', pct);
    }
    const status = String(saga.status ?? '').toLowerCase();
    if (status === '' || status === 'running' || status === 'pending') continue;
    if (status.includes('fail') || status.includes('error')) throw new Error(sagaFailure(status, saga));
    return;
  }
  throw new Error(`saga ${sagaId} did not finish within 10 minutes`);
}

// ---- the queue ------------------------------------------------------------------------------------

export type UploadJobStatus =
  | 'queued'
  | 'reading'
  | 'uploading'
  | 'ingesting'
  | 'proxying'
  | 'succeeded'
  | 'failed'
  | 'cancelled';

export interface UploadJob {
  id: string;
  path: string;
  filename: string;
  sizeBytes: number;
  proxyMode: ProxyMode;
  status: UploadJobStatus;
  progress: number | null;
  queuedAtMs: number;
  error?: string;
  assetId?: string;
  sagaId?: string;
  proxyPhase?: string;
  proxyPct?: number | null;
}

const jobs = writable<Map<string, UploadJob>>(new Map());
let jobCounter = 0;

const ACTIVE: UploadJobStatus[] = ['queued', 'reading', 'uploading', 'ingesting', 'proxying'];
const FINISHED: UploadJobStatus[] = ['succeeded', 'failed', 'cancelled'];

/** Every job, newest first. */
export const qrv2Uploads: Readable<UploadJob[]> = derived(jobs, (map) =>
  [...map.values()].sort((a, b) => b.queuedAtMs - a.queuedAtMs),
);

export const qrv2UploadsActive: Readable<UploadJob[]> = derived(qrv2Uploads, (all) =>
  all.filter((j) => ACTIVE.includes(j.status)),
);

function update(id: string, change: Partial<UploadJob>): void {
  jobs.update((map) => {
    const job = map.get(id);
    if (!job) return map;
    const next = new Map(map);
    next.set(id, { ...job, ...change });
    return next;
  });
}

/** Queues a local file and starts it at once; the job's id. */
export async function enqueueUpload(path: string, proxyMode: ProxyMode = 'ec2'): Promise<string> {
  const id = `up_${Date.now()}_${++jobCounter}`;
  const sizeBytes = await localFileSize(path).catch(() => 0);
  const job: UploadJob = {
    id,
    path,
    filename: lastSegment(path) || 'upload',
    sizeBytes,
    proxyMode,
    status: 'queued',
    progress: null,
    queuedAtMs: Date.now(),
  };
  jobs.update((map) => new Map(map).set(id, job));
  void runJob(job);
  return id;
}

export function removeUpload(id: string): void {
  jobs.update((map) => {
    if (!map.has(id)) return map;
    const next = new Map(map);
    next.delete(id);
    return next;
  });
}

export function clearFinishedUploads(): void {
  jobs.update((map) => new Map([...map].filter(([, job]) => !FINISHED.includes(job.status))));
}


async function runJob(job: UploadJob): Promise<void> {
  try {
    const session = currentQrv2Session();
    if (!session?.token || !session.tenantId) throw new Error('Not signed in to QRV 2.0.');
    const tenantId = session.tenantId;
    const client = brokerClient(session.token);

    update(job.id, { status: 'reading' });
    const size = await localFileSize(job.path);
    const file: LocalUploadFile = { path: job.path, name: job.filename, size, type: mimeTypeFor(job.filename) };

    let packageId: string;
    try {
      packageId = await desktopUploadsPackage(client, tenantId);
    } catch (err) {
      throw new Error(`package: ${errorText(err)}`);
    }

    update(job.id, { status: 'uploading', progress: 0, sizeBytes: size });
    const done = await uploadToPackage(client, file, {
      tenant_id: tenantId,
      package_id: packageId,
      recipe: job.proxyMode === 'ec2' ? null : PROBE_ONLY_RECIPE,
      mime: file.type,
      progressId: job.id,
      onProgress: (pct) => update(job.id, { progress: pct }),
    });

    update(job.id, { status: 'ingesting', progress: 100, assetId: done.asset_id, sagaId: done.saga_id });
    if (job.proxyMode === 'none' || job.proxyMode === 'ec2') {
      update(job.id, { status: 'succeeded' });
      return;
    }
    update(job.id, { status: 'proxying', proxyPct: null });
    if (job.proxyMode === 'lambda') await lambdaPipeline(client, tenantId, job.id, done);
    else await localPipeline(client, tenantId, job, done);
    update(job.id, { status: 'succeeded', proxyPhase: undefined, proxyPct: null });
  } catch (err) {
    update(job.id, { status: 'failed', error: errorText(err) });
  }
}

function phaseReporter(jobId: string, phase: string) {
  update(jobId, { proxyPhase: phase });
  return (_: string, pct: number | null) => update(jobId, { proxyPhase: phase, proxyPct: pct });
}

async function lambdaPipeline(client: BrokerClient, tenantId: string, jobId: string, done: CompletedUpload) {
  await waitForSaga(client, tenantId, done.saga_id, phaseReporter(jobId, 'registering master'));
  const exportPhase = phaseReporter(jobId, 'exporting H.264 720p');
  const exportSaga = await exportDeliverable(client, tenantId, done.asset_id, LAMBDA_FORMAT);
  await waitForSaga(client, tenantId, exportSaga, exportPhase);
  await assembleProxy(client, tenantId, jobId, done.asset_id, `export-${LAMBDA_FORMAT}`);
}

async function localPipeline(client: BrokerClient, tenantId: string, job: UploadJob, done: CompletedUpload) {
  await waitForSaga(client, tenantId, done.saga_id, phaseReporter(job.id, 'registering master'));
  update(job.id, { proxyPhase: 'encoding local proxy', proxyPct: 0 });
  await transcodeAndUploadCandidate(
    client,
    tenantId,
    done.asset_id,
    LOCAL_PROXY_PRESET,
    job.path,
    (phase, pct) => update(job.id, { proxyPhase: `${phase} local proxy`, proxyPct: pct }),
    `${LOCAL_PROXY_PRESET.id}_${job.id}`,
  );
  await assembleProxy(client, tenantId, job.id, done.asset_id, `variant-cand-${LOCAL_PROXY_PRESET.id}`);
}

async function assembleProxy(client: BrokerClient, tenantId: string, jobId: string, assetId: string, source: string) {
  const report = phaseReporter(jobId, 'assembling velkora-proxy');
  const saga = await produceProxyFromVariant(client, tenantId, assetId, source);
  await waitForSaga(client, tenantId, saga, report);
}
