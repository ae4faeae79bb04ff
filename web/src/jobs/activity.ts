// Small activity jobs (downloads and other one-shot jobs), the download that saves a remote
// file to disk, and the one activity list merged from every long job of the page.
//
// Recording a job: `const job = startActivityJob('export', 'Reel 3 → web app review')`, then
// `job.progress(pct)` as it goes and exactly one of `job.done()` or `job.fail(err)`. The
// newest 50 jobs are kept; nothing is persisted.

import { derived, writable, type Readable } from 'svelte/store';
import { saveDownloadFile } from '../core';
import { errorText } from '../services/errorText';
import { qrv2Uploads, type UploadJob } from '../uploads/broker';
import { exportProgress } from './exports';
import { transfers } from './transfers';
import type { ActivityItem, ActivityJob, ActivityStatus, ExportRecord, Transfer } from './types';

export const ACTIVITY_JOB_LIMIT = 50;

const jobs = writable<ActivityJob[]>([]);
/** Newest first. */
export const activityJobs: Readable<ActivityJob[]> = { subscribe: jobs.subscribe };

let counter = 0;

export interface ActivityJobHandle {
  readonly id: string;
  /** Status "done" at 100 %. */
  done(): void;
  /** Status "failed" with the failure's text. */
  fail(err: unknown): void;
  /** The percentage so far. */
  progress(pct: number): void;
}

/** Records a running job of `type` ("download", "export", …) at the top of the list. */
export function startActivityJob(type: string, label: string): ActivityJobHandle {
  const ts = Date.now();
  const id = `job_${ts}_${counter++}`;
  jobs.update((all) => [{ id, type, label, status: 'active' as const, pct: null, ts }, ...all].slice(0, ACTIVITY_JOB_LIMIT));
  const set = (change: Partial<ActivityJob>) => jobs.update((all) => all.map((j) => (j.id === id ? { ...j, ...change } : j)));
  return {
    id,
    done: () => set({ status: 'done', pct: 100 }),
    fail: (err) => set({ status: 'failed', error: errorText(err) }),
    progress: (pct) => set({ pct }),
  };
}

/** Saves `url` at `outputPath` through the core, listed as a "download" job; answers the core's answer. */
export async function saveDownload(url: string, outputPath: string): Promise<string> {
  const job = startActivityJob('download', outputPath.split('/').pop() || 'download');
  try {
    const answer = await saveDownloadFile(url, outputPath, (p) => {
      if (p.total > 0) job.progress(Math.min(100, Math.floor((p.downloaded / p.total) * 100)));
    });
    job.done();
    return answer;
  } catch (err) {
    job.fail(err);
    throw err;
  }
}

// ---- the merged list ----------------------------------------------------------------------------

/** What the activity list reads of a dailies run. */
export interface DailiesRunView {
  active: boolean;
  show: string;
  shoot: string;
  total: number;
  index: number;
  name: string;
  phase: string;
  pct: number;
  uploaded: number;
  skipped: number;
  failed: number;
  lastError: string;
  result: { failed: unknown[] } | null;
}

const dailiesRun = writable<DailiesRunView | null>(null);

/** Lists the dailies run of `store` (one at a time); the answer stops following it. */
export function followDailiesRun(store: Readable<DailiesRunView | null>): () => void {
  const stop = store.subscribe((run) => dailiesRun.set(run));
  return () => {
    stop();
    dailiesRun.set(null);
  };
}

export interface ActivitySources {
  uploads: UploadJob[];
  dailies: DailiesRunView | null;
  exportRecord: ExportRecord | null;
  transfers: Transfer[];
  jobs: ActivityJob[];
}

function uploadItem(job: UploadJob): ActivityItem {
  const shown: Partial<Record<UploadJob['status'], ActivityStatus>> = {
    succeeded: 'done',
    failed: 'failed',
    cancelled: 'cancelled',
    queued: 'queued',
  };
  const status = shown[job.status] ?? 'active';
  return {
    id: `up_${job.id}`,
    type: 'upload',
    label: job.filename,
    sub: job.proxyPhase || job.status,
    status,
    pct: job.progress ?? job.proxyPct ?? null,
    error: job.error,
    ts: job.queuedAtMs,
  };
}

function dailiesItem(run: DailiesRunView): ActivityItem | null {
  if (!run.active && !run.result && !run.lastError) return null;
  const failedFiles = run.failed > 0 || (run.result?.failed.length ?? 0) > 0;
  return {
    id: 'dailies_run',
    type: 'upload',
    label: `Dailies · ${run.shoot || run.show || 'shoot'}`,
    sub: run.active
      ? `${run.phase} ${run.name} (${run.index + 1}/${run.total})`.trim()
      : `${run.uploaded} uploaded · ${run.skipped} skipped · ${run.failed} failed`,
    status: run.active ? 'active' : run.lastError || failedFiles ? 'failed' : 'done',
    pct: run.pct,
    ...(run.lastError ? { error: run.lastError } : {}),
    ts: 0,
  };
}

function exportItem(r: ExportRecord): ActivityItem {
  const phase = r.phases.find((p) => p.state === 'active');
  return {
    id: 'export_run',
    type: 'export',
    label: r.fileName || r.sceneName || 'Export',
    sub: phase?.label ?? r.status,
    status: r.status === 'complete' ? 'done' : r.status === 'running' ? 'active' : r.status,
    pct: typeof phase?.progressPct === 'number' ? phase.progressPct : null,
    ...(r.errorMessage ? { error: r.errorMessage } : {}),
    ts: r.startedAt,
  };
}

function transferItem(t: Transfer): ActivityItem {
  return {
    id: `tx_${t.id}`,
    type: 'upload',
    label: t.statusMessage || 'Transfer',
    sub: t.stage,
    status: t.stage === 'done' ? 'done' : t.stage === 'upload-failed' || t.stage === 'render-failed' ? 'failed' : 'active',
    pct: t.uploadTotal > 0 ? Math.round((t.uploadLoaded / t.uploadTotal) * 100) : null,
    ...(t.error ? { error: t.error } : {}),
    ts: 0,
  };
}

const running = (item: ActivityItem) => item.status === 'active' || item.status === 'queued';

/** Every source as one list: running items first, then the newest. */
export function mergeActivity(s: ActivitySources): ActivityItem[] {
  const dailies = s.dailies ? dailiesItem(s.dailies) : null;
  const items: ActivityItem[] = [
    ...s.uploads.map(uploadItem),
    ...(dailies ? [dailies] : []),
    ...(s.exportRecord ? [exportItem(s.exportRecord)] : []),
    ...s.transfers.map(transferItem),
    ...s.jobs,
  ];
  return items.sort((a, b) => Number(running(b)) - Number(running(a)) || b.ts - a.ts);
}

export const activityItems: Readable<ActivityItem[]> = derived(
  [qrv2Uploads, dailiesRun, exportProgress, transfers, jobs],
  ([uploads, dailies, exportRecord, transferList, jobList]) =>
    mergeActivity({ uploads, dailies, exportRecord, transfers: transferList, jobs: jobList }),
);

export const activityActiveCount: Readable<number> = derived(activityItems, (items) => items.filter(running).length);
