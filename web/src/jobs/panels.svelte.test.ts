// @vitest-environment jsdom
import { flushSync, mount, unmount, type Component } from 'svelte';
import { writable, type Writable } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BatchSnapshot } from '../uploads/rushes';
import ActivityPanel from './ActivityPanel.svelte';
import { startActivityJob } from './activity';
import ExportHistoryPanel from './ExportHistoryPanel.svelte';
import ExportProgressModal from './ExportProgressModal.svelte';
import { dismissExport, failExport, setExportTransferBatch, startExport } from './exports';
import TransfersPanel from './TransfersPanel.svelte';
import { dismissTransfer, retryTransfer, transfers } from './transfers';
import type { Transfer } from './types';

vi.mock('../signin/firebase', () => ({ currentIdToken: async () => 'id-token' }));
vi.mock('./transfers', async () => {
  const { writable } = await import('svelte/store');
  return { transfers: writable([]), retryTransfer: vi.fn(async () => {}), dismissTransfer: vi.fn() };
});
vi.mock('../uploads/rushes', async (original) => {
  const { writable } = await import('svelte/store');
  return { ...(await original<typeof import('../uploads/rushes')>()), uploadBatchesStore: writable([]) };
});

const { uploadBatchesStore } = await import('../uploads/rushes');

const views: Record<string, unknown>[] = [];

function render<P extends Record<string, unknown>>(view: Component<P>, props: P): HTMLElement {
  const target = document.createElement('div');
  document.body.append(target);
  views.push(mount(view, { target, props }));
  flushSync();
  return target;
}

const texts = (root: Element, selector: string) => [...root.querySelectorAll(selector)].map((e) => e.textContent?.trim());

beforeEach(() => {
  vi.useFakeTimers({ now: new Date(2026, 2, 2, 15, 30), toFake: ['Date'] });
  localStorage.clear();
});

afterEach(() => {
  for (const view of views.splice(0)) unmount(view);
  document.body.innerHTML = '';
  dismissExport();
  vi.useRealTimers();
});

describe('the transfers panel', () => {
  it('lists failed transfers before a done one, the newest first, and offers "Retry" only on the failed', () => {
    const t = (id: string, stage: Transfer['stage'], createdAt: number, error: string | null = null) =>
      ({ id, stage, createdAt, error, fileName: `${id}.mp4`, statusMessage: '', uploadLoaded: 0, uploadTotal: 0 }) as Transfer;
    (transfers as Writable<Transfer[]>).set([
      t('done', 'done', 300),
      t('old-fail', 'render-failed', 100, 'ffmpeg exited with status 1'),
      t('new-fail', 'upload-failed', 200, 'Part 2 PUT failed: 403 Forbidden'),
    ]);
    const root = render(TransfersPanel, { onClose: () => {} });
    const rows = [...root.querySelectorAll('.tp-row')];
    expect(rows.map((r) => r.getAttribute('data-id'))).toEqual(['new-fail', 'old-fail', 'done']);
    expect(rows.map((r) => r.querySelector('.tp-retry') !== null)).toEqual([true, true, false]);
    expect(texts(root, '.tp-stage')).toEqual(['Upload failed', 'Render failed', 'Done']);
    (rows[1].querySelector('.tp-retry') as HTMLElement).click();
    (rows[2].querySelector('.tp-dismiss') as HTMLElement).click();
    expect(vi.mocked(retryTransfer).mock.calls).toEqual([['old-fail']]);
    expect(vi.mocked(dismissTransfer).mock.calls).toEqual([['done']]);
  });

  it('shows the bytes of an upload under way and offers no dismiss while it runs', () => {
    (transfers as Writable<Transfer[]>).set([
      { id: 'u', stage: 'uploading', createdAt: 1, error: null, fileName: 'u.mp4', statusMessage: 'Uploading to web app…', uploadLoaded: 3_145_728, uploadTotal: 10_485_760 } as Transfer,
    ]);
    const root = render(TransfersPanel, { onClose: () => {} });
    expect(texts(root, '.tp-bytes')).toEqual(['3.0 / 10.0 MB']);
    expect(root.querySelector('.tp-dismiss, .tp-retry')).toBeNull();
  });
});

describe('the export history panel', () => {
  it('cuts a long error to 140 characters, shows today by its time and asks before clearing', () => {
    const error = 'x'.repeat(141);
    startExport('local', 'today.mp4', '/out/today.mp4', null, { sceneName: 'Sc 1', sceneDurationMs: 61_400 });
    vi.setSystemTime(new Date(2026, 2, 2, 15, 32, 5));
    failExport(error);
    const root = render(ExportHistoryPanel, { onClose: () => {} });
    expect((root.querySelector('.eh-error') as HTMLElement).textContent).toBe(`${'x'.repeat(140)}…`);
    expect(root.querySelector('.eh-error')?.getAttribute('title')).toBe(error);
    expect(texts(root, '.eh-when')).toEqual([new Date(2026, 2, 2, 15, 32, 5).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' })]);
    expect(texts(root, '.eh-ran')).toEqual(['ran 2m 05s']);
    expect(texts(root, '.eh-length')).toEqual(['1:01']);
    expect(texts(root, '.eh-reveal')).toEqual(['Reveal in Finder']);

    const ask = vi.spyOn(window, 'confirm').mockReturnValueOnce(false).mockReturnValueOnce(true);
    (root.querySelector('.eh-clear') as HTMLElement).click();
    flushSync();
    expect(root.querySelectorAll('.eh-row')).toHaveLength(1);
    (root.querySelector('.eh-clear') as HTMLElement).click();
    flushSync();
    expect(ask).toHaveBeenCalledWith("Clear all export history? This can't be undone.");
    expect(texts(root, '.eh-empty')).toEqual(["No exports yet. When you finish an export, it'll show up here."]);
  });
});

describe('the export progress window', () => {
  it('shows the scene length with its frame cut down and a batch of 0 bytes at 0 %', () => {
    const batch = { id: 'b1', name: 'Reel 2 rushes', status: 'running', bytesCurrent: 0, bytesTotal: 0, productionName: 'North', numFiles: 1 };
    (uploadBatchesStore as unknown as Writable<BatchSnapshot[]>).set([batch as BatchSnapshot]);
    startExport('both', 'reel2.mp4', null, 'job-4', { sceneName: 'Sc 9', sceneDurationMs: 1_999, sceneFps: 25 });
    setExportTransferBatch('b1');
    const root = render(ExportProgressModal, {});
    expect(texts(root, '.epm-title')).toEqual(['Export · to Flow Capture + Velkora Dailies']);
    expect(texts(root, '.epm-scene-tc')).toEqual(['00:00:01:24']);
    expect(texts(root, '.epm-batch .bp-pct')).toEqual(['0%']);
    expect(root.querySelector('.epm-batch')?.textContent).toContain('0 B / 0 B');
    expect(root.querySelector('.epm-batch')?.textContent).toContain('North · 1 file');
    expect(texts(root, '.epm-batch .btn')).toEqual(['Pause', 'Cancel']);
    expect(texts(root, '.epm-hide')).toEqual(['Hide — check Transfers']);
  });
});

describe('the activity panel', () => {
  it('filters by kind with its own empty text and opens the export from its row', () => {
    startActivityJob('upload', 'a.mov');
    startExport('local', 'cut.mp4');
    const onOpenExport = vi.fn();
    const root = render(ActivityPanel, { onClose: () => {}, onOpenExport });
    const filter = (name: string) => {
      ([...root.querySelectorAll('.act-filter')].find((b) => b.textContent === name) as HTMLElement).click();
      flushSync();
    };
    filter('Downloads');
    expect(texts(root, '.act-empty')).toEqual(['No download activity']);
    filter('Exports');
    expect(texts(root, '.act-badge')).toEqual(['⤓ Export']);
    expect(texts(root, '.act-state')).toEqual(['…']);
    (root.querySelector('.act-row') as HTMLElement).click();
    expect(onOpenExport).toHaveBeenCalledTimes(1);
  });
});
