import '../../../test/pageGlobals';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { labelsOfFolder, setLabel, type FolderLabel } from '../../edit/audioLabels';
import type { AudioLabelsDocument } from '../../documents/carrier';
import { LABEL_SAVE_QUIET_MS, startLabelSync } from './labelSync';

const FOLDER = 'vault:col-1';

function host(load: () => Promise<AudioLabelsDocument | null>) {
  const saves: { at: number; folder: string; labels: FolderLabel[] }[] = [];
  const started = Date.now();
  return {
    saves,
    loadLabels: vi.fn(load),
    saveLabels: vi.fn(async (folder: string, labels: FolderLabel[]) => {
      saves.push({ at: Date.now() - started, folder, labels });
    }),
  };
}

const doc = (labels: unknown[]): AudioLabelsDocument => ({ v: 1, folderKey: FOLDER, updatedAtMs: 1, labels });

beforeEach(() => {
  vi.useFakeTimers({ now: 0 });
  for (const { roll, ch } of labelsOfFolder(FOLDER)) setLabel(FOLDER, roll, ch, '');
});

afterEach(() => vi.useRealTimers());

describe('label sync', () => {
  it('takes the usable entries of the document in, then saves once 1,500 ms later', async () => {
    setLabel(FOLDER, 'A', 0, 'local boom');
    const h = host(async () =>
      doc([
        { roll: 'A', ch: 1, label: 'TX L' },
        { roll: '', ch: 2, label: 'no roll' },
        { roll: 'A', ch: '3', label: 'text channel' },
        { roll: 'B', ch: 0, label: '  ' },
        { roll: 'B', ch: 4, label: 'Ann lav' },
        null,
      ]),
    );
    const stop = startLabelSync(FOLDER, h);
    await vi.advanceTimersByTimeAsync(LABEL_SAVE_QUIET_MS - 1);
    expect(h.saves).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.saves).toHaveLength(1);
    expect(h.saves[0].folder).toBe(FOLDER);
    expect(h.saves[0].labels).toEqual(
      expect.arrayContaining([
        { roll: 'A', ch: 0, label: 'local boom' },
        { roll: 'A', ch: 1, label: 'TX L' },
        { roll: 'B', ch: 4, label: 'Ann lav' },
      ]),
    );
    expect(h.saves[0].labels).toHaveLength(3);
    stop();
  });

  it('saves nothing by itself after a failed load, but a later edit still goes up', async () => {
    setLabel(FOLDER, 'A', 0, 'local boom');
    const h = host(() => Promise.reject(new Error('offline')));
    const stop = startLabelSync(FOLDER, h);
    await vi.advanceTimersByTimeAsync(10 * LABEL_SAVE_QUIET_MS);
    expect(h.saveLabels).not.toHaveBeenCalled();
    setLabel(FOLDER, 'A', 1, 'Ben');
    await vi.advanceTimersByTimeAsync(LABEL_SAVE_QUIET_MS);
    expect(h.saves.map((s) => s.labels.length)).toEqual([2]);
    stop();
  });

  it('sends three quick edits as one save 1,500 ms after the last; other shoots schedule nothing', async () => {
    const h = host(async () => null);
    const stop = startLabelSync(FOLDER, h);
    await vi.advanceTimersByTimeAsync(LABEL_SAVE_QUIET_MS);
    h.saves.length = 0;
    const t0 = Date.now();
    setLabel(FOLDER, 'A', 0, 'b');
    await vi.advanceTimersByTimeAsync(600);
    setLabel(FOLDER, 'A', 0, 'bo');
    await vi.advanceTimersByTimeAsync(600);
    setLabel(FOLDER, 'A', 0, 'boom');
    setLabel('vault:other', 'A', 0, 'elsewhere');
    await vi.advanceTimersByTimeAsync(LABEL_SAVE_QUIET_MS - 1);
    expect(h.saves).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.saves.map((s) => [s.at - t0, s.labels])).toEqual([[1_200 + LABEL_SAVE_QUIET_MS, [{ roll: 'A', ch: 0, label: 'boom' }]]]);
    setLabel('vault:other', 'A', 1, 'still elsewhere');
    await vi.advanceTimersByTimeAsync(10 * LABEL_SAVE_QUIET_MS);
    expect(h.saves).toHaveLength(1);
    stop();
  });

  it('leaving cancels a scheduled save, and a load that answers after leaving changes nothing', async () => {
    const h = host(async () => null);
    const stop = startLabelSync(FOLDER, h);
    await vi.advanceTimersByTimeAsync(LABEL_SAVE_QUIET_MS);
    h.saves.length = 0;
    setLabel(FOLDER, 'A', 0, 'boom');
    await vi.advanceTimersByTimeAsync(LABEL_SAVE_QUIET_MS - 1);
    stop();
    await vi.advanceTimersByTimeAsync(10 * LABEL_SAVE_QUIET_MS);
    expect(h.saves).toEqual([]);

    let answer!: (d: AudioLabelsDocument | null) => void;
    const late = host(() => new Promise((resolve) => (answer = resolve)));
    startLabelSync(FOLDER, late)();
    answer(doc([{ roll: 'C', ch: 0, label: 'late' }]));
    await vi.advanceTimersByTimeAsync(10 * LABEL_SAVE_QUIET_MS);
    expect(late.saves).toEqual([]);
    expect(labelsOfFolder(FOLDER).map((l) => l.label)).toEqual(['boom']);
  });
});
