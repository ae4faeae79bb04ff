// The export on show (`exportProgress`), its confirmation gate before sending, and the history
// of finished exports (`exportHistory`, kept in local storage).

import { get, writable, type Readable } from 'svelte/store';
import { readStoredJson, removeStored, writeStored } from '../services/storage';
import { settings } from '../settings';
import type {
  ExportDestination,
  ExportHistoryEntry,
  ExportPhase,
  ExportRecord,
  ExportStatus,
  SceneOptions,
} from './types';

export const EXPORT_HISTORY_KEY = 'velkora.exportHistory.v1';
export const EXPORT_HISTORY_LIMIT = 20;
/** How a waiting send confirmation fails when the export ends, or is replaced, first. */
export const SEND_NOT_CONFIRMED = 'cancelled: send not confirmed';
/** The one wording of the button that shows a file in the file manager. */
export const REVEAL_IN_FINDER = 'Reveal in Finder';

type PhaseList = [key: string, label: string][];

function phaseList(destination: ExportDestination): PhaseList {
  const render: [string, string] = ['render', 'Rendering composite'];
  switch (destination) {
    case 'local':
      return [render, ['save_local', 'Saving to disk']];
    case 'local_bundle':
      return [render, ['upload', 'Copying source rushes'], ['done', 'Bundle complete']];
    case 'dailies':
      return [render, ['upload', `Uploading to ${settings.dailiesServiceName}`], ['done', 'Done']];
    case 'flow_capture':
    case 'both':
      return [
        render,
        ['authenticate', 'Authenticating with Flow Capture'],
        ['init', 'Initialising upload'],
        ['upload', 'Uploading'],
        ['finalize', 'Finalising on Flow Capture'],
        ['process', 'Flow Capture processing'],
        ['done', 'Done'],
      ];
  }
}

/** The destination's phases, all pending. */
export function exportPhases(destination: ExportDestination): ExportPhase[] {
  return phaseList(destination).map(([key, label]) => ({ key, label, state: 'pending', detail: null, progressPct: null }));
}

/** The destination as the history names it. */
export function destinationLabel(destination: ExportDestination): string {
  switch (destination) {
    case 'local':
      return 'Local file';
    case 'local_bundle':
      return 'Local bundle';
    case 'dailies':
      return settings.dailiesServiceName;
    case 'flow_capture':
      return 'Flow Capture';
    case 'both':
      return 'Dailies + Flow Capture';
  }
}

const record = writable<ExportRecord | null>(null);
export const exportProgress: Readable<ExportRecord | null> = { subscribe: record.subscribe };

function readHistory(): ExportHistoryEntry[] {
  const stored = readStoredJson(EXPORT_HISTORY_KEY);
  if (!Array.isArray(stored)) return [];
  return stored.filter((e): e is ExportHistoryEntry => e !== null && typeof e === 'object');
}

const history = writable<ExportHistoryEntry[]>(readHistory());
export const exportHistory: Readable<ExportHistoryEntry[]> = { subscribe: history.subscribe };

// Only one caller waits for the send confirmation at a time.
let confirmation: { resolve: () => void; reject: (err: Error) => void } | null = null;

function rejectConfirmation(): void {
  const waiting = confirmation;
  confirmation = null;
  waiting?.reject(new Error(SEND_NOT_CONFIRMED));
}

function change(update: (r: ExportRecord) => Partial<ExportRecord>): void {
  record.update((r) => (r ? { ...r, ...update(r) } : r));
}

function setPhase(key: string, update: Partial<ExportPhase>): void {
  change((r) => ({ phases: r.phases.map((p) => (p.key === key ? { ...p, ...update } : p)) }));
}

function addHistory(status: ExportHistoryEntry['status'], finishedAt: number): void {
  const r = get(record);
  if (!r) return;
  const entry: ExportHistoryEntry = {
    finishedAt,
    startedAt: r.startedAt,
    status,
    sceneName: r.sceneName,
    sceneDurationMs: r.sceneDurationMs,
    destination: destinationLabel(r.destination),
    fileName: r.fileName,
    outputPath: r.outputPath,
    errorMessage: status === 'failed' ? r.errorMessage : null,
  };
  const next = [entry, ...get(history)].slice(0, EXPORT_HISTORY_LIMIT);
  history.set(next);
  writeStored(EXPORT_HISTORY_KEY, JSON.stringify(next));
}

function end(status: Exclude<ExportStatus, 'running'>, update: (r: ExportRecord) => Partial<ExportRecord>): void {
  rejectConfirmation();
  if (!get(record)) return;
  const finishedAt = Date.now();
  change((r) => ({ ...update(r), status, finishedAt, awaitingConfirm: false }));
  addHistory(status, finishedAt);
}

/** Shows a new export, replacing whatever was shown (without a history entry). */
export function startExport(
  destination: ExportDestination,
  fileName: string,
  outputPath: string | null = null,
  jobId: string | null = null,
  scene: SceneOptions = {},
): void {
  rejectConfirmation();
  record.set({
    destination,
    fileName,
    sceneName: scene.sceneName ?? null,
    sceneDurationMs: scene.sceneDurationMs ?? null,
    sceneFps: scene.sceneFps ?? null,
    startedAt: Date.now(),
    finishedAt: null,
    status: 'running',
    errorMessage: null,
    phases: exportPhases(destination),
    outputPath,
    jobId,
    modalOpen: true,
    awaitingConfirm: false,
    transferBatchId: null,
  });
}

export function setExportTransferBatch(id: string | null): void {
  change(() => ({ transferBatchId: id }));
}

export function setExportJobId(id: string | null): void {
  change(() => ({ jobId: id }));
}

export function setExportModalOpen(open: boolean): void {
  change(() => ({ modalOpen: open }));
}

export function phaseActive(key: string, detail: string | null = null): void {
  setPhase(key, { state: 'active', detail });
}

export function phaseProgress(key: string, percent: number, detail: string | null = null): void {
  setPhase(key, { state: 'active', detail, progressPct: Math.min(100, Math.max(0, percent)) });
}

export function phaseComplete(key: string, detail: string | null = null): void {
  setPhase(key, { state: 'complete', detail, progressPct: 100 });
}

/**
 * Waits for `confirmSend`. Fails with "cancelled: send not confirmed" when the export ends or
 * is replaced first, when another confirmation is awaited, or when no export is shown.
 */
export function awaitSendConfirmation(): Promise<void> {
  rejectConfirmation();
  if (!get(record)) return Promise.reject(new Error(SEND_NOT_CONFIRMED));
  const waiting = new Promise<void>((resolve, reject) => {
    confirmation = { resolve, reject };
  });
  change(() => ({ awaitingConfirm: true, modalOpen: true }));
  return waiting;
}

export function confirmSend(): void {
  const waiting = confirmation;
  confirmation = null;
  change(() => ({ awaitingConfirm: false }));
  waiting?.resolve();
}

export function finishExport(): void {
  end('complete', () => ({}));
}

/** The phases stay as they were: the failure names what went wrong. */
export function failExport(message: string): void {
  end('failed', () => ({ errorMessage: message }));
}

/** The phases under way are marked failed with "Cancelled"; completed ones stay complete. */
export function cancelRunningExport(): void {
  end('cancelled', (r) => ({
    phases: r.phases.map((p) => (p.state === 'active' ? { ...p, state: 'failed', detail: 'Cancelled' } : p)),
  }));
}

export function dismissExport(): void {
  rejectConfirmation();
  record.set(null);
}

export function clearExportHistory(): void {
  history.set([]);
  removeStored(EXPORT_HISTORY_KEY);
}
