import '../../test/pageGlobals';
import { get, writable } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore } from '../../test/fakeCore';
import { emitCoreEvent } from '../../test/pageGlobals';
import type { UploadJob } from '../uploads/broker';
import {
  ACTIVITY_JOB_LIMIT,
  activityActiveCount,
  activityItems,
  activityJobs,
  followDailiesRun,
  mergeActivity,
  saveDownload,
  startActivityJob,
  type ActivitySources,
  type DailiesRunView,
} from './activity';
import { dismissExport, exportPhases, phaseProgress, startExport } from './exports';
import type { ActivityItem, ExportRecord, Transfer } from './types';

vi.mock('../signin/firebase', () => ({ currentIdToken: async () => 'id-token' }));

const none: ActivitySources = { uploads: [], dailies: null, exportRecord: null, transfers: [], jobs: [] };
const pick = (items: ActivityItem[]) => items.map(({ id, type, label, sub, status, pct, error, ts }) => ({ id, type, label, sub, status, pct, error, ts }));

function upload(status: UploadJob['status'], more: Partial<UploadJob> = {}): UploadJob {
  return { id: 'j1', path: '/m/a.mov', filename: 'a.mov', sizeBytes: 10, proxyMode: 'none', status, progress: null, queuedAtMs: 500, ...more } as UploadJob;
}

const RUN: DailiesRunView = {
  active: true,
  show: 'ShowA',
  shoot: 'Day01',
  total: 3,
  index: 1,
  name: 'b.mp4',
  phase: 'uploading-variant',
  pct: 40,
  uploaded: 0,
  skipped: 0,
  failed: 0,
  lastError: '',
  result: null,
};

function exportRecord(more: Partial<ExportRecord>): ExportRecord {
  return {
    destination: 'local',
    fileName: 'out.mp4',
    sceneName: null,
    sceneDurationMs: null,
    sceneFps: null,
    startedAt: 900,
    finishedAt: null,
    status: 'running',
    errorMessage: null,
    phases: exportPhases('local'),
    outputPath: null,
    jobId: null,
    modalOpen: true,
    awaitingConfirm: false,
    transferBatchId: null,
    ...more,
  };
}

function transfer(more: Partial<Transfer>): Transfer {
  return {
    id: 't1',
    stage: 'uploading',
    statusMessage: 'Uploading to web app…',
    error: null,
    renderRequest: { outputPath: '/r.mp4', segments: [], videoBitrateKbps: 1, audioBitrateKbps: 1, timecode: '' },
    productionId: 'p',
    fileName: 'r.mp4',
    mimeType: 'video/mp4',
    recipientUserIds: [],
    uploadLoaded: 0,
    uploadTotal: 0,
    createdAt: 1,
    ...more,
  };
}

const item = (more: Partial<ActivityItem>) => ({ sub: undefined, error: undefined, pct: null, ...more });

describe('the merged activity list, per source', () => {
  it.each<[string, Partial<ActivitySources>, Partial<ActivityItem>]>([
    ['an upload proxying', { uploads: [upload('proxying', { proxyPhase: 'encoding local proxy', proxyPct: 30 })] }, { id: 'up_j1', type: 'upload', label: 'a.mov', sub: 'encoding local proxy', status: 'active', pct: 30, ts: 500 }],
    ['an upload queued', { uploads: [upload('queued')] }, { id: 'up_j1', label: 'a.mov', sub: 'queued', status: 'queued', ts: 500, type: 'upload' }],
    ['an upload that succeeded', { uploads: [upload('succeeded', { progress: 100 })] }, { id: 'up_j1', type: 'upload', label: 'a.mov', sub: 'succeeded', status: 'done', pct: 100, ts: 500 }],
    ['an upload that failed', { uploads: [upload('failed', { error: 'PUT 500: x' })] }, { id: 'up_j1', type: 'upload', label: 'a.mov', sub: 'failed', status: 'failed', error: 'PUT 500: x', ts: 500 }],
    ['a dailies run under way', { dailies: RUN }, { id: 'dailies_run', type: 'upload', label: 'Dailies · Day01', sub: 'uploading-variant b.mp4 (2/3)', status: 'active', pct: 40, ts: 0 }],
    ['a finished run with one failed file', { dailies: { ...RUN, active: false, uploaded: 2, failed: 1, pct: 100, shoot: '', result: { failed: [{}] } } }, { id: 'dailies_run', type: 'upload', label: 'Dailies · ShowA', sub: '2 uploaded · 0 skipped · 1 failed', status: 'failed', pct: 100, ts: 0 }],
    ['a run that failed whole', { dailies: { ...RUN, active: false, show: '', shoot: '', lastError: 'no asset id resolved' } }, { id: 'dailies_run', type: 'upload', label: 'Dailies · shoot', sub: '0 uploaded · 0 skipped · 0 failed', status: 'failed', pct: 40, error: 'no asset id resolved', ts: 0 }],
    ['an export under way', { exportRecord: exportRecord({ phases: exportPhases('local').map((p, i) => (i === 1 ? { ...p, state: 'active', progressPct: 55 } : p)) }) }, { id: 'export_run', type: 'export', label: 'out.mp4', sub: 'Saving to disk', status: 'active', pct: 55, ts: 900 }],
    ['a cancelled export of a scene', { exportRecord: exportRecord({ fileName: '', sceneName: 'Sc 2', status: 'cancelled', errorMessage: null }) }, { id: 'export_run', type: 'export', label: 'Sc 2', sub: 'cancelled', status: 'cancelled', ts: 900 }],
    ['a failed export', { exportRecord: exportRecord({ fileName: '', status: 'failed', errorMessage: 'disk full' }) }, { id: 'export_run', type: 'export', label: 'Export', sub: 'failed', status: 'failed', error: 'disk full', ts: 900 }],
    ['a transfer uploading', { transfers: [transfer({ uploadLoaded: 1, uploadTotal: 3 })] }, { id: 'tx_t1', type: 'upload', label: 'Uploading to web app…', sub: 'uploading', status: 'active', pct: 33, ts: 0 }],
    ['a transfer whose render failed', { transfers: [transfer({ stage: 'render-failed', statusMessage: '', error: 'boom' })] }, { id: 'tx_t1', type: 'upload', label: 'Transfer', sub: 'render-failed', status: 'failed', error: 'boom', ts: 0 }],
  ])('%s', (_, sources, expected) => {
    expect(pick(mergeActivity({ ...none, ...sources }))).toEqual([item(expected)]);
  });

  it('leaves out an idle dailies run', () => {
    expect(mergeActivity({ ...none, dailies: { ...RUN, active: false } })).toEqual([]);
  });

  it('lists running items first whatever their times, then the newest', () => {
    const job = (id: string, status: 'active' | 'done', ts: number) => ({ id, type: 'download', label: id, status, pct: null, ts });
    const items = mergeActivity({
      ...none,
      uploads: [upload('queued', { id: 'q', queuedAtMs: 1 })],
      jobs: [job('new-done', 'done', 9000), job('old-active', 'active', 2), job('old-done', 'done', 10)],
    });
    expect(items.map((i) => i.id)).toEqual(['old-active', 'up_q', 'new-done', 'old-done']);
  });
});

describe('activity jobs and downloads', () => {
  beforeEach(() => {
    for (let i = 0; i < ACTIVITY_JOB_LIMIT; i++) startActivityJob('x', 'filler').done();
  });
  afterEach(() => dismissExport());

  it('keeps the newest 50 of 51 jobs; a job ends done at 100 or failed with its text', () => {
    const first = startActivityJob('export', 'first');
    for (let i = 0; i < 49; i++) startActivityJob('export', `n${i}`);
    first.progress(30);
    expect(get(activityJobs).at(-1)).toMatchObject({ id: first.id, pct: 30, status: 'active' });
    const last = startActivityJob('export', 'last');
    expect(get(activityJobs)).toHaveLength(50);
    expect(get(activityJobs).map((j) => j.id)).not.toContain(first.id);
    expect(last.id).toMatch(/^job_\d+_\d+$/);
    last.fail(new Error('render failed'));
    expect(get(activityJobs)[0]).toMatchObject({ label: 'last', status: 'failed', error: 'render failed' });
  });

  it('a download follows its own progress events, ends done and answers the core', async () => {
    let finish: (path: string) => void = () => {};
    installFakeCore({ save_download_file: ({ outputPath }) => new Promise((resolve) => (finish = () => resolve(outputPath))) });
    const saved = saveDownload('https://store/o/x?sig=1', '/home/ann/Downloads/clip 1.mp4');
    await vi.waitFor(() => expect(get(activityJobs)[0]).toMatchObject({ type: 'download', label: 'clip 1.mp4', status: 'active' }));
    emitCoreEvent('save-download-progress', { path: '/home/ann/Downloads/clip 1.mp4', downloaded: 25, total: 100, step: 'downloading' });
    emitCoreEvent('save-download-progress', { path: '/home/ann/Downloads/other.mp4', downloaded: 90, total: 100, step: 'downloading' });
    expect(get(activityJobs)[0].pct).toBe(25);
    expect(get(activityActiveCount)).toBe(1);
    finish('/home/ann/Downloads/clip 1.mp4');
    await expect(saved).resolves.toBe('/home/ann/Downloads/clip 1.mp4');
    expect(get(activityJobs)[0]).toMatchObject({ status: 'done', pct: 100 });
    expect(get(activityActiveCount)).toBe(0);
  });

  it('a failed download is listed failed and passes the failure on; an empty name reads "download"', async () => {
    installFakeCore({ save_download_file: () => Promise.reject('Download HTTP 403') });
    await expect(saveDownload('https://store/o/x', '/tmp/')).rejects.toThrow('Download HTTP 403');
    expect(get(activityJobs)[0]).toMatchObject({ label: 'download', status: 'failed', error: 'Download HTTP 403' });
  });

  it('the store merges the export, the followed dailies run and the jobs, and counts the running ones', () => {
    const run = writable<DailiesRunView | null>(RUN);
    const stop = followDailiesRun(run);
    startExport('local', 'out.mp4');
    phaseProgress('render', 10);
    expect(get(activityItems).slice(0, 2).map((i) => i.id)).toEqual(['export_run', 'dailies_run']);
    expect(get(activityActiveCount)).toBe(2);
    run.set({ ...RUN, active: false, uploaded: 3, result: { failed: [] } });
    expect(get(activityItems).find((i) => i.id === 'dailies_run')?.status).toBe('done');
    expect(get(activityActiveCount)).toBe(1);
    stop();
    expect(get(activityItems).some((i) => i.id === 'dailies_run')).toBe(false);
  });
});
