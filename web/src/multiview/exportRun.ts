// The multicam export run: renders the quad, then delivers it (a file, a local bundle with its
// source rushes, Dailies, Flow Capture or both), reporting every step through `exportProgress`.
// One run at a time; a start while one runs is ignored.
//
// Files: renders make their own folders; the page makes only the exports folder under Downloads.
// A temporary quad (for uploads) is removed after success or cancel and kept after a failure, for
// diagnosis; a bundle root is removed on failure, but only when this run made it.

import { get, writable, type Readable } from 'svelte/store';
import {
  copyFileToDest,
  deleteRenderedFile,
  dialog,
  flowCaptureUploadFile,
  fs,
  localFileSize,
  multicamRender,
  multicamRenderLocal,
  paths,
  sliceMp4ToDest,
} from '../core';
import {
  awaitSendConfirmation,
  cancelRunningExport,
  exportProgress,
  failExport,
  finishExport,
  phaseActive,
  phaseComplete,
  phaseProgress,
  setExportJobId,
  setExportTransferBatch,
  startExport,
} from '../jobs/exports';
import { errorText } from '../services/errorText';
import { existingRushKeys } from '../timeline/rushes';
import type { Clip, Track } from '../timeline/types';
import { formatBytes } from '../uploads/platform';
import { createRushesBatch, uploadBatchesStore, batchPercent, type BatchFileInput } from '../uploads/rushes';
import {
  BUNDLE_NEEDS_FOLDER,
  EXPORTS_FOLDER,
  FLOW_CAPTURE_MISSING,
  NO_PROGRESS,
  TEMP_FOLDER,
  ZERO_DURATION,
  batchDetail,
  buildPanes,
  bundleDoneText,
  bundlePlan,
  bundleProgressText,
  bundleRootName,
  countText,
  dailiesDay,
  dailiesRefusal,
  exportFileName,
  firstTrackFps,
  flowCaptureSteps,
  localRenderRequest,
  lutForRender,
  megabytes,
  mimeTypeOf,
  quadCameraName,
  quadUpload,
  readEncoderMessage,
  readLocalLine,
  remoteRenderRequest,
  renderPhaseUpdate,
  rushUploadPlan,
  rushesUploadName,
  scenePart,
  shootPart,
  skippingText,
  type BundleItem,
  type ExportRequest,
  type PanePlan,
  type PhaseStep,
  type RenderProgress,
  type UploadFile,
} from './exportPlan';
import { loadFlowCaptureSettings } from './flowCapture';
import type { LocalShoot } from './localShoot';
import { findPreset } from './luts';
import { sceneShootDates, type Scene } from './scenes';
import type { Corner } from './sessions';
import { listWatermarkPresets, markWatermarkUsed } from './watermarkPresets';

/** What the workspace knows that the run needs besides the panel's request. */
export interface ExportContext {
  productionId: string;
  productionName: string;
  /** The loaded shoot's id (a local shoot's folder name); null when none. */
  shootId: string | null;
  /** The workspace's tracks, in pane order. */
  tracks: Track[];
  /** Set in local mode. */
  localShoot: LocalShoot | null;
  /** The chosen scene; null for all clips. */
  scene: Pick<Scene, 'id' | 'name'> | null;
  /** The day's scenes, whose Dailies dates keep overlapping scenes apart. */
  scenes: readonly Scene[];
  cameraCorner: Corner;
  tcCorner: Corner;
}

/** What the run reaches outside the page, for a test to stand in for. */
export interface ExportRunHost {
  /** A validation failure before the progress starts. */
  alert(text: string): void;
  now(): Date;
  newJobId(): string;
}

const defaultHost: ExportRunHost = {
  alert: (text) => window.alert(text),
  now: () => new Date(),
  newJobId: () => crypto.randomUUID(),
};

const busy = writable(false);
/** True while a run is under way. */
export const exportRunning: Readable<boolean> = { subscribe: busy.subscribe };
let running = false;

/** Runs the export unless one is running; resolves when it has ended, whatever the outcome. */
export async function runMulticamExport(request: ExportRequest, ctx: ExportContext, host: ExportRunHost = defaultHost): Promise<void> {
  if (running) return;
  running = true;
  busy.set(true);
  try {
    await run(request, ctx, host);
  } finally {
    running = false;
    busy.set(false);
  }
}

function applySteps(steps: readonly PhaseStep[]): void {
  for (const s of steps) {
    if (s.op === 'active') phaseActive(s.key, s.detail ?? null);
    else if (s.op === 'progress') phaseProgress(s.key, s.percent, s.detail);
    else phaseComplete(s.key, s.detail ?? null);
  }
}

async function run(request: ExportRequest, ctx: ExportContext, host: ExportRunHost): Promise<void> {
  const { destination } = request;
  const durationMs = request.outTcMs - request.inTcMs;
  if (!(durationMs > 0)) return host.alert(ZERO_DURATION);
  let panes;
  try {
    panes = buildPanes(ctx.tracks, request.selectedRolls, request.inTcMs, request.outTcMs);
  } catch (err) {
    return host.alert(errorText(err));
  }
  const toDailies = destination === 'dailies' || destination === 'both';
  // Refused before rendering: a quad that could never be uploaded is not worth its render.
  const dayRefused = toDailies ? dailiesRefusal(ctx.shootId) : null;
  if (dayRefused) return host.alert(dayRefused);
  if (destination === 'local_bundle' && !ctx.localShoot?.folderPath) return host.alert(BUNDLE_NEEDS_FOLDER);

  const now = host.now();
  const shoot = shootPart(ctx.shootId);
  const named = ctx.scene ? { name: ctx.scene.name, inTcMs: request.inTcMs } : null;
  const fileName = exportFileName(ctx.productionName, ctx.shootId, named, destination);
  const quad = quadCameraName(ctx.tracks.map((t) => t.cameraRoll), now.getTime());

  let outputPath: string;
  let root = '';
  /** The bundle root when this run made it. */
  let bundleRoot: string | null = null;
  let tempPath: string | null = null;
  if (destination === 'local' || destination === 'local_bundle') {
    const exportsFolder = await paths.join(await paths.downloadDir(), EXPORTS_FOLDER);
    await fs.mkdir(exportsFolder, { recursive: true });
    if (destination === 'local') {
      const chosen = await dialog.save({
        defaultPath: await paths.join(exportsFolder, fileName),
        filters: [{ name: 'QuickTime', extensions: ['mov'] }],
      });
      if (!chosen) return;
      outputPath = chosen;
    } else {
      root = await paths.join(exportsFolder, bundleRootName(shoot, now));
      // A folder of that name from an earlier run in the same second is not this run's to remove.
      if (!(await fs.exists(root))) bundleRoot = root;
      outputPath = await paths.join(root, shoot, quad, fileName);
    }
  } else {
    outputPath = tempPath = await paths.join(await paths.appDataDir(), TEMP_FOLDER, fileName);
  }

  const sourceFps = firstTrackFps(ctx.tracks);
  const jobId = host.newJobId();
  startExport(destination, fileName, outputPath, jobId, {
    sceneName: scenePart(named),
    sceneDurationMs: Math.max(0, durationMs),
    sceneFps: sourceFps,
  });
  phaseActive('render', 'Encoding 0%');
  if (request.watermarkText) {
    const preset = listWatermarkPresets().find((p) => p.text === request.watermarkText);
    if (preset) markWatermarkUsed(preset.id);
  }

  try {
    await render(request, ctx, panes, outputPath, jobId, sourceFps);
    const pathOf = (clip: Clip) => ctx.localShoot?.pathByAssetId[clip.assetId] ?? null;

    let day = '';
    if (toDailies) {
      day = dailiesDay(shoot, ctx.scene?.id ?? null, sceneShootDates(ctx.scenes, shoot));
      const q = quadUpload(day, quad, shoot, fileName, outputPath, host.now());
      await uploadToDailies(ctx, q.label, q.uploadName, [q.file]);
    }
    if (destination === 'flow_capture' || destination === 'both') await sendToFlowCapture(outputPath, fileName, host);
    if (toDailies && ctx.localShoot) {
      phaseActive('upload', "Checking what's already on Dailies…");
      const existing = await existingRushKeys(ctx.productionId, day).catch(() => new Map<string, Set<string>>());
      const plan = rushUploadPlan(ctx.tracks, request.selectedRolls, request.inTcMs, request.outTcMs, existing, day, pathOf);
      if (plan.skipped > 0) phaseActive('upload', skippingText(plan.skipped));
      if (plan.files.length > 0) {
        await uploadToDailies(ctx, 'Rushes to Dailies', rushesUploadName(day, shoot, host.now()), plan.files);
      }
      phaseComplete('upload');
    }
    if (destination === 'local_bundle' && ctx.localShoot) {
      await copyBundle(bundlePlan(ctx.tracks, request.selectedRolls, request.inTcMs, request.outTcMs, shoot, pathOf), root);
    }
    if (destination === 'local') phaseComplete('save_local');
    if (destination === 'dailies') phaseComplete('done');
    if (tempPath) await removeTemp(tempPath);
    finishExport();
  } catch (err) {
    const text = errorText(err);
    if (bundleRoot) {
      await fs.remove(bundleRoot, { recursive: true }).catch((e: unknown) => {
        console.warn(`[local-bundle] cleanup of ${bundleRoot} failed: ${errorText(e)}`);
      });
    }
    // Declining the send has already ended the export; it is not ended twice.
    const stillRunning = get(exportProgress)?.status === 'running';
    if (text.includes('cancelled')) {
      if (tempPath) await removeTemp(tempPath);
      if (stillRunning) cancelRunningExport();
    } else {
      console.error(`[dailies-export] failed: ${text}${tempPath ? ` (the rendered quad is kept at ${tempPath})` : ''}`);
      if (stillRunning) failExport(text);
    }
  }
}

async function removeTemp(path: string): Promise<void> {
  try {
    await deleteRenderedFile(path);
  } catch (err) {
    console.warn(`[dailies-export] temp cleanup failed (${path}): ${errorText(err)}`);
  }
}

async function render(
  request: ExportRequest,
  ctx: ExportContext,
  panes: readonly PanePlan[],
  outputPath: string,
  jobId: string,
  sourceFps: number | null,
): Promise<void> {
  const setting = { outputPath, cameraCorner: ctx.cameraCorner, tcCorner: ctx.tcCorner, sourceFps };
  let progress: RenderProgress = NO_PROGRESS;
  const show = (next: RenderProgress) => {
    progress = next;
    const { percent, detail } = renderPhaseUpdate(progress);
    phaseProgress('render', percent, detail);
  };
  const rendered = (detail: string | null) => {
    phaseComplete('render', detail);
    if (request.destination !== 'flow_capture') phaseActive('save_local', 'Writing to disk');
  };
  if (ctx.localShoot) {
    const local = { tracks: ctx.localShoot.tracks, pathByAssetId: ctx.localShoot.pathByAssetId };
    await multicamRenderLocal(localRenderRequest(request, panes, setting, local, jobId), (line) => {
      const read = readLocalLine(progress, String(line));
      if (read.kind === 'complete') rendered(null);
      else if (read.kind === 'progress') show(read.progress);
    });
    return;
  }
  const lut = request.burnInLutId ? lutForRender(findPreset(ctx.productionId, request.burnInLutId)) : null;
  await multicamRender(remoteRenderRequest(request, panes, setting, lut), (event) => {
    if (event.step === 'starting' && event.expectedOutputSec > 0) progress = { ...progress, expectedSec: event.expectedOutputSec };
    else if (event.step === 'encoding') show(readEncoderMessage(progress, event.message));
    else if (event.step === 'complete') rendered(megabytes(event.bytes));
  });
}

async function sendToFlowCapture(filePath: string, assetName: string, host: ExportRunHost): Promise<void> {
  await awaitSendConfirmation();
  const jobId = host.newJobId();
  setExportJobId(jobId);
  const settings = await loadFlowCaptureSettings();
  if (!settings) throw new Error(FLOW_CAPTURE_MISSING);
  const { baseUrl, apiId, apiKey, projectId } = settings;
  await flowCaptureUploadFile({ baseUrl, apiId, apiKey, filePath, assetName, projectId, jobId }, (event) =>
    applySteps(flowCaptureSteps(event)),
  );
}

/** One Dailies upload of `files`, followed until its batch ends. */
async function uploadToDailies(ctx: ExportContext, label: string, uploadName: string, files: UploadFile[]): Promise<void> {
  phaseActive('upload', `${label}: opening session…`);
  const inputs: BatchFileInput[] = [];
  for (const f of files) {
    inputs.push({ srcPath: f.srcPath, sizeBytes: await localFileSize(f.srcPath), mimeType: mimeTypeOf(f.srcPath), name: f.name });
  }
  const batch = await createRushesBatch({
    uploadName,
    productionId: ctx.productionId,
    productionName: ctx.productionName,
    files: inputs,
  });
  setExportTransferBatch(batch.id);
  await new Promise<void>((resolve, reject) => {
    let stop: (() => void) | null = null;
    let ended = false;
    const end = (failure: string | null) => {
      ended = true;
      stop?.();
      if (failure === null) resolve();
      else reject(new Error(failure));
    };
    stop = uploadBatchesStore.subscribe((list) => {
      const b = list.find((x) => x.id === batch.id);
      if (!b || ended) return;
      if (b.status === 'complete') {
        phaseProgress('upload', 100, `${label}: ${formatBytes(b.bytesTotal)} uploaded`);
        end(null);
      } else if (b.status === 'failed' || b.status === 'partial') {
        end(`${label} failed (${countText(b.files.filter((f) => f.status === 'failed').length, 'file')})`);
      } else if (b.status === 'cancelled') {
        end(`cancelled: ${label.toLowerCase()} cancelled`);
      } else {
        phaseProgress('upload', batchPercent(b), batchDetail(label, b.bytesCurrent, b.bytesTotal, b.numFiles));
      }
    });
    if (ended) stop();
  });
}

async function copyBundle(items: readonly BundleItem[], root: string): Promise<void> {
  phaseActive('upload', 'Copying source rushes to bundle…');
  let done = 0;
  let copied = 0;
  let bytes = 0;
  for (const item of items) {
    try {
      bytes +=
        item.kind === 'copy'
          ? await copyFileToDest(item.src, root, item.relName)
          : await sliceMp4ToDest({
              src: item.src,
              destDir: root,
              relName: item.relName,
              sliceStartSec: item.sliceStartSec,
              sliceDurationSec: item.sliceDurationSec,
              outTimecode: item.outTimecode,
            });
      copied++;
    } catch (err) {
      console.warn(`[local-bundle] copy failed for ${item.src}: ${errorText(err)}`);
    }
    done++;
    phaseProgress('upload', (done / Math.max(1, items.length)) * 100, bundleProgressText(done, items.length, bytes));
  }
  phaseComplete('upload', bundleDoneText(copied, bytes));
  phaseComplete('done', `Bundle written to ${root}`);
  console.log(`[local-bundle] wrote ${copied} source MP4s + 1 quad to ${root}`);
}
