// The rules of a company library's tags without a screen: the dimensions' labels and order, a
// chip's texts, what the assign dialog shows for a selection of files and the one change it
// sends, and the texts the manage dialog turns into new or renamed values.

import { httpsOnly } from '../services/httpsOnly';
import {
  DIMENSION_LABELS,
  LIBRARY_DIMENSIONS,
  tagValueLabel,
  type LibraryDimension,
  type LibraryTags,
} from '../broker/library';

export const PRIMARY_DIMENSIONS: readonly LibraryDimension[] = LIBRARY_DIMENSIONS.slice(0, 3);
export const OTHER_DIMENSIONS: readonly LibraryDimension[] = LIBRARY_DIMENSIONS.slice(3);

/** A file's tags as the library lists them: one value per dimension. */
export type FileDimensions = Record<string, unknown>;

export function dimensionLabel(dimension: string): string {
  return (DIMENSION_LABELS as Record<string, string>)[dimension] ?? dimension;
}

export function chipTooltip(dimension: string, value: string): string {
  return `${dimensionLabel(dimension)}: ${tagValueLabel(value)}`;
}

/** The avatar's letters of a displayed value. */
export function tagInitials(text: string): string {
  const words = text.trim().split(/\s+/).filter((w) => w !== '');
  if (words.length === 0) return '??';
  if (words.length === 1) return words[0].slice(0, 2).toUpperCase();
  return (words[0][0] + words[1][0]).toUpperCase();
}

/** A file's value of one dimension, or null when it has none. */
export function fileValue(dims: FileDimensions | null | undefined, dimension: string): string | null {
  const value = dims?.[dimension];
  return typeof value === 'string' && value !== '' ? value : null;
}

/** The catalog's values of one dimension, as stored. */
export function catalogValues(catalog: LibraryTags | null, dimension: string): string[] {
  const list = catalog?.[dimension];
  return Array.isArray(list) ? list.filter((v): v is string => typeof v === 'string') : [];
}

/** A value's image in the catalog; only `https:` images are shown, so anything else is none. */
export function catalogImage(catalog: LibraryTags | null, dimension: string, value: string | null): string | null {
  if (value === null) return null;
  const images = catalog?.tagImages;
  if (!images || typeof images !== 'object') return null;
  const byValue = (images as Record<string, unknown>)[dimension];
  if (!byValue || typeof byValue !== 'object') return null;
  const url = (byValue as Record<string, unknown>)[value];
  return typeof url === 'string' && httpsOnly(url) ? url : null;
}

export interface SelectionTags {
  /** Dimensions on which every selected file has the same value. */
  values: Record<string, string | null>;
  /** Dimensions on which some file has a value but not all agree. */
  mixed: Set<string>;
}

/** What the assign dialog starts from for the selected files. */
export function selectionTags(assets: Record<string, FileDimensions>): SelectionTags {
  const files = Object.values(assets);
  const values: Record<string, string | null> = {};
  const mixed = new Set<string>();
  for (const dimension of LIBRARY_DIMENSIONS) {
    const seen = files.map((dims) => fileValue(dims, dimension));
    if (seen.every((v) => v === null)) continue;
    if (seen.every((v) => v === seen[0])) values[dimension] = seen[0];
    else mixed.add(dimension);
  }
  return { values, mixed };
}

/** The dimensions that get a field, primary first, once the catalog is known. */
export function fieldDimensions(
  catalog: LibraryTags,
  assets: Record<string, FileDimensions>,
): { primary: LibraryDimension[]; other: LibraryDimension[] } {
  const files = Object.values(assets);
  const has = (d: LibraryDimension) =>
    catalogValues(catalog, d).length > 0 || files.some((dims) => fileValue(dims, d) !== null);
  return { primary: PRIMARY_DIMENSIONS.filter(has), other: OTHER_DIMENSIONS.filter(has) };
}

export const MIXED_OPTION = '— multiple —';
export const CLEAR_OPTION = '(clear)';

export interface FieldOption {
  /** The option's value in the select; "" is "(clear)", null the mixed placeholder. */
  value: string | null;
  label: string;
}

/** A field's choices: the placeholder, "(clear)", the catalog's values, then the files' others. */
export function fieldOptions(
  catalog: LibraryTags,
  assets: Record<string, FileDimensions>,
  dimension: string,
): FieldOption[] {
  const known = catalogValues(catalog, dimension);
  const sorted = [...known].sort((a, b) => a.localeCompare(b));
  const options: FieldOption[] = [
    { value: null, label: MIXED_OPTION },
    { value: '', label: CLEAR_OPTION },
    ...sorted.map((v) => ({ value: v, label: tagValueLabel(v) })),
  ];
  const listed = new Set(known);
  for (const dims of Object.values(assets)) {
    const v = fileValue(dims, dimension);
    if (v === null || listed.has(v)) continue;
    listed.add(v);
    options.push({ value: v, label: `${tagValueLabel(v)} (removed)` });
  }
  return options;
}

/**
 * The one change every selected file gets: each dimension that is not mixed and was given a
 * value ("" clears it). Mixed dimensions and untouched empty ones stay as each file has them.
 */
export function tagChange(values: Record<string, string | null>, mixed: ReadonlySet<string>): Record<string, string> {
  const change: Record<string, string> = {};
  for (const [dimension, value] of Object.entries(values)) {
    if (!mixed.has(dimension)) change[dimension] = value ?? '';
  }
  return change;
}

/** Whether any selected file would end up different; a missing value reads as "". */
export function changeMatters(assets: Record<string, FileDimensions>, change: Record<string, string>): boolean {
  return Object.values(assets).some((dims) =>
    Object.entries(change).some(([dimension, value]) => (fileValue(dims, dimension) ?? '') !== value),
  );
}

/** The new values an add text holds: split at line breaks and commas, minus what is known. */
export function valuesToAdd(text: string, existing: readonly string[]): string[] {
  const known = new Set(existing);
  const out: string[] = [];
  for (const piece of text.split(/[\r\n,]+/)) {
    const value = piece.trim();
    if (value === '' || known.has(value)) continue;
    known.add(value);
    out.push(value);
  }
  return out;
}

/** The new name to send, or null when renaming would do nothing. */
export function renameTarget(oldValue: string, newText: string, existing: readonly string[]): string | null {
  const value = newText.trim();
  if (value === '' || value === oldValue || existing.includes(value)) return null;
  return value;
}

const MANAGE_ORDER = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

/** The manage dialog's order: numbers by value, case and accents ignored. */
export function managedOrder(values: readonly string[]): string[] {
  return [...values].sort(MANAGE_ORDER.compare);
}

export function filesSelectedText(count: number): string {
  return `${count} ${count === 1 ? 'file' : 'files'} selected`;
}
