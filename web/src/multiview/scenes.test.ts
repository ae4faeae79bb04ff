import '../../test/pageGlobals';
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  createScene,
  deleteConfirmText,
  fakeShootDateFor,
  loadScenes,
  newSceneRange,
  overlapConfirmText,
  saveScenes,
  sceneDuration,
  sceneShootDates,
  sceneTime,
  scenesKey,
  scenesOverlap,
  selectedSceneOf,
  withSceneName,
  withSceneStatus,
  type Scene,
} from './scenes';

const H = 3_600_000;
const M = 60_000;
const at = (h: number, m: number) => h * H + m * M;

function scene(index: number, inTcMs: number | null, outTcMs: number | null, extra: Partial<Scene> = {}): Scene {
  return { ...createScene(`s${index}`, index, { inTcMs: 0, outTcMs: 1 }), inTcMs, outTcMs, ...extra };
}

afterEach(() => localStorage.clear());

describe('shoot dates of scenes', () => {
  it.each([
    {
      name: 'a scene overlapping the first moves a century on; one clear of both stays',
      scenes: [scene(1, at(10, 0), at(10, 10)), scene(2, at(10, 5), at(10, 15)), scene(3, at(10, 20), at(10, 30))],
      dates: ['2025-03-04', '2125-03-04', '2025-03-04'],
    },
    {
      name: 'a scene with only an In mark keeps the real date whatever it covers',
      scenes: [scene(1, at(10, 0), at(10, 10)), scene(2, at(10, 5), null)],
      dates: ['2025-03-04', '2025-03-04'],
    },
    {
      name: 'touching ranges share a day',
      scenes: [scene(1, at(10, 0), at(10, 10)), scene(2, at(10, 10), at(10, 20))],
      dates: ['2025-03-04', '2025-03-04'],
    },
    {
      name: 'layers are taken in index order, not list order, and reused once clear',
      scenes: [scene(3, at(10, 16), at(10, 30)), scene(1, at(10, 0), at(10, 20)), scene(2, at(10, 5), at(10, 15))],
      // 1 takes layer 0, 2 clashes with it (layer 1), 3 clashes with 1 only and joins 2's layer
      dates: ['2125-03-04', '2025-03-04', '2125-03-04'],
    },
    {
      name: 'three scenes over one another take three centuries',
      scenes: [scene(1, at(9, 0), at(12, 0)), scene(2, at(10, 0), at(11, 0)), scene(3, at(10, 30), at(10, 45))],
      dates: ['2025-03-04', '2125-03-04', '2225-03-04'],
    },
  ])('$name', ({ scenes, dates }) => {
    const map = sceneShootDates(scenes, '2025-03-04');
    expect(scenes.map((s) => map.get(s.id))).toEqual(dates);
  });

  it('keeps the real date when a century on would pass the year 9999, and gives nothing for a bad date', () => {
    const scenes = [scene(1, at(10, 0), at(10, 10)), scene(2, at(10, 5), at(10, 15))];
    expect([...sceneShootDates(scenes, '9950-01-01').values()]).toEqual(['9950-01-01', '9950-01-01']);
    expect(sceneShootDates(scenes, '2025-3-4').size).toBe(0);
  });

  it('overlap needs all four marks', () => {
    expect(scenesOverlap(scene(1, at(10, 0), null), scene(2, at(9, 0), at(11, 0)))).toBe(false);
    expect(scenesOverlap(scene(1, at(10, 0), at(10, 1)), scene(2, at(9, 0), at(11, 0)))).toBe(true);
  });

  it.each([
    ['2025-03-04', 1, '2025-03-04'],
    ['2025-03-04', 3, '2225-03-04'],
    ['0999-12-31', 2, '1099-12-31'],
    ['0050-06-07', 1, '0050-06-07'],
  ])('fakeShootDateFor(%s, %i) is %s', (date, index, expected) => {
    expect(fakeShootDateFor(date, index)).toBe(expected);
  });

  it.each([
    ['9950-01-01', 2, 'fakeShootDateFor: segment 2 pushes year past 9999 — refusing'],
    ['2025-3-4', 1, 'fakeShootDateFor: realDate must be YYYY-MM-DD, got "2025-3-4"'],
    ['2025-03-04', 0, 'fakeShootDateFor: index must be a positive integer, got 0'],
    ['2025-03-04', 1.5, 'fakeShootDateFor: index must be a positive integer, got 1.5'],
  ])('fakeShootDateFor(%s, %s) refuses', (date, index, message) => {
    expect(() => fakeShootDateFor(date, index)).toThrow(new Error(message));
  });
});

describe('adding a scene', () => {
  it.each([
    { marks: [at(10, 0), at(10, 5)], current: 0, range: { inTcMs: at(10, 0), outTcMs: at(10, 5) } },
    { marks: [null, null], current: at(1, 0), range: { inTcMs: 0, outTcMs: at(1, 0) } },
    { marks: [at(10, 0), null], current: at(10, 2), range: { inTcMs: at(10, 0), outTcMs: at(10, 2) } },
  ])('takes In $marks.0 (else 0) and Out $marks.1 (else the current time)', ({ marks, current, range }) => {
    expect(newSceneRange(marks[0], marks[1], current)).toEqual(range);
  });

  it.each([
    [at(10, 0), at(10, 0)],
    [at(10, 5), at(10, 0)],
  ])('refuses a scene whose out %i is not after its in', (inMs, outMs) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(newSceneRange(inMs, outMs, 0)).toBeNull();
    expect(warn.mock.calls).toEqual([[`[deliverables] save refused: out (${outMs}) <= in (${inMs})`]]);
  });

  it('asks before adding an overlapping scene, naming each by number and name', () => {
    expect(overlapConfirmText([scene(1, 0, 1, { name: 'Kitchen' }), scene(3, 0, 1)])).toBe(
      'This scene overlaps with #1 "Kitchen", #3 "Scene 3".\n\n' +
        "Each overlapping source clip will be uploaded twice to Velkora (once under each scene's shoot date). " +
        'The operator review on the web side will see the duplicated content under different labels.\n\n' +
        'Save anyway?',
    );
  });
});

describe('deleting, renaming and statuses', () => {
  it.each([
    [{ dailiesStatus: 'uploaded' }, 'Dailies'],
    [{ flowCaptureStatus: 'uploaded' }, 'Flow Capture'],
    [{ dailiesStatus: 'uploaded', flowCaptureStatus: 'uploaded' }, 'Dailies + Flow Capture'],
  ] as const)('asks before deleting a scene uploaded as %o', (status, destinations) => {
    expect(deleteConfirmText(scene(4, 0, 1, status))).toBe(
      `Delete Scene 4?\n\nIt's already been uploaded to ${destinations}. Removing it here doesn't delete the upload on the server.`,
    );
  });

  it('deletes a scene that is uploading or failed without asking', () => {
    expect(deleteConfirmText(scene(1, 0, 1, { dailiesStatus: 'uploading', flowCaptureStatus: 'failed' }))).toBeNull();
  });

  it('stamps the upload time only when a status becomes uploaded', () => {
    const base = scene(1, 0, 1, { lastUploadedAt: '2025-01-01T00:00:00.000Z' });
    const now = '2025-03-04T10:00:00.000Z';
    expect(withSceneStatus(base, { dailiesStatus: 'uploaded' }, now)).toMatchObject({ dailiesStatus: 'uploaded', lastUploadedAt: now });
    expect(withSceneStatus(base, { flowCaptureStatus: 'failed' }, now).lastUploadedAt).toBe('2025-01-01T00:00:00.000Z');
  });

  it('trims a new name and takes an empty one away', () => {
    expect(withSceneName(scene(1, 0, 1), '  Car chase ').name).toBe('Car chase');
    expect('name' in withSceneName(scene(1, 0, 1, { name: 'Old' }), '   ')).toBe(false);
  });

  it('selects a scene with its missing marks as the day bounds and its number as name', () => {
    const scenes = [scene(2, null, at(11, 0))];
    expect(selectedSceneOf('s2', scenes, at(6, 0), at(20, 0))).toEqual({ id: 's2', inTcMs: at(6, 0), outTcMs: at(11, 0), name: 'Scene 2' });
    expect(selectedSceneOf('__all_clips__', scenes, 0, 86_400_000)).toEqual({ id: '__all_clips__', inTcMs: 0, outTcMs: 86_400_000, name: 'All clips' });
    expect(selectedSceneOf('gone', scenes, 0, 1)).toBeNull();
  });
});

describe('stored scenes', () => {
  it('keys by production, session when there is one, and real date', () => {
    expect(scenesKey('p1', null, '2025-03-04')).toBe('velkora-deliverables:p1:2025-03-04');
    expect(scenesKey('p1', 'sA', '2025-03-04')).toBe('velkora-deliverables:p1:sA:2025-03-04');
  });

  it('reads back what it saved, and removes the key with the last scene', () => {
    const key = scenesKey('p1', null, '2025-03-04');
    const scenes = [scene(1, at(10, 0), at(10, 10), { name: 'Kitchen' }), scene(2, at(11, 0), null)];
    saveScenes(key, scenes);
    expect(JSON.parse(localStorage.getItem(key) ?? '')).toEqual({ version: 1, segments: scenes });
    expect(loadScenes(key)).toEqual(scenes);
    saveScenes(key, []);
    expect(localStorage.getItem(key)).toBeNull();
  });

  it.each([
    ['another version', { version: 2, segments: [scene(1, 0, 1)] }, '[deliverables] storage at version 2 but expected 1; treating as empty'],
    ['no version', { segments: [scene(1, 0, 1)] }, '[deliverables] storage at version ? but expected 1; treating as empty'],
    ['text that is not JSON', '{"version":1,', null],
    ['segments that are not a list', { version: 1, segments: { a: 1 } }, null],
  ])('loads %s as no scenes', (_name, value, warning) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    localStorage.setItem('k', typeof value === 'string' ? value : JSON.stringify(value));
    expect(loadScenes('k')).toEqual([]);
    expect(warn.mock.calls).toEqual(warning ? [[warning]] : []);
  });

  it('drops entries that cannot be scenes and mends unknown statuses', () => {
    localStorage.setItem(
      'k',
      JSON.stringify({ version: 1, segments: [null, { id: 7, index: 1 }, { id: 'a', index: 0 }, { id: 'b', index: 2, inTcMs: 'x', dailiesStatus: 'done', name: ' ' }] }),
    );
    expect(loadScenes('k')).toEqual([
      { id: 'b', index: 2, inTcMs: null, outTcMs: null, flowCaptureStatus: 'pending', dailiesStatus: 'pending', labelState: 'unapplied' },
    ]);
  });
});

describe('times', () => {
  it.each([
    [3_723_040, 25, '01:02:03:01'],
    [3_723_040, Number.NaN, '01:02:03:01'],
    [3_723_040, -30, '01:02:03:01'],
    [3_723_040, 23.976, '01:02:03:01'],
    [null, 25, '—:—:—:—'],
    [-500, 25, '00:00:00:00'],
    [90_000_000, 25, '25:00:00:00'],
  ])('%s ms at %s fps shows %s', (ms, fps, text) => {
    expect(sceneTime(ms, fps)).toBe(text);
  });

  it('shows a duration from both marks, never below zero', () => {
    expect(sceneDuration(at(10, 0), at(10, 1) + 40, 25)).toBe('00:01:00:01');
    expect(sceneDuration(at(10, 1), at(10, 0), 25)).toBe('00:00:00:00');
    expect(sceneDuration(at(10, 1), null, 25)).toBe('—:—:—:—');
  });
});
