// The small stores the edit and vault workspaces share and that outlive one screen: the
// user's edit sessions (kept in local storage, mirrored to a durable file in the application
// data folder, synced to the tenant's carrier asset), each session's saved content, the source
// mode, the two one-shot requests other screens send to the workspaces, and which baked
// variants are ready to play.

import { get, writable, type Readable, type Writable } from 'svelte/store';
import type { BrokerClient } from '../broker/client';
import { paths, readTextFile, saveTextFile } from '../core';
import { readStored, readStoredJson, writeStored } from '../services/storage';
import { randomBase36, readEditSessions, writeEditSessions } from './carrier';

// ---- edit sessions ------------------------------------------------------------------------------

export type Visibility = 'public' | 'private';

export interface EditSession {
  id: string;
  name: string;
  createdBy: string;
  createdAt: number;
  lastUsedAt: number;
  /** A list filter: the sessions document itself is shared with every member of the tenant. */
  visibility: Visibility;
  shootCollectionId?: string;
  shootName?: string;
}

const SESSIONS_KEY = 'velkora-edit-sessions';
const CONTENT_KEY = 'velkora-edit-session-content';
const SOURCE_MODE_KEY = 'velkora:sourceMode';
const PUSH_QUIET_MS = 500;

function storedSessions(): EditSession[] {
  const value = readStoredJson(SESSIONS_KEY);
  return Array.isArray(value) ? (value as EditSession[]) : [];
}

const sessions = writable<EditSession[]>(storedSessions());
sessions.subscribe((list) => writeStored(SESSIONS_KEY, JSON.stringify(list)));

/** The user's edit sessions, newest first. */
export const editSessions: Readable<EditSession[]> = { subscribe: sessions.subscribe };

/** The open edit session's id; each page starts with none. */
export const currentSessionId = writable<string | null>(null);

/** Counts local changes, so that a pull that a change overtook is dropped. */
let changes = 0;

function change(update: (list: EditSession[]) => EditSession[]): void {
  changes += 1;
  sessions.update(update);
  schedulePush();
}

export function newSessionId(nowMs = Date.now()): string {
  return `s_${nowMs.toString(36)}_${randomBase36(6)}`;
}

/** A new session, first in the list and current; its id. */
export function createEditSession(name: string, createdBy: string, visibility: Visibility = 'public'): string {
  const now = Date.now();
  const id = newSessionId(now);
  change((list) => [
    {
      id,
      name: name.trim() || `Session ${list.length + 1}`,
      createdBy: createdBy.trim() || 'unknown',
      createdAt: now,
      lastUsedAt: now,
      visibility,
    },
    ...list,
  ]);
  currentSessionId.set(id);
  return id;
}

export function openEditSession(id: string): void {
  const now = Date.now();
  change((list) => list.map((s) => (s.id === id ? { ...s, lastUsedAt: now } : s)));
  currentSessionId.set(id);
}

export function setEditSessionShoot(id: string, shootCollectionId: string, shootName: string): void {
  const now = Date.now();
  change((list) => list.map((s) => (s.id === id ? { ...s, shootCollectionId, shootName, lastUsedAt: now } : s)));
}

export function renameEditSession(id: string, name: string): void {
  const trimmed = name.trim();
  if (trimmed === '') return;
  change((list) => list.map((s) => (s.id === id ? { ...s, name: trimmed } : s)));
}

export function deleteEditSession(id: string): void {
  change((list) => list.filter((s) => s.id !== id));
  if (get(currentSessionId) === id) currentSessionId.set(null);
}

// ---- sync with the carrier ----------------------------------------------------------------------

let binding: { client: BrokerClient; tenantId: string } | null = null;
let pushTimer: ReturnType<typeof setTimeout> | null = null;

/** Syncs the list with that tenant's carrier from now on; without both, the sync stops. */
export function bindEditSessionSync(client: BrokerClient | null, tenantId: string | null): void {
  binding = client && tenantId ? { client, tenantId } : null;
}

function schedulePush(): void {
  if (!binding) return;
  if (pushTimer !== null) clearTimeout(pushTimer);
  pushTimer = setTimeout(() => {
    pushTimer = null;
    const bound = binding;
    if (!bound) return;
    writeEditSessions(bound.client, bound.tenantId, get(sessions)).catch((err) =>
      console.warn('[edit sessions] push failed:', err),
    );
  }, PUSH_QUIET_MS);
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function withVisibility(record: Record<string, unknown>): EditSession {
  const s = record as unknown as EditSession;
  return s.visibility === undefined || s.visibility === null ? { ...s, visibility: 'public' } : s;
}

/**
 * Takes the carrier's list. Without a document there, a non-empty local list seeds it. A pull
 * that a local change overtook is dropped and the local list pushed, so that a session
 * created meanwhile stays.
 */
export async function pullEditSessions(): Promise<void> {
  const bound = binding;
  if (!bound) return;
  const before = changes;
  let remote: unknown[] | null;
  try {
    remote = await readEditSessions(bound.client, bound.tenantId);
  } catch (err) {
    console.warn('[edit sessions] pull failed:', err);
    return;
  }
  if (changes !== before) {
    schedulePush();
    return;
  }
  if (remote === null) {
    if (get(sessions).length > 0) schedulePush();
    return;
  }
  sessions.set(remote.filter(isRecord).map(withVisibility));
}

/** Binds the sync to the tenant and pulls: what the root view does once a broker session has a tenant. */
export async function attachCarrier(client: BrokerClient, tenantId: string): Promise<void> {
  bindEditSessionSync(client, tenantId);
  await pullEditSessions();
}

// ---- session content ----------------------------------------------------------------------------

// The stored object holds every session's record, and the edit workspace saves one after each
// change to a sequence of maybe thousands of cuts. So each record's JSON text is kept beside the
// stored text it was read from: a save stringifies only its own record, and the whole object is
// parsed again only when the stored text is no longer the one last read or written.
let contentCache: { text: string | null; entries: Map<string, string> } | null = null;

function contentEntries(): Map<string, string> {
  const text = readStored(CONTENT_KEY);
  if (contentCache !== null && contentCache.text === text) return contentCache.entries;
  const entries = new Map<string, string>();
  let value: unknown;
  try {
    value = text === null ? undefined : JSON.parse(text);
  } catch {
    value = undefined;
  }
  if (isRecord(value)) for (const [id, record] of Object.entries(value)) entries.set(id, JSON.stringify(record));
  contentCache = { text, entries };
  return entries;
}

/** What the edit workspace saved for the session, or null. */
export function getSessionContent<T = unknown>(sessionId: string): T | null {
  const record = contentEntries().get(sessionId);
  return record === undefined ? null : (JSON.parse(record) as T);
}

export function setSessionContent(sessionId: string, record: unknown): void {
  const entries = contentEntries();
  const json: string | undefined = JSON.stringify(record);
  if (json === undefined) entries.delete(sessionId);
  else entries.set(sessionId, json);
  let text = '{';
  for (const [id, json] of entries) text += `${text.length > 1 ? ',' : ''}${JSON.stringify(id)}:${json}`;
  text += '}';
  // After a failed write the stored text differs, so the next read parses what storage holds.
  contentCache = { text, entries };
  writeStored(CONTENT_KEY, text);
}

// ---- source mode and requests -------------------------------------------------------------------

export type SourceMode = 'cloud' | 'local';

function storedSourceMode(): SourceMode {
  const value = readStored(SOURCE_MODE_KEY);
  return value === 'local' || value === 'cloud' ? value : 'cloud';
}

export const sourceMode = writable<SourceMode>(storedSourceMode());
sourceMode.subscribe((mode) => writeStored(SOURCE_MODE_KEY, mode));

/** A request to show an asset at a time. */
export interface SeekIntent {
  assetId: string;
  name: string;
  startMs: number;
}

/** The workspace that acts on it sets it back to null first. */
export const seekIntent = writable<SeekIntent | null>(null);

/** Each increment asks the edit workspace to load rushes again. */
export const rushesLoadIntent = writable(0);

export function requestRushesLoad(): void {
  rushesLoadIntent.update((n) => n + 1);
}

// ---- baked variants -----------------------------------------------------------------------------

const READY_BAKES = new Set([
  'variant-bake-h265-intra-frag',
  'variant-bake-h264-gop-frag',
  'variant-bake-h264-intra-frag',
  'variant-bake-h265-gop-frag',
]);

/** Baked variants play only in their fragmented forms; every other kind is ready. */
export function variantReady(kind: string): boolean {
  return !kind.startsWith('variant-bake-') || READY_BAKES.has(kind);
}

// ---- durable mirror -----------------------------------------------------------------------------

const MIRROR_QUIET_MS = 600;

async function mirrorPath(name: string): Promise<string> {
  return paths.join(await paths.appDataDir(), `durable-${name}.json`);
}

async function readMirror(name: string): Promise<{ value: unknown } | null> {
  try {
    return { value: JSON.parse(await readTextFile(await mirrorPath(name))) };
  } catch {
    return null;
  }
}

/**
 * Keeps `store` in the file "durable-<name>.json" of the application data folder, so that it
 * survives a cleared web cache: the file is read once and restores an empty store, then every
 * value is written 600 ms after the last change. Writes wait for that first read, so a slow
 * read is never overtaken by the write of the store's empty starting value. Answers a stop.
 */
export function durableMirror<T>(name: string, store: Writable<T>, isEmpty: (value: T) => boolean): () => void {
  let read = false;
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | null = null;

  const schedule = () => {
    if (!read || stopped) return;
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      void write(get(store));
    }, MIRROR_QUIET_MS);
  };

  const write = async (value: T) => {
    try {
      await saveTextFile(await mirrorPath(name), JSON.stringify(value));
    } catch {
      // the store keeps working from local storage
    }
  };

  const unsubscribe = store.subscribe(() => schedule());
  void readMirror(name).then((file) => {
    if (stopped) return;
    read = true;
    if (file !== null && isEmpty(get(store)) && !isEmpty(file.value as T)) store.set(file.value as T);
    schedule();
  });

  return () => {
    stopped = true;
    unsubscribe();
    if (timer !== null) clearTimeout(timer);
  };
}

let sessionsMirror: (() => void) | null = null;

/** Mirrors the edit-session list to "durable-edit-sessions.json"; once per page. */
export function mirrorEditSessions(): void {
  sessionsMirror ??= durableMirror('edit-sessions', sessions, (list) => !Array.isArray(list) || list.length === 0);
}
