// Looks for previewing flat log rushes graded. A look is not a colour cube: it is a CSS filter
// text that the page puts on a picture's element and that an export turns into the equivalent
// ffmpeg filters. That text reaches a filter graph, so only a small grammar of it is ever
// accepted from storage or handed on.

import { randomBase36 } from '../documents/carrier';
import { readStoredJson, writeStored } from '../services/storage';

export interface LutPreset {
  id: string;
  name: string;
  /** A CSS filter text; "none" for no look. */
  filter: string;
  builtIn: boolean;
  /** The .cube file a user preset was named after. */
  sourceFileName?: string;
  /** Epoch milliseconds, user presets only. */
  createdAt?: number;
}

export interface NewLutPreset {
  name: string;
  filter?: string;
  sourceFileName?: string;
}

export const NO_LOOK = 'none';
/** What a preset added from a .cube file previews with: the file itself is never read. */
export const CUBE_PREVIEW_FILTER = 'contrast(1.1) saturate(1.05)';
export const UNTITLED_LUT = 'Untitled LUT';

const KEY_PREFIX = 'velkora.lutPresets.';
const NO_PRODUCTION = '_default';
const BUILT_IN_PREFIX = 'lut-builtin-';

const BUILT_IN_TABLE: readonly [suffix: string, name: string, filter: string][] = [
  ['none', 'No LUT (linear)', 'none'],
  ['slog3', 'Sony S-Log3 → Rec.709', 'contrast(1.35) saturate(1.4) brightness(0.96)'],
  ['slog2', 'Sony S-Log2 → Rec.709', 'contrast(1.4) saturate(1.5) brightness(0.94)'],
  ['logc', 'ARRI LogC → Rec.709', 'contrast(1.3) saturate(1.25) brightness(0.97) hue-rotate(-3deg)'],
  ['clog', 'Canon C-Log → Rec.709', 'contrast(1.32) saturate(1.3) brightness(0.97) hue-rotate(2deg)'],
  ['clog3', 'Canon C-Log3 → Rec.709', 'contrast(1.28) saturate(1.22) brightness(0.98) hue-rotate(2deg)'],
  ['vlog', 'Panasonic V-Log → Rec.709', 'contrast(1.32) saturate(1.28) brightness(0.96)'],
  ['blog', 'Blackmagic Film → Rec.709', 'contrast(1.36) saturate(1.4) brightness(0.95)'],
  ['log3g10', 'RED Log3G10 → Rec.709', 'contrast(1.34) saturate(1.32) brightness(0.96) hue-rotate(-2deg)'],
  ['flog', 'Fujifilm F-Log → Rec.709', 'contrast(1.28) saturate(1.25) brightness(0.97)'],
  ['rec709', 'Rec.709 Standard', 'contrast(1.05) saturate(1.0) brightness(1.0)'],
  ['cinematic', 'Cinematic (teal & orange)', 'contrast(1.18) saturate(1.15) hue-rotate(-6deg) sepia(0.05)'],
  ['kodak2383', 'Kodak 2383 — Film Print', 'contrast(1.22) saturate(1.18) brightness(0.98) hue-rotate(-4deg) sepia(0.08)'],
  ['kodak2393', 'Kodak 2393 — Modern Print', 'contrast(1.2) saturate(1.22) brightness(0.99) hue-rotate(-3deg)'],
  ['bleach-bypass', 'Bleach Bypass', 'contrast(1.45) saturate(0.55) brightness(1.02)'],
  ['day-for-night', 'Day for Night', 'contrast(1.3) saturate(0.65) brightness(0.55) hue-rotate(210deg)'],
  ['cross-process', 'Cross Process', 'contrast(1.25) saturate(1.55) brightness(1.02) hue-rotate(-15deg)'],
  ['vintage-film', 'Vintage Film', 'contrast(1.05) saturate(0.85) brightness(1.0) sepia(0.25)'],
  ['faded', 'Faded / Lifted Blacks', 'contrast(0.85) saturate(0.9) brightness(1.05)'],
  ['warm-cinematic', 'Warm Cinematic', 'contrast(1.15) saturate(1.2) brightness(1.0) hue-rotate(-8deg) sepia(0.1)'],
  ['cool-cinematic', 'Cool Cinematic', 'contrast(1.2) saturate(1.1) brightness(0.98) hue-rotate(10deg)'],
  ['moss', 'Moss Green', 'contrast(1.3) saturate(0.78) brightness(0.96) hue-rotate(-12deg) sepia(0.15)'],
  ['matrix', 'Matrix Green', 'contrast(1.2) saturate(0.85) brightness(0.96) hue-rotate(70deg)'],
  ['skin-tone', 'Skin Tone Boost', 'contrast(1.08) saturate(1.12) brightness(1.02) hue-rotate(-3deg)'],
  ['bw-contrast', 'B&W — High Contrast', 'contrast(1.4) saturate(0) brightness(1.0)'],
  ['bw-soft', 'B&W — Soft', 'contrast(1.1) saturate(0) brightness(1.02)'],
  ['sepia', 'Sepia', 'contrast(1.05) saturate(0.4) brightness(1.0) sepia(0.7)'],
];

export const BUILT_IN_LUTS: readonly LutPreset[] = BUILT_IN_TABLE.map(([suffix, name, filter]) => ({
  id: BUILT_IN_PREFIX + suffix,
  name,
  filter,
  builtIn: true,
}));

const NUMBER = String.raw`-?\d+(?:\.\d+)?`;
const LOOK_STEP = String.raw`(?:(?:contrast|saturate|brightness|sepia)\(${NUMBER}\)|hue-rotate\(${NUMBER}deg\))`;
const LOOK_FILTER = new RegExp(`^(?:none|${LOOK_STEP}(?: ${LOOK_STEP})*)$`);

/**
 * Whether `text` is a look this page hands on: "none", or single-space-separated contrast,
 * saturate, brightness and sepia of a plain number and hue-rotate of a number of degrees.
 * Anything else (another function, a unit, a URL, a separator) could reach a filter graph.
 */
export function isLookFilter(text: unknown): text is string {
  return typeof text === 'string' && LOOK_FILTER.test(text);
}

export function lutStoreKey(productionId: string | null | undefined): string {
  return KEY_PREFIX + (productionId ? productionId : NO_PRODUCTION);
}

/** The stored record as read: `user` keeps its entries unchecked, so a write loses none of them. */
interface StoredRecord {
  user: unknown[];
  activeId: string | null;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function readRecord(productionId: string | null | undefined): StoredRecord {
  const value = readStoredJson(lutStoreKey(productionId));
  const record = isObject(value) ? value : {};
  return {
    user: Array.isArray(record.user) ? record.user : [],
    activeId: typeof record.activeId === 'string' ? record.activeId : null,
  };
}

function writeRecord(productionId: string | null | undefined, record: StoredRecord): void {
  writeStored(lutStoreKey(productionId), JSON.stringify(record), (err) => console.warn('[lutStore] write failed:', err));
}

/** The user presets whose look passes the grammar; the others are left out, each said once. */
function userPresets(record: StoredRecord): LutPreset[] {
  const presets: LutPreset[] = [];
  for (const entry of record.user) {
    if (!isObject(entry) || typeof entry.id !== 'string' || entry.id === '') continue;
    if (!isLookFilter(entry.filter)) {
      console.warn(`[lutStore] dropped preset ${entry.id}: filter not allowed`);
      continue;
    }
    const preset: LutPreset = {
      id: entry.id,
      name: typeof entry.name === 'string' && entry.name.trim() !== '' ? entry.name : UNTITLED_LUT,
      filter: entry.filter,
      builtIn: false,
    };
    if (typeof entry.sourceFileName === 'string') preset.sourceFileName = entry.sourceFileName;
    if (typeof entry.createdAt === 'number' && Number.isFinite(entry.createdAt)) preset.createdAt = entry.createdAt;
    presets.push(preset);
  }
  return presets;
}

/** The built-ins in their order, then the user's presets newest first (no `createdAt` counts as 0). */
export function listPresets(productionId: string | null | undefined): LutPreset[] {
  const user = userPresets(readRecord(productionId));
  user.sort((a, b) => (b.createdAt ?? 0) - (a.createdAt ?? 0));
  return [...BUILT_IN_LUTS, ...user];
}

export function getActiveId(productionId: string | null | undefined): string | null {
  return readRecord(productionId).activeId;
}

export function setActiveId(productionId: string | null | undefined, id: string | null): void {
  const record = readRecord(productionId);
  writeRecord(productionId, { user: record.user, activeId: id });
}

export function newLutId(nowMs = Date.now()): string {
  return `lut-${nowMs}-${randomBase36(5)}`;
}

/** Appends a user preset; a look outside the grammar is refused, since reading would drop it. */
export function addPreset(productionId: string | null | undefined, input: NewLutPreset, nowMs = Date.now()): LutPreset {
  const filter = input.filter ?? NO_LOOK;
  if (!isLookFilter(filter)) throw new Error(`[lutStore] filter not allowed: ${filter}`);
  const preset: LutPreset = {
    id: newLutId(nowMs),
    name: input.name.trim() || UNTITLED_LUT,
    filter,
    builtIn: false,
    createdAt: nowMs,
  };
  if (input.sourceFileName !== undefined) preset.sourceFileName = input.sourceFileName;
  const record = readRecord(productionId);
  writeRecord(productionId, { user: [...record.user, preset], activeId: record.activeId });
  return preset;
}

/** Removes a user preset; the active id goes back to none when it named it. */
export function deletePreset(productionId: string | null | undefined, id: string): void {
  const record = readRecord(productionId);
  writeRecord(productionId, {
    user: record.user.filter((entry) => !(isObject(entry) && entry.id === id)),
    activeId: record.activeId === id ? null : record.activeId,
  });
}

/**
 * The built-in or checked user preset with `id`; null for none, an unknown or deleted id, or a
 * stored look outside the grammar, so that what a caller burns in is always a checked look.
 */
export function findPreset(productionId: string | null | undefined, id: string | null | undefined): LutPreset | null {
  if (!id) return null;
  const builtIn = BUILT_IN_LUTS.find((p) => p.id === id);
  if (builtIn) return builtIn;
  return userPresets(readRecord(productionId)).find((p) => p.id === id) ?? null;
}

/** A preset's name from its .cube file's name: no ".cube" ending (any case), "_" and "-" as spaces. */
export function lutNameFromFile(fileName: string): string {
  return fileName
    .replace(/\.cube$/i, '')
    .replace(/[_-]/g, ' ')
    .trim();
}

/**
 * Shows `filter` on the element's own CSS `filter` (a canvas context's `filter` is missing in
 * the desktop's web view). No look, or one outside the grammar, leaves the picture as it is.
 */
export function applyLook(element: HTMLElement | SVGElement, filter: string | null | undefined): void {
  if (filter && filter !== NO_LOOK && !isLookFilter(filter)) {
    console.warn('[LUT] look not applied: filter not allowed');
  }
  if (isLookFilter(filter) && filter !== NO_LOOK) element.style.filter = filter;
  else element.style.removeProperty('filter');
}
