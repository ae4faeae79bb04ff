// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  addWatermarkPreset,
  lastUsedWatermarkPreset,
  listWatermarkPresets,
  markWatermarkUsed,
  removeWatermarkPreset,
  sortedWatermarkPresets,
  updateWatermarkPreset,
} from './watermarkPresets';

const KEY = 'velkora-watermark-presets';
const LAST = 'velkora-watermark-last-used';

beforeEach(() => {
  localStorage.clear();
});

describe('watermark presets', () => {
  it('adds trimmed texts in order, updates one, and refuses blank texts', () => {
    vi.spyOn(Date, 'now').mockReturnValue(1_000);
    const a = addWatermarkPreset('  Foo Productions ');
    const b = addWatermarkPreset('Bar Films');
    expect(a).toEqual({ id: expect.any(String), text: 'Foo Productions', createdAt: 1_000, updatedAt: 1_000 });
    expect(a.id).not.toBe(b.id);
    expect(JSON.parse(localStorage.getItem(KEY) ?? '[]')).toEqual([a, b]);

    vi.spyOn(Date, 'now').mockReturnValue(2_000);
    expect(updateWatermarkPreset(a.id, ' Foo Pictures ')).toEqual({ ...a, text: 'Foo Pictures', updatedAt: 2_000 });
    expect(updateWatermarkPreset('nope', 'x')).toBeNull();
    expect(() => addWatermarkPreset('  ')).toThrow('Preset text cannot be empty');
    expect(() => updateWatermarkPreset(b.id, '')).toThrow('Preset text cannot be empty');
    expect(listWatermarkPresets().map((p) => p.text)).toEqual(['Foo Pictures', 'Bar Films']);
  });

  it('ids are UUIDs, or "wm_" + time in base 36 + 8 random characters without them', () => {
    expect(addWatermarkPreset('x').id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-/);
    vi.stubGlobal('crypto', { getRandomValues: crypto.getRandomValues.bind(crypto) });
    vi.spyOn(Date, 'now').mockReturnValue(36 ** 3);
    expect(addWatermarkPreset('y').id).toMatch(/^wm_1000_[0-9a-z]{8}$/);
    vi.unstubAllGlobals();
  });

  it('reads unusable storage as no presets and skips malformed entries', () => {
    for (const text of ['not json', '{"id":"a","text":"b"}', 'null']) {
      localStorage.setItem(KEY, text);
      expect(listWatermarkPresets()).toEqual([]);
    }
    const good = { id: 'g', text: 'Good', createdAt: 1, updatedAt: 1 };
    localStorage.setItem(KEY, JSON.stringify([null, 'x', { id: 1, text: 'n' }, { id: 'i' }, good]));
    expect(listWatermarkPresets()).toEqual([good]);
  });

  it('removing the last used preset forgets it was used; removing another leaves it', () => {
    const a = addWatermarkPreset('A');
    const b = addWatermarkPreset('B');
    const c = addWatermarkPreset('C');
    markWatermarkUsed(b.id);
    expect(lastUsedWatermarkPreset()).toEqual(b);
    expect(removeWatermarkPreset(a.id)).toBe(true);
    expect(localStorage.getItem(LAST)).toBe(b.id);
    expect(removeWatermarkPreset('unknown')).toBe(false);
    expect(removeWatermarkPreset(b.id)).toBe(true);
    expect(localStorage.getItem(LAST)).toBeNull();
    expect(lastUsedWatermarkPreset()).toBeNull();
    expect(listWatermarkPresets()).toEqual([c]);
  });

  it('lists by text ignoring case and accents', () => {
    const presets = ['beta', 'Alpha', 'Ärger'].map((t) => addWatermarkPreset(t));
    expect(sortedWatermarkPresets(presets).map((p) => p.text)).toEqual(['Alpha', 'Ärger', 'beta']);
  });
});
