// What each vault session edits: sequences built on the Record (clips in play order, and the
// snips playback skips), subclips, and a trash that keeps what was deleted for about a week.
// One store for every session, kept in local storage and mirrored to a durable file so that a
// cleared web cache does not lose a day's cutting. Every change replaces the value with copies,
// so a reader never sees a record change under it; a change that finds nothing writes nothing.

import { get, writable, type Readable, type Writable } from 'svelte/store';
import { randomBase36 } from '../documents/carrier';
import { durableMirror } from '../documents/editStores';
import { readStoredJson, writeStored } from '../services/storage';
import { splitRanges, type SnipRow } from './editSteps';

export interface SequenceClip {
  id: string;
  assetId: string;
  name: string;
  /** The URL the clip was dropped with. */
  url: string;
  inMs: number;
  outMs: number;
  durMs: number;
}

/** A range of the sequence's time line that playback skips and exports leave out. */
export interface Snip {
  inMs: number;
  outMs: number;
}

export interface Sequence {
  id: string;
  name: string;
  reviewAssetId: string;
  reviewName: string;
  snips: Snip[];
  clips: SequenceClip[];
  createdAt: number;
}

export interface Subclip {
  id: string;
  name: string;
  sourceAssetId: string;
  sourceName: string;
  inMs: number;
  outMs: number;
  createdAt: number;
}

export interface SubclipInput {
  name?: string;
  sourceAssetId: string;
  sourceName: string;
  inMs: number;
  outMs: number;
}

export interface TrashedSequence {
  id: string;
  deletedAt: number;
  item: Sequence;
}

export interface TrashedSubclip {
  id: string;
  deletedAt: number;
  item: Subclip;
}

export interface TrashedSnip {
  id: string;
  deletedAt: number;
  seqId: string;
  seqName: string;
  snip: Snip;
}

export interface SessionTrash {
  sequences: TrashedSequence[];
  subclips: TrashedSubclip[];
  snips: TrashedSnip[];
}

export interface EditsRecord {
  sequences: Sequence[];
  subclips: Subclip[];
  trash: SessionTrash;
}

/** Session id → that session's edits. */
export type SessionEditsMap = Record<string, EditsRecord>;

const STORE_KEY = 'velkora.sessionEdits.v1';
const DAY_MS = 86_400_000;

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function storedMap(value: unknown): SessionEditsMap {
  return isRecord(value) ? (value as SessionEditsMap) : {};
}

const list = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

/** A record as stored, with whatever lists it lacks (an older or hand-edited value) made empty. */
function complete(record: unknown): EditsRecord {
  const r = isRecord(record) ? record : {};
  const trash = isRecord(r.trash) ? r.trash : {};
  return {
    sequences: list<Sequence>(r.sequences),
    subclips: list<Subclip>(r.subclips),
    trash: {
      sequences: list<TrashedSequence>(trash.sequences),
      subclips: list<TrashedSubclip>(trash.subclips),
      snips: list<TrashedSnip>(trash.snips),
    },
  };
}

/** "<prefix>_<epoch ms in base 36>_<five random base-36 characters>". */
export function newEditId(prefix: string, nowMs = Date.now()): string {
  return `${prefix}_${nowMs.toString(36)}_${randomBase36(5)}`;
}

// ---- trash expiry -------------------------------------------------------------------------------

/**
 * The end of the local calendar day seven days after the deletion: counted by the calendar, not
 * by 7 × 24 hours, so a week across a clock change still ends at midnight.
 */
export function trashExpiry(deletedAt: number): number {
  const d = new Date(deletedAt);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate() + 7, 23, 59, 59, 999).getTime();
}

/** Whole days, rounded up, until `purgeAtMs`; never below 0. */
export function daysUntilPurge(purgeAtMs: number, nowMs = Date.now()): number {
  return Math.max(0, Math.ceil((purgeAtMs - nowMs) / DAY_MS));
}

/** Whole days, rounded up, until the entry is purged; never below 0. */
export function trashDaysLeft(deletedAt: number, nowMs = Date.now()): number {
  return daysUntilPurge(trashExpiry(deletedAt), nowMs);
}

export function purgesInTitle(days: number): string {
  return `Purges in ${days} ${days === 1 ? 'day' : 'days'}`;
}

function withoutExpired(map: SessionEditsMap, nowMs: number): SessionEditsMap | null {
  let changed = false;
  const next: SessionEditsMap = {};
  for (const [sessionId, stored] of Object.entries(map)) {
    const record = complete(stored);
    const live = <T extends { deletedAt: number }>(entries: T[]) => entries.filter((e) => !(trashExpiry(e.deletedAt) < nowMs));
    const trash = {
      sequences: live(record.trash.sequences),
      subclips: live(record.trash.subclips),
      snips: live(record.trash.snips),
    };
    const dropped =
      trash.sequences.length !== record.trash.sequences.length ||
      trash.subclips.length !== record.trash.subclips.length ||
      trash.snips.length !== record.trash.snips.length;
    changed ||= dropped;
    next[sessionId] = dropped ? { ...record, trash } : stored;
  }
  return changed ? next : null;
}

// ---- the store ----------------------------------------------------------------------------------

const edits = writable<SessionEditsMap>(storedMap(readStoredJson(STORE_KEY)));
edits.subscribe((map) => writeStored(STORE_KEY, JSON.stringify(map)));

/** Every session's edits; changed only through the operations below. */
export const sessionEdits: Readable<SessionEditsMap> = { subscribe: edits.subscribe };

/** Drops expired trash entries in every session; the page does this once as it starts. */
export function purgeExpiredTrash(nowMs = Date.now()): void {
  const next = withoutExpired(get(edits), nowMs);
  if (next !== null) edits.set(next);
}

/** A value restored from the durable file goes through the same reading and purge as local storage. */
const mirroredEdits: Writable<SessionEditsMap> = {
  subscribe: edits.subscribe,
  set: (value) => {
    const map = storedMap(value);
    edits.set(withoutExpired(map, Date.now()) ?? map);
  },
  update: (fn) => mirroredEdits.set(fn(get(edits))),
};

let mirror: (() => void) | null = null;

/** Mirrors the store to "durable-session-edits.json"; once per page. */
export function mirrorSessionEdits(): void {
  mirror ??= durableMirror('session-edits', mirroredEdits, (map) => !isRecord(map) || Object.keys(map).length === 0);
}

const EMPTY: EditsRecord = { sequences: [], subclips: [], trash: { sequences: [], subclips: [], snips: [] } };

/** The session's record, or the empty record when the id is empty or has none. */
export function sessionEditsOf(map: SessionEditsMap, sessionId: string): EditsRecord {
  if (sessionId === '' || !Object.hasOwn(map, sessionId)) return complete(EMPTY);
  return complete(map[sessionId]);
}

export function sessionTrash(map: SessionEditsMap, sessionId: string): SessionTrash {
  return sessionEditsOf(map, sessionId).trash;
}

function findSequence(map: SessionEditsMap, sessionId: string, sequenceId: string): Sequence | null {
  if (sessionId === '' || sequenceId === '') return null;
  return sessionEditsOf(map, sessionId).sequences.find((s) => s.id === sequenceId) ?? null;
}

export function sequenceClips(map: SessionEditsMap, sessionId: string, sequenceId: string): SequenceClip[] {
  return findSequence(map, sessionId, sequenceId)?.clips ?? [];
}

export function sequenceSnips(map: SessionEditsMap, sessionId: string, sequenceId: string): Snip[] {
  return findSequence(map, sessionId, sequenceId)?.snips ?? [];
}

/**
 * Replaces the session's record with what `change` makes of a copy of it; `change` answers
 * false when what it was asked to change does not exist, and then nothing is written. Only
 * `create` makes a missing record.
 */
function changeRecord(sessionId: string, change: (record: EditsRecord) => boolean, create = false): boolean {
  if (sessionId === '') return false;
  const map = get(edits);
  if (!create && !Object.hasOwn(map, sessionId)) return false;
  const record = structuredClone(sessionEditsOf(map, sessionId));
  if (!change(record)) return false;
  edits.set({ ...map, [sessionId]: record });
  return true;
}

function changeSequence(sessionId: string, sequenceId: string, change: (sequence: Sequence) => boolean): boolean {
  return changeRecord(sessionId, (record) => {
    const sequence = record.sequences.find((s) => s.id === sequenceId);
    return sequence !== undefined && change(sequence);
  });
}

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, Math.trunc(value)));
const validIndex = (index: number, length: number) => Number.isInteger(index) && index >= 0 && index < length;

function clipCopy(clip: Omit<SequenceClip, 'id'>): SequenceClip {
  return {
    id: newEditId('clip'),
    assetId: clip.assetId,
    name: clip.name,
    url: clip.url,
    inMs: clip.inMs,
    outMs: clip.outMs,
    durMs: clip.durMs,
  };
}

/** A new sequence holding the clip, named after it; its id. */
export function createSequence(sessionId: string, firstClip: Omit<SequenceClip, 'id'>): string {
  const now = Date.now();
  const id = newEditId('seq', now);
  const name = firstClip.name || 'New sequence';
  const made = changeRecord(
    sessionId,
    (record) => {
      record.sequences.push({ id, name, reviewAssetId: '', reviewName: name, snips: [], clips: [clipCopy(firstClip)], createdAt: now });
      return true;
    },
    true,
  );
  return made ? id : '';
}

export function addSequenceClip(sessionId: string, sequenceId: string, clip: Omit<SequenceClip, 'id'>): void {
  changeSequence(sessionId, sequenceId, (sequence) => {
    sequence.clips.push(clipCopy(clip));
    return true;
  });
}

export function insertSequenceClip(sessionId: string, sequenceId: string, index: number, clip: Omit<SequenceClip, 'id'>): void {
  changeSequence(sessionId, sequenceId, (sequence) => {
    sequence.clips.splice(clamp(index, 0, sequence.clips.length), 0, clipCopy(clip));
    return true;
  });
}

/** Splits the clip `offsetMs` after where it starts playing; a point outside it changes nothing. */
export function splitSequenceClip(sessionId: string, sequenceId: string, clipIndex: number, offsetMs: number): void {
  changeSequence(sessionId, sequenceId, (sequence) => {
    if (!validIndex(clipIndex, sequence.clips.length)) return false;
    const clip = sequence.clips[clipIndex];
    const ranges = splitRanges(clip, offsetMs);
    if (ranges === null) return false;
    sequence.clips.splice(clipIndex, 1, ...ranges.map((range) => clipCopy({ ...clip, ...range })));
    return true;
  });
}

export function removeSequenceClip(sessionId: string, sequenceId: string, clipIndex: number): void {
  changeSequence(sessionId, sequenceId, (sequence) => {
    if (!validIndex(clipIndex, sequence.clips.length)) return false;
    sequence.clips.splice(clipIndex, 1);
    return true;
  });
}

export function moveSequenceClip(sessionId: string, sequenceId: string, from: number, to: number): void {
  changeSequence(sessionId, sequenceId, (sequence) => {
    if (!validIndex(from, sequence.clips.length)) return false;
    const [clip] = sequence.clips.splice(from, 1);
    sequence.clips.splice(clamp(to, 0, sequence.clips.length), 0, clip);
    return true;
  });
}

export function setSequenceSnips(sessionId: string, sequenceId: string, snips: readonly Snip[]): void {
  changeSequence(sessionId, sequenceId, (sequence) => {
    sequence.snips = snips.map((s) => ({ inMs: s.inMs, outMs: s.outMs }));
    return true;
  });
}

export function renameSequence(sessionId: string, sequenceId: string, name: string): void {
  const trimmed = name.trim();
  if (trimmed === '') return;
  changeSequence(sessionId, sequenceId, (sequence) => {
    sequence.name = trimmed;
    return true;
  });
}

export function renameSubclip(sessionId: string, subclipId: string, name: string): void {
  const trimmed = name.trim();
  if (trimmed === '') return;
  changeRecord(sessionId, (record) => {
    const subclip = record.subclips.find((s) => s.id === subclipId);
    if (subclip === undefined) return false;
    subclip.name = trimmed;
    return true;
  });
}

export function createSubclip(sessionId: string, input: SubclipInput): string {
  const now = Date.now();
  const id = newEditId('sub', now);
  const made = changeRecord(
    sessionId,
    (record) => {
      record.subclips.push({
        id,
        name: input.name || input.sourceName,
        sourceAssetId: input.sourceAssetId,
        sourceName: input.sourceName,
        inMs: Math.min(input.inMs, input.outMs),
        outMs: Math.max(input.inMs, input.outMs),
        createdAt: now,
      });
      return true;
    },
    true,
  );
  return made ? id : '';
}

type Kept = 'sequences' | 'subclips';

/** Moves a live sequence or subclip into the trash, under a new id with `prefix`. */
function moveToTrash(sessionId: string, kind: Kept, prefix: string, id: string): void {
  changeRecord(sessionId, (record) => {
    const live: { id: string }[] = record[kind];
    const index = live.findIndex((s) => s.id === id);
    if (index < 0) return false;
    const now = Date.now();
    const [item] = live.splice(index, 1);
    (record.trash[kind] as { id: string; deletedAt: number; item: unknown }[]).push({ id: newEditId(prefix, now), deletedAt: now, item });
    return true;
  });
}

/** Appends a trashed sequence or subclip to its live list and drops the entry. */
function restoreFromTrash(sessionId: string, kind: Kept, trashId: string): void {
  changeRecord(sessionId, (record) => {
    const entries: { id: string; item: unknown }[] = record.trash[kind];
    const index = entries.findIndex((e) => e.id === trashId);
    if (index < 0) return false;
    (record[kind] as unknown[]).push(entries.splice(index, 1)[0].item);
    return true;
  });
}

export function trashSequence(sessionId: string, sequenceId: string): void {
  moveToTrash(sessionId, 'sequences', 'tseq', sequenceId);
}

export function trashSubclip(sessionId: string, subclipId: string): void {
  moveToTrash(sessionId, 'subclips', 'tsub', subclipId);
}

export function trashSnip(sessionId: string, sequenceId: string, snipIndex: number): void {
  changeRecord(sessionId, (record) => {
    const sequence = record.sequences.find((s) => s.id === sequenceId);
    if (sequence === undefined || !validIndex(snipIndex, sequence.snips.length)) return false;
    const now = Date.now();
    const [snip] = sequence.snips.splice(snipIndex, 1);
    record.trash.snips.push({ id: newEditId('tsnip', now), deletedAt: now, seqId: sequence.id, seqName: sequence.name, snip });
    return true;
  });
}

export function restoreSequence(sessionId: string, trashId: string): void {
  restoreFromTrash(sessionId, 'sequences', trashId);
}

export function restoreSubclip(sessionId: string, trashId: string): void {
  restoreFromTrash(sessionId, 'subclips', trashId);
}

/**
 * Puts the snip back at the end of its sequence's snips. A sequence that is itself in the
 * trash takes it back there, so it returns with the sequence; with the sequence gone for good
 * the snip stays in the trash rather than being lost.
 */
export function restoreSnip(sessionId: string, trashId: string): void {
  changeRecord(sessionId, (record) => {
    const index = record.trash.snips.findIndex((e) => e.id === trashId);
    if (index < 0) return false;
    const entry = record.trash.snips[index];
    const home =
      record.sequences.find((s) => s.id === entry.seqId) ?? record.trash.sequences.find((e) => e.item.id === entry.seqId)?.item;
    if (home === undefined) return false;
    home.snips = [...list<Snip>(home.snips), entry.snip];
    record.trash.snips.splice(index, 1);
    return true;
  });
}

export function purgeTrashItem(sessionId: string, trashId: string): void {
  changeRecord(sessionId, (record) => {
    const before = record.trash.sequences.length + record.trash.subclips.length + record.trash.snips.length;
    record.trash.sequences = record.trash.sequences.filter((e) => e.id !== trashId);
    record.trash.subclips = record.trash.subclips.filter((e) => e.id !== trashId);
    record.trash.snips = record.trash.snips.filter((e) => e.id !== trashId);
    return record.trash.sequences.length + record.trash.subclips.length + record.trash.snips.length !== before;
  });
}

export function removeSessionEdits(sessionId: string): void {
  const map = get(edits);
  if (!Object.hasOwn(map, sessionId)) return;
  const next = { ...map };
  delete next[sessionId];
  edits.set(next);
}

// ---- the snip panel -----------------------------------------------------------------------------

export interface SnipPanelData {
  sequenceName: string;
  rows: SnipRow[];
  canUndo: boolean;
}

export type SnipPanelAction = { kind: 'unsnip'; index: number } | { kind: 'undo' } | { kind: 'export' };

/** What the workspace shows of the current sequence's snips; null while no sequence is current. */
export const snipPanelData = writable<SnipPanelData | null>(null);

/** The snip panel's request, taken and reset to null by the workspace. */
export const snipPanelAction = writable<SnipPanelAction | null>(null);
