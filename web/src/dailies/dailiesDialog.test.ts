import { describe, expect, it } from 'vitest';
import { DAILIES_IDLE as IDLE, type DailiesUploadState } from '../uploads/dailies';
import { doneText, folderNames, progressLines } from './dailiesDialog';

describe('the dailies dialog texts', () => {
  it.each([
    ['/media/Shows/ShowA/Day01/', { show: 'ShowA', shoot: 'Day01' }],
    ['/media/ShowA/Day01//', { show: 'ShowA', shoot: 'Day01' }],
    ['/Day01', { show: 'show', shoot: 'Day01' }],
    ['Day01', { show: 'show', shoot: 'Day01' }],
    ['/', { show: 'show', shoot: 'shoot' }],
  ])('names the show and shoot of %s', (folder, names) => {
    expect(folderNames(folder)).toEqual(names);
  });

  it.each<[Partial<DailiesUploadState>, string]>([
    [{ uploaded: 2, failed: 1 }, '✓ Uploaded 2 clips · 1 failed'],
    [{ uploaded: 1, skipped: 2 }, '✓ Uploaded 1 clip · 2 already done'],
    [{ uploaded: 0, skipped: 3, failed: 2 }, '✓ Uploaded 0 clips · 3 already done · 2 failed'],
    [{ show: 'Review', uploaded: 1 }, '✓ Uploaded 1 review file'],
    [{ show: 'Review', uploaded: 0, skipped: 1 }, '✓ Uploaded 0 review files · 1 already done'],
  ])('sums up a finished run %o', (state, text) => {
    expect(doneText({ ...IDLE, ...state })).toBe(text);
  });

  it.each<[Partial<DailiesUploadState>, ReturnType<typeof progressLines>]>([
    [{ active: true, phase: 'indexing' }, null],
    [{ active: true, total: 3, index: 1, name: 'b.mp4', phase: 'creating-asset' }, { clip: 'Clip 2/3 — b.mp4', phase: 'creating-asset' }],
    [
      { active: true, total: 3, index: 2, name: 'c.mp4', phase: 'uploading', pct: 47.6 },
      { clip: 'Clip 3/3 — c.mp4', phase: 'uploading · 48%' },
    ],
  ])('follows a run under way %o', (state, lines) => {
    expect(progressLines({ ...IDLE, ...state })).toEqual(lines);
  });
});
