// The watermark texts burned into exported multicams ("Property of …"), kept in local storage,
// and which one was used last, so the export can propose it again.

import { randomBase36 } from '../documents/carrier';
import { readStored, readStoredJson, removeStored, writeStored } from '../services/storage';

export interface WatermarkPreset {
  id: string;
  text: string;
  /** Epoch milliseconds. */
  createdAt: number;
  updatedAt: number;
}

export const WATERMARK_PRESETS_KEY = 'velkora-watermark-presets';
export const WATERMARK_LAST_USED_KEY = 'velkora-watermark-last-used';
export const PRESET_TEXT_EMPTY = 'Preset text cannot be empty';

function presetId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  return `wm_${Date.now().toString(36)}_${randomBase36(8)}`;
}

function usableText(text: string): string {
  const trimmed = text.trim();
  if (trimmed === '') throw new Error(PRESET_TEXT_EMPTY);
  return trimmed;
}

/** Every stored preset; entries without a text id and a text text are left out. */
export function listWatermarkPresets(): WatermarkPreset[] {
  const stored = readStoredJson(WATERMARK_PRESETS_KEY);
  if (!Array.isArray(stored)) return [];
  return stored.filter(
    (p): p is WatermarkPreset => p !== null && typeof p === 'object' && typeof p.id === 'string' && typeof p.text === 'string',
  );
}

function writePresets(presets: WatermarkPreset[]): void {
  writeStored(WATERMARK_PRESETS_KEY, JSON.stringify(presets));
}

/** The new preset, appended. Fails with "Preset text cannot be empty" for a blank text. */
export function addWatermarkPreset(text: string): WatermarkPreset {
  const now = Date.now();
  const preset: WatermarkPreset = { id: presetId(), text: usableText(text), createdAt: now, updatedAt: now };
  writePresets([...listWatermarkPresets(), preset]);
  return preset;
}

/** The changed preset, or null when there is none with that id; a blank text fails as for adding. */
export function updateWatermarkPreset(id: string, text: string): WatermarkPreset | null {
  const usable = usableText(text);
  const presets = listWatermarkPresets();
  const index = presets.findIndex((p) => p.id === id);
  if (index < 0) return null;
  const updated = { ...presets[index], text: usable, updatedAt: Date.now() };
  presets[index] = updated;
  writePresets(presets);
  return updated;
}

/** False when there is no such preset; removing the last used one forgets that it was. */
export function removeWatermarkPreset(id: string): boolean {
  const presets = listWatermarkPresets();
  const kept = presets.filter((p) => p.id !== id);
  if (kept.length === presets.length) return false;
  writePresets(kept);
  if (readStored(WATERMARK_LAST_USED_KEY) === id) removeStored(WATERMARK_LAST_USED_KEY);
  return true;
}

/** The preset used last, or null. */
export function lastUsedWatermarkPreset(): WatermarkPreset | null {
  const id = readStored(WATERMARK_LAST_USED_KEY);
  if (id === null) return null;
  return listWatermarkPresets().find((p) => p.id === id) ?? null;
}

/** Records that an export has started with this preset. */
export function markWatermarkUsed(id: string): void {
  writeStored(WATERMARK_LAST_USED_KEY, id);
}

const byText = new Intl.Collator(undefined, { sensitivity: 'base' });

/** The presets as the list shows them: by text, ignoring case and accents. */
export function sortedWatermarkPresets(presets: WatermarkPreset[]): WatermarkPreset[] {
  return [...presets].sort((a, b) => byText.compare(a.text, b.text));
}
