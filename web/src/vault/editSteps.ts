// The vault workspace's editing steps without a screen: a dropped clip made ready for the
// Record, where a clip goes in at the playhead, splits, subclips from marks, snips and their
// undo, and the snip list a user exports as markers.

import { clipAtRecordTime, clipDurationMs, clipSourceInMs, vaultTimecode } from './recordTime';
import type { SequenceClip, Snip, SubclipInput } from './sessionEdits';

export const DURATION_LOADING = "Can't add this clip yet — its duration is still loading. Try again in a moment.";

/** A clip dropped on the Record, before it belongs to a sequence. */
export type PendingClip = Omit<SequenceClip, 'id'>;

const finite = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
const text = (value: unknown): string => (typeof value === 'string' ? value : '');

/** A drop payload as a pending clip: numbers default to 0, the name to "Clip". */
export function pendingClip(payload: Partial<Record<keyof PendingClip, unknown>>): PendingClip {
  return {
    assetId: text(payload.assetId),
    name: text(payload.name) || 'Clip',
    url: text(payload.url),
    inMs: finite(payload.inMs),
    outMs: finite(payload.outMs),
    durMs: finite(payload.durMs),
  };
}

/**
 * The clip with a duration it can be placed by: its own when positive, else the asset's measured
 * one, else its marked range; a whole-asset clip also gets an Out. Null while none is known yet.
 */
export function withKnownDuration(clip: PendingClip, measuredMs: number | null | undefined): PendingClip | null {
  if (clip.durMs > 0) return clip;
  const measured = finite(measuredMs);
  const d = measured > 0 ? measured : clip.outMs > clip.inMs ? clip.outMs - clip.inMs : 0;
  if (d <= 0) return null;
  return { ...clip, durMs: d, outMs: clip.outMs <= clip.inMs ? clip.inMs + d : clip.outMs };
}

/** Where a clip inserted at Record time `t` goes: before the first clip whose midpoint lies after t. */
export function insertionIndex(clips: readonly Pick<SequenceClip, 'inMs' | 'outMs' | 'durMs'>[], t: number): number {
  let start = 0;
  for (let index = 0; index < clips.length; index += 1) {
    const duration = clipDurationMs(clips[index]);
    if (start + duration / 2 > t) return index;
    start += duration;
  }
  return clips.length;
}

/** The clip the Record In falls in (the first whose end lies after it) and the offset into it. */
export function splitPoint(
  clips: readonly Pick<SequenceClip, 'inMs' | 'outMs' | 'durMs'>[],
  recordInMs: number,
): { index: number; offsetMs: number } | null {
  let start = 0;
  for (let index = 0; index < clips.length; index += 1) {
    const end = start + clipDurationMs(clips[index]);
    if (end > recordInMs) return { index, offsetMs: recordInMs - start };
    start = end;
  }
  return null;
}

/**
 * The two source ranges a clip splits into `offsetMs` after where it starts playing, or null when
 * that point is not strictly inside it. A whole-asset clip plays from 0 whatever In it stores,
 * so it is cut from 0.
 */
export function splitRanges(
  clip: Pick<SequenceClip, 'inMs' | 'outMs' | 'durMs'>,
  offsetMs: number,
): [{ inMs: number; outMs: number }, { inMs: number; outMs: number }] | null {
  const c = clipSourceInMs(clip);
  const e = clip.outMs > clip.inMs ? clip.outMs : c + finite(clip.durMs);
  const s = Math.round(c + offsetMs);
  if (!(c < s && s < e)) return null;
  return [
    { inMs: c, outMs: s },
    { inMs: s, outMs: e },
  ];
}

/** The subclip the Source's marks make, or null without both marks or a Source asset. */
export function subclipFromSourceMarks(
  markIn: number | null,
  markOut: number | null,
  sourceAssetId: string,
  sourceName: string,
): SubclipInput | null {
  if (markIn === null || markOut === null || sourceAssetId === '') return null;
  return { sourceAssetId, sourceName: sourceName || 'Source', inMs: markIn, outMs: markOut };
}

/**
 * The subclip the Record's marks make, as times of the loaded review's asset, else of the first
 * sequence clip's; null without both marks or either asset.
 */
export function subclipFromRecordMarks(
  markIn: number | null,
  markOut: number | null,
  reviewAssetId: string,
  clips: readonly Pick<SequenceClip, 'assetId'>[],
  sequenceName: string,
): SubclipInput | null {
  if (markIn === null || markOut === null) return null;
  const sourceAssetId = reviewAssetId || (clips[0]?.assetId ?? '');
  if (sourceAssetId === '') return null;
  return {
    sourceAssetId,
    sourceName: sequenceName || 'Sequence',
    inMs: Math.min(markIn, markOut),
    outMs: Math.max(markIn, markOut),
  };
}

/** The snips with [min, max] of two marks added, sorted by In; overlapping or touching snips merge. */
export function addSnip(snips: readonly Snip[], markA: number, markB: number): Snip[] {
  const all = [...snips, { inMs: Math.min(markA, markB), outMs: Math.max(markA, markB) }].sort((a, b) => a.inMs - b.inMs);
  const merged: Snip[] = [];
  for (const snip of all) {
    const last = merged.at(-1);
    if (last !== undefined && snip.inMs <= last.outMs) last.outMs = Math.max(last.outMs, snip.outMs);
    else merged.push({ inMs: snip.inMs, outMs: snip.outMs });
  }
  return merged;
}

export const UNDO_DEPTH = 30;

/** Earlier snip lists of one sequence, newest last; the oldest go beyond thirty. */
export class UndoHistory {
  private lists: Snip[][] = [];

  get size(): number {
    return this.lists.length;
  }

  push(snips: readonly Snip[]): void {
    this.lists.push(snips.map((s) => ({ ...s })));
    if (this.lists.length > UNDO_DEPTH) this.lists.splice(0, this.lists.length - UNDO_DEPTH);
  }

  /** The newest list, taken out of the history; null when there is none. */
  undo(): Snip[] | null {
    return this.lists.pop() ?? null;
  }

  clear(): void {
    this.lists = [];
  }
}

export interface SnipRow {
  /** Position + 1, as the panel and the exported list name the snip. */
  n: number;
  index: number;
  inMs: number;
  outMs: number;
  inTod: number;
  outTod: number;
  /** The asset under In and the time in it. */
  assetId: string;
  srcMs: number;
}

/** One row per snip in list order; `timeOfDay` maps a Record time as the Record shows it. */
export function snipRows(
  snips: readonly Snip[],
  clips: readonly SequenceClip[],
  timeOfDay: (recordMs: number) => number,
  reviewAssetId: string,
): SnipRow[] {
  return snips.map((snip, index) => {
    const held = clipAtRecordTime(clips, snip.inMs);
    return {
      n: index + 1,
      index,
      inMs: snip.inMs,
      outMs: snip.outMs,
      inTod: timeOfDay(snip.inMs),
      outTod: timeOfDay(snip.outMs),
      assetId: held ? held.clip.assetId : reviewAssetId,
      srcMs: held ? clipSourceInMs(held.clip) + (snip.inMs - held.startMs) : snip.inMs,
    };
  });
}

/** What the exported list names its author: the profile's names, else the identity's, else "Velkora". */
export function snipUserName(
  profile: Record<string, unknown> | null,
  identity: { displayName?: string | null; email?: string | null } | null,
): string {
  const full = [text(profile?.firstName).trim(), text(profile?.lastName).trim()].filter((p) => p !== '').join(' ');
  if (full !== '') return full;
  const candidates = [text(profile?.name), text(identity?.displayName), text(identity?.email).split('@')[0]];
  return candidates.map((c) => c.trim()).find((c) => c !== '') ?? 'Velkora';
}

/**
 * The marker list: one tab-separated line per snip in time-of-day order, each ending in a line
 * feed. A tab or line break in the name would break the line apart, so they become spaces.
 */
export function snipListText(rows: readonly SnipRow[], userName: string): string {
  const name = userName.replace(/\r\n|[\t\r\n]/g, ' ');
  return [...rows]
    .sort((a, b) => a.inTod - b.inTod)
    .map((row) => [name, vaultTimecode(row.inTod), 'V1', 'red', `Snip ${row.n} — out ${vaultTimecode(row.outTod)}`, '1'].join('\t') + '\n')
    .join('');
}

/** "<first name given, without its extension, safe for a file name>_sniplist.txt". */
export function snipListFileName(...names: (string | null | undefined)[]): string {
  const name = names.find((n): n is string => typeof n === 'string' && n !== '') ?? 'snip-list';
  const safe = name.replace(/\.[\p{L}\p{Nd}]+$/u, '').replace(/[^\p{L}\p{Nd}_.-]+/gu, '_');
  return `${safe}_sniplist.txt`;
}
