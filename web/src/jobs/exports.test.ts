import '../../test/pageGlobals';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  EXPORT_HISTORY_KEY,
  SEND_NOT_CONFIRMED,
  awaitSendConfirmation,
  cancelRunningExport,
  clearExportHistory,
  confirmSend,
  dismissExport,
  exportHistory,
  exportProgress,
  failExport,
  finishExport,
  phaseActive,
  phaseComplete,
  phaseProgress,
  setExportJobId,
  startExport,
} from './exports';

const record = () => get(exportProgress);
const phases = () => record()?.phases.map((p) => [p.key, p.state, p.detail, p.progressPct]);

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2026-03-02T10:00:00Z') });
  dismissExport();
  clearExportHistory();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('the export record', () => {
  it.each([
    [140, 100],
    [-5, 0],
    [37.5, 37.5],
  ])('phaseProgress %s stores %s', (given, stored) => {
    startExport('local', 'a.mp4');
    phaseProgress('render', given, 'frame 12');
    expect(record()?.phases[0]).toMatchObject({ state: 'active', detail: 'frame 12', progressPct: stored });
  });

  it('cancelling while "upload" runs fails only that phase, with "Cancelled", and is kept as cancelled', () => {
    startExport('dailies', 'reel.mp4', '/out/reel.mp4', 'job-1', { sceneName: 'Sc 4', sceneDurationMs: 61_000 });
    phaseComplete('render');
    phaseActive('upload', '12 of 40 MB');
    vi.advanceTimersByTime(5_000);
    cancelRunningExport();
    expect(phases()).toEqual([
      ['render', 'complete', null, 100],
      ['upload', 'failed', 'Cancelled', null],
      ['done', 'pending', null, null],
    ]);
    expect(record()).toMatchObject({ status: 'cancelled', finishedAt: Date.now(), awaitingConfirm: false });
    expect(get(exportHistory)).toEqual([
      {
        finishedAt: Date.now(),
        startedAt: Date.now() - 5_000,
        status: 'cancelled',
        sceneName: 'Sc 4',
        sceneDurationMs: 61_000,
        destination: 'Velkora Dailies',
        fileName: 'reel.mp4',
        outputPath: '/out/reel.mp4',
        errorMessage: null,
      },
    ]);
  });

  it('a failure keeps the phases as they were and its text in the history', () => {
    startExport('flow_capture', 'fc.mp4');
    phaseComplete('render');
    phaseActive('authenticate');
    failExport('Flow Capture auth rejected: 401');
    expect(phases()?.slice(0, 3)).toEqual([
      ['render', 'complete', null, 100],
      ['authenticate', 'active', null, null],
      ['init', 'pending', null, null],
    ]);
    expect(get(exportHistory)[0]).toMatchObject({
      status: 'failed',
      destination: 'Flow Capture',
      errorMessage: 'Flow Capture auth rejected: 401',
    });
  });

  it('changes nothing while no export is shown', () => {
    phaseActive('render');
    setExportJobId('j');
    finishExport();
    cancelRunningExport();
    expect(record()).toBeNull();
    expect(get(exportHistory)).toEqual([]);
  });
});

describe('the send confirmation', () => {
  it.each([
    ['dismissExport', () => dismissExport()],
    ['failExport', () => failExport('boom')],
    ['cancelRunningExport', () => cancelRunningExport()],
    ['finishExport', () => finishExport()],
    ['a new startExport', () => startExport('local', 'b.mp4')],
    ['a second awaitSendConfirmation', () => void awaitSendConfirmation().catch(() => {})],
  ])('a waiting caller fails with the rejection text after %s', async (_, end) => {
    startExport('both', 'x.mp4');
    const waiting = awaitSendConfirmation();
    expect(record()).toMatchObject({ awaitingConfirm: true, modalOpen: true });
    end();
    await expect(waiting).rejects.toThrow(SEND_NOT_CONFIRMED);
  });

  it('confirmSend lets the caller go on and clears the flag', async () => {
    startExport('both', 'x.mp4');
    const waiting = awaitSendConfirmation();
    confirmSend();
    await expect(waiting).resolves.toBeUndefined();
    expect(record()?.awaitingConfirm).toBe(false);
  });

  it('with no export shown it fails at once', async () => {
    await expect(awaitSendConfirmation()).rejects.toThrow(SEND_NOT_CONFIRMED);
  });
});

describe('the history', () => {
  it('the 21st entry drops the oldest; the list is stored at once, newest first', () => {
    for (let i = 1; i <= 21; i++) {
      startExport('local', `f${i}.mp4`);
      finishExport();
    }
    const names = get(exportHistory).map((e) => e.fileName);
    expect(names).toHaveLength(20);
    expect([names[0], names[19]]).toEqual(['f21.mp4', 'f2.mp4']);
    expect(JSON.parse(localStorage.getItem(EXPORT_HISTORY_KEY) ?? '[]')).toEqual(get(exportHistory));
    clearExportHistory();
    expect(localStorage.getItem(EXPORT_HISTORY_KEY)).toBeNull();
  });

  it.each([
    ['not JSON', '{oops'],
    ['not an array', '{"a":1}'],
  ])('a stored value that is %s reads as empty', async (_, stored) => {
    localStorage.setItem(EXPORT_HISTORY_KEY, stored);
    vi.resetModules();
    const fresh = await import('./exports');
    expect(get(fresh.exportHistory)).toEqual([]);
  });

  it('a write that fails still changes the history in memory', () => {
    const setItem = vi.spyOn(localStorage, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    startExport('local_bundle', 'bundle');
    finishExport();
    expect(setItem).toHaveBeenCalled();
    expect(get(exportHistory).map((e) => [e.destination, e.status])).toEqual([['Local bundle', 'complete']]);
  });
});
