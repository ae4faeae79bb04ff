// Drag and drop in the vault workspace: what a drag carries and how a drop is read. Drop data
// comes from outside the workspace (the asset tree, another window, the file manager), so it is
// read defensively: JSON only, known keys only, finite numbers, names kept as plain text.

import type { PendingClip } from '../editSteps';
import type { VaultAngle } from '../workspaceModel';

export const SOURCE_TYPE = 'application/x-velkora-source';
export const ASSET_TYPE = 'application/x-qrv-asset';
const TEXT_TYPE = 'text/plain';
const SEQCLIP_PREFIX = 'seqclip:';

/** A clip dragged from the Source stage or an angle lane: a sequence clip in the making. */
export interface SourcePayload extends PendingClip {
  /** Only from an angle lane. */
  angleIdx?: number;
  clipIdx?: number;
}

/** An asset of the library. */
export interface AssetPayload {
  assetId: string;
  name: string;
}

export type Drop = { kind: 'source'; payload: SourcePayload } | { kind: 'asset'; asset: AssetPayload } | { kind: 'seqclip'; index: number };

/** The parts of a `DataTransfer` a drag start writes. */
export interface DragWriter {
  setData(type: string, data: string): void;
  effectAllowed: DataTransfer['effectAllowed'];
}

/** The parts of a `DataTransfer` a drop reads. */
export interface DragReader {
  readonly types: readonly string[];
  getData(type: string): string;
}

// Custom types may not leave the page in every web view; the same text under "text/plain"
// carries the drag where they are dropped.
function writeBoth(dt: DragWriter, type: string, value: unknown): void {
  const text = JSON.stringify(value);
  dt.setData(type, text);
  dt.setData(TEXT_TYPE, text);
}

export function writeSourceDrag(dt: DragWriter, payload: SourcePayload): void {
  writeBoth(dt, SOURCE_TYPE, payload);
  dt.effectAllowed = 'copy';
}

export function writeAssetDrag(dt: DragWriter, asset: AssetPayload): void {
  writeBoth(dt, ASSET_TYPE, { qrvAsset: { assetId: asset.assetId, name: asset.name } });
  dt.effectAllowed = 'copy';
}

export function writeSeqClipDrag(dt: DragWriter, index: number): void {
  dt.setData(TEXT_TYPE, `${SEQCLIP_PREFIX}${index}`);
  dt.effectAllowed = 'move';
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

const NUMBERS = ['inMs', 'outMs', 'durMs'] as const;
const INDEXES = ['angleIdx', 'clipIdx'] as const;

function readObject(value: Record<string, unknown>): Drop | null {
  if ('qrvAsset' in value) {
    const inner = value.qrvAsset;
    if (!isRecord(inner) || typeof inner.assetId !== 'string' || inner.assetId === '') return null;
    return { kind: 'asset', asset: { assetId: inner.assetId, name: text(inner.name) } };
  }
  if (typeof value.assetId !== 'string' || value.assetId === '') return null;
  if (!('url' in value)) return { kind: 'asset', asset: { assetId: value.assetId, name: text(value.name) } };
  if (typeof value.url !== 'string') return null;
  const payload: SourcePayload = { assetId: value.assetId, name: text(value.name), url: value.url, inMs: 0, outMs: 0, durMs: 0 };
  for (const key of NUMBERS) {
    const n = value[key];
    if (n === undefined) continue;
    if (typeof n !== 'number' || !Number.isFinite(n)) return null;
    payload[key] = n;
  }
  for (const key of INDEXES) {
    const n = value[key];
    if (n === undefined) continue;
    if (typeof n !== 'number' || !Number.isInteger(n) || n < 0) return null;
    payload[key] = n;
  }
  return { kind: 'source', payload };
}

function readText(data: string): Drop | null {
  if (data.startsWith(SEQCLIP_PREFIX)) {
    const digits = data.slice(SEQCLIP_PREFIX.length);
    return /^\d{1,6}$/.test(digits) ? { kind: 'seqclip', index: Number(digits) } : null;
  }
  let value: unknown;
  try {
    value = JSON.parse(data);
  } catch {
    return null;
  }
  return isRecord(value) ? readObject(value) : null;
}

/** What a drop carries, or null for anything the workspace does not take (files from outside among them). */
export function readDrop(dt: DragReader): Drop | null {
  if (dt.types.includes('Files')) return null;
  for (const type of [SOURCE_TYPE, ASSET_TYPE, TEXT_TYPE]) {
    if (!dt.types.includes(type)) continue;
    const data = dt.getData(type);
    if (data) return readText(data);
  }
  return null;
}

export type SourceDrop = { kind: 'lane-clip'; angle: number; clip: number } | { kind: 'subclip'; assetId: string; name: string };

/** On the Source: a clip of one of this shoot's lanes shows in its lane; any other asset loads as a subclip. */
export function dropOnSource(drop: Drop | null, tracks: readonly VaultAngle[]): SourceDrop | null {
  if (!drop || drop.kind === 'seqclip') return null;
  if (drop.kind === 'asset') return { kind: 'subclip', ...drop.asset };
  const { angleIdx, clipIdx, assetId, name } = drop.payload;
  if (angleIdx !== undefined && clipIdx !== undefined && tracks[angleIdx]?.playableClips[clipIdx]) {
    return { kind: 'lane-clip', angle: angleIdx, clip: clipIdx };
  }
  return { kind: 'subclip', assetId, name };
}

/** On the Record: only a clip that brings its own URL can be added. */
export function dropOnRecord(drop: Drop | null): SourcePayload | null {
  return drop?.kind === 'source' && drop.payload.url !== '' ? drop.payload : null;
}

/** On the review lane: an asset of the library. */
export function dropOnReviewLane(drop: Drop | null): AssetPayload | null {
  return drop?.kind === 'asset' ? drop.asset : null;
}

/** On a sequence bar: the index of the bar being moved. */
export function dropOnSequenceBar(drop: Drop | null): number | null {
  return drop?.kind === 'seqclip' ? drop.index : null;
}
