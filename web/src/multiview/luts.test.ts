// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  addPreset,
  applyLook,
  BUILT_IN_LUTS,
  deletePreset,
  findPreset,
  getActiveId,
  isLookFilter,
  listPresets,
  lutNameFromFile,
  lutStoreKey,
  setActiveId,
} from './luts';

const PROD = 'prod-7';
const KEY = 'velkora.lutPresets.prod-7';

const stored = (key = KEY) => JSON.parse(localStorage.getItem(key) ?? 'null');
const store = (value: unknown, key = KEY) =>
  localStorage.setItem(key, typeof value === 'string' ? value : JSON.stringify(value));
const userIds = (productionId: string | null = PROD) => listPresets(productionId).filter((p) => !p.builtIn).map((p) => p.id);

let warn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  localStorage.clear();
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  vi.restoreAllMocks();
});

describe('look grammar', () => {
  it.each(BUILT_IN_LUTS.map((p) => [p.id, p.filter]))('built-in %s passes', (_id, filter) => {
    expect(isLookFilter(filter)).toBe(true);
  });

  it.each(['contrast(1.1) saturate(1.05)', 'none', 'hue-rotate(-12deg)', 'sepia(0)', 'brightness(10.25)'])('%j passes', (text) => {
    expect(isLookFilter(text)).toBe(true);
  });

  it.each([
    'contrast(1);x',
    'url(#f)',
    'blur(2px)',
    'hue-rotate(3)',
    '',
    'none contrast(1)',
    'contrast(1)  saturate(1)',
    ' contrast(1)',
    'contrast(1) ',
    'contrast(1)\nsaturate(1)',
    'contrast(.5)',
    'contrast(1.)',
    'contrast(+1)',
    'contrast(1e3)',
    'contrast(50%)',
    'CONTRAST(1)',
    'hue-rotate(3rad)',
    'contrast(1),saturate(1)',
    'drop-shadow(0 0 1px red)',
  ])('%j fails', (text) => {
    expect(isLookFilter(text)).toBe(false);
  });

  it('refuses what is not text', () => {
    expect([null, undefined, 1, ['none'], { filter: 'none' }].map(isLookFilter)).toEqual([false, false, false, false, false]);
  });
});

describe('built-in looks', () => {
  it('are 27 with their own ids, the first no look and the yellow-green one named', () => {
    expect(BUILT_IN_LUTS).toHaveLength(27);
    expect(new Set(BUILT_IN_LUTS.map((p) => p.id)).size).toBe(27);
    expect(BUILT_IN_LUTS.every((p) => p.builtIn && p.id.startsWith('lut-builtin-'))).toBe(true);
    expect(BUILT_IN_LUTS[0]).toEqual({ id: 'lut-builtin-none', name: 'No LUT (linear)', filter: 'none', builtIn: true });
    expect(BUILT_IN_LUTS[21]).toEqual({
      id: 'lut-builtin-moss',
      name: 'Moss Green',
      filter: 'contrast(1.3) saturate(0.78) brightness(0.96) hue-rotate(-12deg) sepia(0.15)',
      builtIn: true,
    });
    expect(BUILT_IN_LUTS[26].id).toBe('lut-builtin-sepia');
  });
});

describe('preset store', () => {
  it.each([
    [undefined, 'velkora.lutPresets._default'],
    [null, 'velkora.lutPresets._default'],
    ['', 'velkora.lutPresets._default'],
    ['prod-7', KEY],
  ])('production %j keeps its presets under %s', (productionId, key) => {
    expect(lutStoreKey(productionId)).toBe(key);
    const preset = addPreset(productionId, { name: 'House' });
    setActiveId(productionId, preset.id);
    expect(stored(key)).toEqual({ user: [preset], activeId: preset.id });
    expect(localStorage.length).toBe(1);
  });

  it.each([
    ['nothing stored', null, null],
    ['text that does not parse', '{user: [', null],
    ['a record that is a list', [], null],
    ['a user that is not a list', { user: { a: 1 }, activeId: 'lut-builtin-sepia' }, 'lut-builtin-sepia'],
    ['an active id that is not text', { user: [], activeId: 7 }, null],
  ])('%s reads as the 27 built-ins', (_case, value, activeId) => {
    if (value !== null) store(value);
    expect(listPresets(PROD)).toEqual(BUILT_IN_LUTS);
    expect(getActiveId(PROD)).toBe(activeId);
  });

  it('lists the user presets newest first, one without a creation time last', () => {
    store({
      user: [
        { id: 'u-old', name: 'Old', filter: 'none', builtIn: false, createdAt: 100 },
        { id: 'u-undated', name: 'Undated', filter: 'sepia(1)', builtIn: false },
        { id: 'u-new', name: 'New', filter: 'contrast(2)', builtIn: false, createdAt: 300 },
        { id: 'u-mid', name: 'Mid', filter: 'none', builtIn: false, createdAt: 200 },
      ],
      activeId: null,
    });
    const list = listPresets(PROD);
    expect(list.slice(0, 27)).toEqual(BUILT_IN_LUTS);
    expect(list.slice(27).map((p) => p.id)).toEqual(['u-new', 'u-mid', 'u-old', 'u-undated']);
  });

  it('makes a preset with a timed random id, a trimmed name and the look asked for', () => {
    const now = 1_734_500_000_123;
    const a = addPreset(PROD, { name: '  Show Look ', filter: 'contrast(1.1) saturate(1.05)', sourceFileName: 'show.cube' }, now);
    const b = addPreset(PROD, { name: '   ' }, now);
    expect(a.id).toMatch(/^lut-1734500000123-[0-9a-z]{5}$/);
    expect(b.id).toMatch(/^lut-1734500000123-[0-9a-z]{5}$/);
    expect(a.id).not.toBe(b.id);
    expect(a).toEqual({
      id: a.id,
      name: 'Show Look',
      filter: 'contrast(1.1) saturate(1.05)',
      builtIn: false,
      sourceFileName: 'show.cube',
      createdAt: now,
    });
    expect(b).toEqual({ id: b.id, name: 'Untitled LUT', filter: 'none', builtIn: false, createdAt: now });
    expect(stored().user).toEqual([a, b]);
    expect(findPreset(PROD, a.id)).toEqual(a);
  });

  it('refuses to store a look it would not read back', () => {
    expect(() => addPreset(PROD, { name: 'x', filter: 'url(#f)' })).toThrow('filter not allowed');
    expect(localStorage.getItem(KEY)).toBeNull();
  });

  it('deleting the active preset clears the active id; deleting another keeps it', () => {
    const a = addPreset(PROD, { name: 'A' }, 1);
    const b = addPreset(PROD, { name: 'B' }, 2);
    setActiveId(PROD, a.id);
    deletePreset(PROD, b.id);
    expect(stored()).toEqual({ user: [a], activeId: a.id });
    deletePreset(PROD, a.id);
    expect(stored()).toEqual({ user: [], activeId: null });
    expect(getActiveId(PROD)).toBeNull();
  });

  it('setting the active id keeps the user list', () => {
    const a = addPreset(PROD, { name: 'A' }, 1);
    setActiveId(PROD, 'lut-builtin-logc');
    setActiveId(PROD, null);
    expect(stored()).toEqual({ user: [a], activeId: null });
  });

  it.each([
    ['a built-in', 'lut-builtin-day-for-night', 'Day for Night'],
    ['an unknown id', 'lut-1-zzzzz', null],
    ['no id', '', null],
    ['null', null, null],
  ])('finds %s', (_case, id, name) => {
    expect(findPreset(PROD, id)?.name ?? null).toBe(name);
  });

  it('finds nothing for a deleted preset, so no look is burnt in', () => {
    const a = addPreset(PROD, { name: 'A' });
    deletePreset(PROD, a.id);
    expect(findPreset(PROD, a.id)).toBeNull();
  });

  it('leaves out, and says so, a stored look outside the grammar; a write keeps it stored', () => {
    const bad = { id: 'lut-1-bad01', name: 'Bad', filter: 'url(#f)', builtIn: false, createdAt: 5 };
    const good = { id: 'lut-2-good1', name: 'Good', filter: 'saturate(2)', builtIn: false, createdAt: 4 };
    store({ user: [bad, good, 'junk', { name: 'no id', filter: 'none' }], activeId: bad.id });
    expect(userIds()).toEqual([good.id]);
    expect(warn).toHaveBeenCalledWith('[lutStore] dropped preset lut-1-bad01: filter not allowed');
    expect(findPreset(PROD, bad.id)).toBeNull();
    const added = addPreset(PROD, { name: 'New' }, 9);
    expect(stored().user).toEqual([bad, good, 'junk', { name: 'no id', filter: 'none' }, added]);
  });

  it('warns of a write that storage refuses and goes on', () => {
    const full = new DOMException('full', 'QuotaExceededError');
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw full;
    });
    expect(() => setActiveId(PROD, 'lut-builtin-sepia')).not.toThrow();
    expect(warn).toHaveBeenCalledWith('[lutStore] write failed:', full);
    expect(getActiveId(PROD)).toBeNull();
  });
});

describe('names from .cube files', () => {
  it.each([
    ['My_House-Look.CUBE', 'My House Look'],
    ['grade.cube', 'grade'],
    ['Night.Cube', 'Night'],
    ['two.cube.cube', 'two.cube'],
    ['look.cub', 'look.cub'],
    ['_edge_.cube', 'edge'],
  ])('%s names %j', (file, name) => {
    expect(lutNameFromFile(file)).toBe(name);
  });
});

describe('applying a look', () => {
  it.each([
    ['a look', 'contrast(1.2) hue-rotate(70deg)', 'contrast(1.2) hue-rotate(70deg)'],
    ['no look', 'none', ''],
    ['null', null, ''],
    ['a filter outside the grammar', 'url(#f)', ''],
    ['a filter with a second declaration', 'contrast(1);x', ''],
  ])('%s sets the element filter to %j', (_case, filter, shown) => {
    const canvas = document.createElement('canvas');
    canvas.style.filter = 'sepia(1)';
    applyLook(canvas, filter);
    expect(canvas.style.filter).toBe(shown);
  });
});
