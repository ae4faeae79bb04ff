// How the live log's local sessions meet the shared log: which session a shoot day opens on,
// and how documents from the shared log (a live query, a recovery) become local entries
// without the same document landing twice.

import type { LivelogEntry, LivelogEntryFields, LivelogSession, LivelogStore } from './api';
import type { LogRecord } from './logs2';

/** The prefix of a document uploaded from a local entry: "ll_" + the entry's id. */
export const LOCAL_DOC_PREFIX = 'll_';

export const localDocId = (entryId: string) => LOCAL_DOC_PREFIX + entryId;

/** The name (and scene text) of a shoot day's first session. */
export const shootDaySessionName = (shootDate: string, label: string) => `${shootDate} · ${label}`;

const two = (n: number) => String(n).padStart(2, '0');

/** A record's time as "HH:MM:SS": whole seconds, hours past midnight wrap, a negative time is 0. */
export function recordTimeText(timeMs: number): string {
  const s = Math.floor(Math.max(0, Number.isFinite(timeMs) ? timeMs : 0) / 1000);
  return `${two(Math.floor(s / 3600) % 24)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}`;
}

/** The sessions of the shoot day first, then by date, newest first (as text). */
export function sessionOrder(sessions: readonly LivelogSession[], shootDate: string): LivelogSession[] {
  const date = (s: LivelogSession) => s.date ?? '';
  return [...sessions].sort((a, b) => {
    const ours = Number(date(b) === shootDate) - Number(date(a) === shootDate);
    return ours || (date(a) < date(b) ? 1 : date(a) > date(b) ? -1 : 0);
  });
}

type SessionOps = Pick<LivelogStore, 'listSessions' | 'createSession' | 'updateSession' | 'allEntries'>;

/**
 * The session the workspace shows: the active one while it exists, unless another holds strictly
 * more entries (the first in `sessionOrder` on a tie); with none in the vault, a new one for the
 * shoot day, named after it and `label` (the segment, else the camera).
 */
export function chooseSession(store: SessionOps, vaultId: string, shootDate: string, label: string, activeId: string | null): LivelogSession {
  const ordered = sessionOrder(store.listSessions(vaultId), shootDate);
  const active = ordered.find((s) => s.id === activeId) ?? null;
  if (!active && ordered.length === 0) return createShootDaySession(store, vaultId, shootDate, label);
  const counts = new Map<string, number>();
  for (const e of store.allEntries(vaultId)) counts.set(e.sessionId, (counts.get(e.sessionId) ?? 0) + 1);
  const count = (s: LivelogSession) => counts.get(s.id) ?? 0;
  let best = ordered[0];
  for (const s of ordered) if (count(s) > count(best)) best = s;
  return !active || count(best) > count(active) ? best : active;
}

export function createShootDaySession(store: SessionOps, vaultId: string, shootDate: string, label: string): LivelogSession {
  const name = shootDaySessionName(shootDate, label);
  const created = store.createSession(vaultId, name, label);
  store.updateSession(vaultId, created.id, { date: shootDate });
  return { ...created, date: shootDate };
}

/** A document of the shared log as a local entry: its text and time, no take, rating or tags. */
export function entryFieldsFromRecord(record: LogRecord, nowMs: number): LivelogEntryFields {
  return {
    take: '',
    text: record.text,
    timestamp: recordTimeText(record.time),
    rating: null,
    presetId: null,
    tagIds: [],
    uploadedToVelkoraAt: nowMs,
    velkoraLogDocId: record.id,
  };
}

export interface LiveMerge {
  /** Local entries whose text the shared log changed. */
  texts: { id: string; text: string }[];
  /** Documents written elsewhere, new to the session. */
  added: LivelogEntryFields[];
}

const carried = (entries: readonly LivelogEntry[]) => new Set(entries.flatMap((e) => (e.velkoraLogDocId ? [e.velkoraLogDocId] : [])));

/**
 * A live query's result against the session's entries: documents of the session's own entries
 * bring their text (except to the entry being edited); every other document is added once.
 */
export function mergeLiveRecords(records: readonly LogRecord[], entries: readonly LivelogEntry[], editingId: string | null, nowMs: number): LiveMerge {
  const byId = new Map(entries.map((e) => [e.id, e]));
  const known = carried(entries);
  const out: LiveMerge = { texts: [], added: [] };
  for (const r of records) {
    if (r.id.startsWith(LOCAL_DOC_PREFIX)) {
      const local = byId.get(r.id.slice(LOCAL_DOC_PREFIX.length));
      if (local && local.id !== editingId && local.text !== r.text) out.texts.push({ id: local.id, text: r.text });
    } else if (!known.has(r.id)) {
      known.add(r.id);
      out.added.push(entryFieldsFromRecord(r, nowMs));
    }
  }
  return out;
}

/** A recovery's records that the session lacks: neither its own entries' documents nor ones it carries. */
export function recoveredEntries(records: readonly LogRecord[], entries: readonly LivelogEntry[], nowMs: number): LivelogEntryFields[] {
  const own = new Set(entries.map((e) => e.id));
  const known = carried(entries);
  const out: LivelogEntryFields[] = [];
  for (const r of records) {
    if (r.id.startsWith(LOCAL_DOC_PREFIX) && own.has(r.id.slice(LOCAL_DOC_PREFIX.length))) continue;
    if (known.has(r.id)) continue;
    known.add(r.id);
    out.push(entryFieldsFromRecord(r, nowMs));
  }
  return out;
}
