// The records of the page's long-job bookkeeping: the export on show and its history, the
// render-and-upload transfers, the small activity jobs and the merged activity list.

import type { RenderEditRequest } from '../core';

export type ExportDestination = 'local' | 'local_bundle' | 'dailies' | 'flow_capture' | 'both';

export type PhaseState = 'pending' | 'active' | 'complete' | 'failed';

export interface ExportPhase {
  key: string;
  label: string;
  state: PhaseState;
  detail: string | null;
  progressPct: number | null;
}

export type ExportStatus = 'running' | 'complete' | 'failed' | 'cancelled';

export interface ExportRecord {
  destination: ExportDestination;
  fileName: string;
  sceneName: string | null;
  sceneDurationMs: number | null;
  sceneFps: number | null;
  /** Epoch milliseconds. */
  startedAt: number;
  /** Null while running. */
  finishedAt: number | null;
  status: ExportStatus;
  errorMessage: string | null;
  phases: ExportPhase[];
  outputPath: string | null;
  /** The core's job id that `cancel_export` takes. */
  jobId: string | null;
  modalOpen: boolean;
  awaitingConfirm: boolean;
  transferBatchId: string | null;
}

export interface SceneOptions {
  sceneName?: string | null;
  sceneDurationMs?: number | null;
  sceneFps?: number | null;
}

export interface ExportHistoryEntry {
  finishedAt: number;
  startedAt: number;
  status: Exclude<ExportStatus, 'running'>;
  sceneName: string | null;
  sceneDurationMs: number | null;
  /** The destination's label, as the history shows it. */
  destination: string;
  fileName: string;
  outputPath: string | null;
  errorMessage: string | null;
}

export type TransferStage = 'rendering' | 'uploading' | 'done' | 'render-failed' | 'upload-failed';

export interface Transfer {
  id: string;
  stage: TransferStage;
  statusMessage: string;
  error: string | null;
  renderRequest: RenderEditRequest;
  productionId: string;
  fileName: string;
  mimeType: string;
  recipientUserIds: string[];
  uploadLoaded: number;
  uploadTotal: number;
  reviewFileId?: string;
  /** Epoch milliseconds: the transfers panel lists the newest first. */
  createdAt: number;
}

export type ActivityJobStatus = 'active' | 'done' | 'failed';

export interface ActivityJob {
  id: string;
  /** "download", "export", … */
  type: string;
  label: string;
  status: ActivityJobStatus;
  pct: number | null;
  error?: string;
  /** Epoch milliseconds of the start. */
  ts: number;
}

export type ActivityStatus = 'queued' | 'active' | 'done' | 'failed' | 'cancelled';

export interface ActivityItem {
  id: string;
  type: string;
  label: string;
  sub?: string;
  status: ActivityStatus;
  pct: number | null;
  error?: string;
  /** Orders the list, largest first. */
  ts: number;
}

/** Bytes that an upload reads part by part: `read` answers the bytes from `start` up to `end` (exclusive). */
export interface ByteSource {
  size: number;
  read(start: number, end: number): Promise<Uint8Array>;
}
