// The shared log: the `logs2` collection of the document store, where live-log entries and
// review notes land for everyone on a production. The nine functions work over an adapter of
// the store's few operations, so the page runs on the SDK and tests run on an in-memory store
// that behaves the same way (server times, batch limits, live queries).

export const LOGS2 = 'logs2';
export const NOT_SIGNED_IN = 'Not signed in';
/** Writes per batch of a bulk import, under the store's limit of 500. */
export const IMPORT_BATCH_SIZE = 400;

export type DocData = Record<string, unknown>;

export interface StoredDoc {
  id: string;
  data: DocData;
}

/** An equality condition; a dotted field reaches into a map (`transcription.clipId`). */
export interface Eq {
  field: string;
  value: unknown;
}

export type BatchWrite = { kind: 'add'; data: DocData } | { kind: 'update'; id: string; fields: DocData };

/** The document store's operations on one collection, as the shared log uses them. */
export interface Logs2Adapter {
  /** The signed-in user's id, or null. */
  uid(): string | null;
  /** Writes the document under `id`, replacing any; resolves once the store accepted it. */
  set(id: string, data: DocData): Promise<void>;
  /** Writes a document under a generated id, which it answers. */
  add(data: DocData): Promise<string>;
  update(id: string, fields: DocData): Promise<void>;
  query(filters: readonly Eq[]): Promise<StoredDoc[]>;
  /** Calls `onDocs` with the whole current result at every change; answers the function that stops. */
  watch(filters: readonly Eq[], onDocs: (docs: StoredDoc[]) => void, onError: (err: unknown) => void): () => void;
  /** All of them or none. */
  batch(writes: readonly BatchWrite[]): Promise<void>;
  /** The placeholder the store replaces by its own time when it takes the write. */
  serverTime(): unknown;
}

/** A stored timestamp: the store's own object (with `toMillis`), or epoch milliseconds. */
export type StoredTime = { toMillis(): number } | number;

export interface LogRecord {
  id: string;
  text: string;
  time: number;
  camera: string;
  shoot: string;
  production: string;
  type: string;
  speakerName?: string;
  librarySpeakerId?: string;
  modifiedBy?: string;
  libraryId?: string;
  replyTo: string;
  threadId: string;
  userMentions: unknown[];
  createdAt: StoredTime;
  transcription?: Record<string, unknown>;
}

export interface ThreadedLogRecord extends LogRecord {
  threadIdResolved: string;
  isLastReply: boolean;
}

export interface LogEntryUpload {
  production: string;
  camera: string;
  shoot: string;
  time: number;
  text: string;
  replyTo?: string;
  threadId?: string;
  libraryId?: string;
  tags?: string[];
  rating?: 'up' | 'down';
  /** The document id to write under, so a repeated upload overwrites one document. */
  clientId?: string;
}

export interface LogTarget {
  production: string;
  camera: string;
  shoot: string;
}

export interface Logs2 {
  uploadLogEntry(entry: LogEntryUpload): Promise<string>;
  uploadLogEntriesBatch(target: LogTarget, entries: readonly { text: string; time: number }[]): Promise<number>;
  watchLogs(production: string, shoot: string, camera: string, onRecords: (records: LogRecord[]) => void): () => void;
  fetchLogsForShootDay(production: string, shoot: string): Promise<LogRecord[]>;
  threadLogs(records: readonly LogRecord[]): ThreadedLogRecord[];
  softDeleteLog(docId: string): Promise<void>;
  updateLogSpeakerName(docId: string, name: string): Promise<void>;
  updateLogSpeakerNameAllInstances(clipId: string, oldName: string, newName: string): Promise<number>;
  timestampStringToMs(text: string): number;
}

// ---- pure parts -------------------------------------------------------------------------------

/** "H:MM:SS" or "HH:MM:SS" (blanks around allowed) in milliseconds; any other text is 0. */
export function timestampStringToMs(text: string): number {
  const m = /^(\d{1,2}):(\d{2}):(\d{2})$/.exec(text.trim());
  if (!m) return 0;
  return Number(m[1]) * 3_600_000 + Number(m[2]) * 60_000 + Number(m[3]) * 1000;
}

/** A stored time in epoch milliseconds; anything else counts as 0. */
export function storedTimeMs(value: unknown): number {
  if (typeof value === 'number' && Number.isFinite(value)) return value;
  if (value !== null && typeof value === 'object' && typeof (value as { toMillis?: unknown }).toMillis === 'function') {
    return (value as { toMillis(): number }).toMillis();
  }
  return 0;
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');

/** The record of a stored document, or null while the store has not confirmed its time. */
export function logRecordOf(doc: StoredDoc): LogRecord | null {
  const d = doc.data;
  if (d.createdAt === undefined || d.createdAt === null) return null;
  const record: LogRecord = {
    id: doc.id,
    text: text(d.text),
    time: typeof d.time === 'number' ? d.time : 0,
    camera: text(d.camera),
    shoot: text(d.shoot),
    production: text(d.production),
    type: typeof d.type === 'string' ? d.type : 'manual',
    replyTo: text(d.replyTo),
    threadId: text(d.threadId),
    userMentions: Array.isArray(d.userMentions) ? d.userMentions : [],
    createdAt: d.createdAt as StoredTime,
  };
  for (const field of ['speakerName', 'librarySpeakerId', 'modifiedBy', 'libraryId'] as const) {
    if (typeof d[field] === 'string') record[field] = d[field];
  }
  if (d.transcription !== null && typeof d.transcription === 'object') record.transcription = d.transcription as Record<string, unknown>;
  return record;
}

const recordsOf = (docs: readonly StoredDoc[]) => docs.flatMap((d) => logRecordOf(d) ?? []);

/** By time (ties by creation), grouped into threads in the order each thread is first met. */
export function threadLogs(records: readonly LogRecord[]): ThreadedLogRecord[] {
  const sorted = [...records].sort((a, b) => a.time - b.time || storedTimeMs(a.createdAt) - storedTimeMs(b.createdAt));
  const groups = new Map<string, ThreadedLogRecord[]>();
  for (const r of sorted) {
    const key = r.threadId || r.id;
    let group = groups.get(key);
    if (!group) groups.set(key, (group = []));
    group.push({ ...r, threadIdResolved: key, isLastReply: false });
  }
  const out: ThreadedLogRecord[] = [];
  for (const group of groups.values()) {
    const last = group[group.length - 1];
    if (last.replyTo) last.isLastReply = true;
    out.push(...group);
  }
  return out;
}

// ---- over the store ---------------------------------------------------------------------------

export function createLogs2(adapter: Logs2Adapter): Logs2 {
  function signedIn(): string {
    const uid = adapter.uid();
    if (!uid) throw new Error(NOT_SIGNED_IN);
    return uid;
  }

  function baseDoc(uid: string, target: LogTarget, time: number, body: string, type: string, replyTo = '', threadId = ''): DocData {
    return {
      camera: target.camera,
      createdAt: adapter.serverTime(),
      deleted: false,
      modifiedBy: uid,
      production: target.production,
      replyTo,
      shoot: target.shoot,
      text: body,
      threadId,
      time,
      type,
      userMentions: [],
    };
  }

  return {
    async uploadLogEntry(entry) {
      const uid = signedIn();
      const data = baseDoc(uid, entry, entry.time, entry.text, 'manual', entry.replyTo, entry.threadId);
      if (entry.libraryId !== undefined) data.libraryId = entry.libraryId;
      if (entry.tags !== undefined) data.tags = [...entry.tags];
      if (entry.rating !== undefined) data.rating = entry.rating;
      if (entry.clientId) {
        await adapter.set(entry.clientId, data);
        return entry.clientId;
      }
      return adapter.add(data);
    },

    async uploadLogEntriesBatch(target, entries) {
      const uid = signedIn();
      for (let at = 0; at < entries.length; at += IMPORT_BATCH_SIZE) {
        const writes = entries
          .slice(at, at + IMPORT_BATCH_SIZE)
          .map((e): BatchWrite => ({ kind: 'add', data: baseDoc(uid, target, e.time, e.text, 'imported') }));
        await adapter.batch(writes);
      }
      return entries.length;
    },

    watchLogs(production, shoot, camera, onRecords) {
      const filters: Eq[] = [
        { field: 'production', value: production },
        { field: 'shoot', value: shoot },
        { field: 'camera', value: camera },
        { field: 'deleted', value: false },
      ];
      return adapter.watch(
        filters,
        (docs) => onRecords(recordsOf(docs)),
        (err) => console.warn('[logs2] live query failed:', err),
      );
    },

    async fetchLogsForShootDay(production, shoot) {
      const docs = await adapter.query([
        { field: 'production', value: production },
        { field: 'shoot', value: shoot },
        { field: 'deleted', value: false },
      ]);
      return recordsOf(docs);
    },

    threadLogs,

    async softDeleteLog(docId) {
      signedIn();
      await adapter.update(docId, { deleted: true });
    },

    async updateLogSpeakerName(docId, name) {
      signedIn();
      await adapter.update(docId, { speakerName: name });
    },

    async updateLogSpeakerNameAllInstances(clipId, oldName, newName) {
      signedIn();
      const docs = await adapter.query([
        { field: 'transcription.clipId', value: clipId },
        { field: 'speakerName', value: oldName },
        { field: 'diarised', value: false },
        { field: 'deleted', value: false },
      ]);
      if (docs.length === 0) return 0;
      await adapter.batch(docs.map((d): BatchWrite => ({ kind: 'update', id: d.id, fields: { speakerName: newName } })));
      return docs.length;
    },

    timestampStringToMs,
  };
}
