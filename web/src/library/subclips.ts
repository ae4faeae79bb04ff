// The named IN/OUT ranges kept per asset in local storage; a list that cannot be read is none.

import { readStoredJson, writeStored } from '../services/storage';

export interface Subclip {
  id: string;
  name: string;
  inSecs: number;
  outSecs: number;
}

const KEY_PREFIX = 'velkora.qrv2.subclips.';

export function subclipsKey(assetId: string): string {
  return KEY_PREFIX + assetId;
}

function isSubclip(value: unknown): value is Subclip {
  if (value === null || typeof value !== 'object') return false;
  const v = value as Record<string, unknown>;
  return (
    typeof v.id === 'string' &&
    typeof v.name === 'string' &&
    typeof v.inSecs === 'number' &&
    typeof v.outSecs === 'number' &&
    Number.isFinite(v.inSecs) &&
    Number.isFinite(v.outSecs)
  );
}

export function loadSubclips(assetId: string): Subclip[] {
  const stored = readStoredJson(subclipsKey(assetId));
  return Array.isArray(stored) ? stored.filter(isSubclip) : [];
}

export function saveSubclips(assetId: string, list: readonly Subclip[]): void {
  writeStored(subclipsKey(assetId), JSON.stringify(list));
}

function randomTail(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(6));
  return Array.from(bytes, (b) => (b % 36).toString(36)).join('');
}

/** A new sub-clip at the end of the list, named by its place. */
export function newSubclip(list: readonly Subclip[], inSecs: number, outSecs: number, now = Date.now()): Subclip {
  return { id: `sub_${now}_${randomTail()}`, name: `Sub-clip ${list.length + 1}`, inSecs, outSecs };
}
