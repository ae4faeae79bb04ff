// The live logger's local store: one local-storage document per vault, so logging works with no
// network and the notes are uploaded later. Every operation reads the document fresh, changes it
// and writes it back whole, then tells the other views of that vault through a window event.
// A write the storage refuses (full quota) throws before anything is announced, so the caller
// still holds what it tried to save.

import { randomBase36 } from '../documents/carrier';
import { readStoredJson, writeStored } from '../services/storage';
import type {
  LivelogCategory,
  LivelogEntry,
  LivelogEntryFields,
  LivelogPreset,
  LivelogSession,
  LivelogStore,
  LivelogTag,
} from './api';

export const LIVELOG_KEY_PREFIX = 'velkora-vault-livelog:';
export const LIVELOG_CHANGED_EVENT = 'velkora-livelog-changed';

export interface LivelogChangedDetail {
  vaultId: string;
  sessionId: string | null;
}

export interface LivelogDocument {
  sessions: LivelogSession[];
  entries: LivelogEntry[];
  presets: LivelogPreset[];
  tags: LivelogTag[];
  tagCategories: LivelogCategory[];
}

export const SYSTEM_CATEGORIES: readonly LivelogCategory[] = [
  { id: 'actors', label: 'Actors', hint: "Cast names. Add them here and they're a one-tap chip in the logger.", sortOrder: 0, system: true },
  { id: 'actions', label: 'Actions', hint: 'Shot-marker / take qualities — clean take, NG, action, cut.', sortOrder: 1, system: true },
  { id: 'cameras', label: 'Cameras', hint: 'Camera identifiers used across the production (CamA, B, etc.).', sortOrder: 2, system: true },
  { id: 'segments', label: 'Segments', hint: 'Sections of the programme — episodes, parts, scenes, blocks.', sortOrder: 3, system: true },
  {
    id: 'other',
    label: 'Other',
    hint: 'Anything else worth tagging — vox pops, location notes, recurring beats.',
    sortOrder: 4,
    system: true,
  },
];

/** "<epoch ms in base 36>_<6 random base-36 characters>". */
export function newLivelogId(nowMs: number = Date.now()): string {
  return `${nowMs.toString(36)}_${randomBase36(6)}`;
}

/** YYYY-MM-DD of the UTC day. */
export function utcDateText(nowMs: number): string {
  return new Date(nowMs).toISOString().slice(0, 10);
}

const key = (vaultId: string) => LIVELOG_KEY_PREFIX + vaultId;

const records = <T>(value: unknown): T[] =>
  Array.isArray(value) ? (value.filter((r) => r !== null && typeof r === 'object') as T[]) : [];

/** The vault's document; missing lists are empty and the system categories are always there. */
export function readLivelogDocument(vaultId: string): LivelogDocument {
  const stored = readStoredJson(key(vaultId));
  const raw = stored !== null && typeof stored === 'object' && !Array.isArray(stored) ? (stored as Record<string, unknown>) : {};
  const categories = records<LivelogCategory>(raw.tagCategories);
  const have = new Set(categories.map((c) => c.id));
  for (const system of SYSTEM_CATEGORIES) if (!have.has(system.id)) categories.push({ ...system });
  categories.sort((a, b) => a.sortOrder - b.sortOrder);
  return {
    sessions: records(raw.sessions),
    entries: records(raw.entries),
    presets: records(raw.presets),
    tags: records(raw.tags),
    tagCategories: categories,
  };
}

function writeDocument(vaultId: string, doc: LivelogDocument): void {
  let refused = false;
  let reason: unknown;
  writeStored(key(vaultId), JSON.stringify(doc), (err) => {
    refused = true;
    reason = err;
  });
  if (refused) throw reason;
}

function notify(vaultId: string, sessionId: string | null): void {
  if (typeof window === 'undefined') return;
  const detail: LivelogChangedDetail = { vaultId, sessionId };
  window.dispatchEvent(new CustomEvent(LIVELOG_CHANGED_EVENT, { detail }));
}

/** Reads, lets `change` alter the document, and writes and announces it unless `change` answers false. */
function change(vaultId: string, sessionId: (doc: LivelogDocument) => string | null, edit: (doc: LivelogDocument) => boolean | void): boolean {
  const doc = readLivelogDocument(vaultId);
  if (edit(doc) === false) return false;
  writeDocument(vaultId, doc);
  notify(vaultId, sessionId(doc));
  return true;
}

const byCreated = <T extends { createdAt: number }>(a: T, b: T) => a.createdAt - b.createdAt;

// ---- sessions ---------------------------------------------------------------------------------

export function listSessions(vaultId: string): LivelogSession[] {
  return readLivelogDocument(vaultId).sessions.sort((a, b) => b.createdAt - a.createdAt);
}

export function createSession(vaultId: string, name?: string, scene?: string): LivelogSession {
  const now = Date.now();
  const today = utcDateText(now);
  const session: LivelogSession = {
    id: newLivelogId(now),
    name: name?.trim() || `Session — ${today}`,
    scene: scene ?? '',
    date: today,
    createdAt: now,
  };
  change(
    vaultId,
    () => session.id,
    (doc) => void doc.sessions.push(session),
  );
  return session;
}

export function updateSession(vaultId: string, id: string, fields: Partial<Pick<LivelogSession, 'name' | 'scene' | 'date'>>): void {
  change(
    vaultId,
    () => id,
    (doc) => {
      const session = doc.sessions.find((s) => s.id === id);
      if (!session) return false;
      if (fields.name !== undefined) session.name = fields.name;
      if (fields.scene !== undefined) session.scene = fields.scene;
      if (fields.date !== undefined) session.date = fields.date;
    },
  );
}

export function deleteSession(vaultId: string, id: string): void {
  change(
    vaultId,
    () => null,
    (doc) => {
      if (!doc.sessions.some((s) => s.id === id)) return false;
      doc.sessions = doc.sessions.filter((s) => s.id !== id);
      doc.entries = doc.entries.filter((e) => e.sessionId !== id);
    },
  );
}

// ---- entries ----------------------------------------------------------------------------------

export function sessionEntries(vaultId: string, sessionId: string): LivelogEntry[] {
  return readLivelogDocument(vaultId)
    .entries.filter((e) => e.sessionId === sessionId)
    .sort(byCreated);
}

export function allEntries(vaultId: string): LivelogEntry[] {
  return readLivelogDocument(vaultId).entries;
}

export function addEntry(vaultId: string, sessionId: string, fields: LivelogEntryFields): LivelogEntry {
  const now = Date.now();
  const entry: LivelogEntry = {
    id: newLivelogId(now),
    sessionId,
    createdAt: now,
    timestamp: '',
    take: '',
    text: '',
    rating: null,
    presetId: null,
    tagIds: [],
    ...fields,
  };
  change(
    vaultId,
    () => sessionId,
    (doc) => void doc.entries.push(entry),
  );
  return entry;
}

export function updateEntry(vaultId: string, id: string, fields: LivelogEntryFields): void {
  let sessionId: string | null = null;
  change(
    vaultId,
    () => sessionId,
    (doc) => {
      const entry = doc.entries.find((e) => e.id === id);
      if (!entry) return false;
      sessionId = entry.sessionId;
      // an entry keeps who it is whatever a caller spreads into the fields
      Object.assign(entry, fields, { id: entry.id, sessionId: entry.sessionId, createdAt: entry.createdAt });
    },
  );
}

export function deleteEntry(vaultId: string, id: string): void {
  let sessionId: string | null = null;
  change(
    vaultId,
    () => sessionId,
    (doc) => {
      const entry = doc.entries.find((e) => e.id === id);
      if (!entry) return false;
      sessionId = entry.sessionId;
      doc.entries = doc.entries.filter((e) => e.id !== id);
    },
  );
}

// ---- presets ----------------------------------------------------------------------------------

export function listPresets(vaultId: string): LivelogPreset[] {
  return readLivelogDocument(vaultId).presets.sort((a, b) => a.sortOrder - b.sortOrder);
}

export function addPreset(vaultId: string, name: string, color: string): LivelogPreset {
  let preset!: LivelogPreset;
  change(
    vaultId,
    () => null,
    (doc) => {
      preset = { id: newLivelogId(), name: name.trim(), color, sortOrder: doc.presets.length };
      doc.presets.push(preset);
    },
  );
  return preset;
}

export function deletePreset(vaultId: string, id: string): void {
  change(
    vaultId,
    () => null,
    (doc) => {
      if (!doc.presets.some((p) => p.id === id)) return false;
      doc.presets = doc.presets.filter((p) => p.id !== id);
      for (const entry of doc.entries) if (entry.presetId === id) entry.presetId = null;
    },
  );
}

// ---- tags -------------------------------------------------------------------------------------

export function listTags(vaultId: string): LivelogTag[] {
  return readLivelogDocument(vaultId).tags.sort((a, b) => a.category.localeCompare(b.category) || a.name.localeCompare(b.name));
}

export function addTag(vaultId: string, name: string, category: string): LivelogTag {
  const tag: LivelogTag = { id: newLivelogId(), name: name.trim(), category };
  change(
    vaultId,
    () => null,
    (doc) => void doc.tags.push(tag),
  );
  return tag;
}

export function renameTag(vaultId: string, id: string, name: string): void {
  const trimmed = name.trim();
  if (!trimmed) return;
  change(
    vaultId,
    () => null,
    (doc) => {
      const tag = doc.tags.find((t) => t.id === id);
      if (!tag) return false;
      tag.name = trimmed;
    },
  );
}

/** Takes the ids out of every entry's tags and every segment's cameras. */
function forgetTags(doc: LivelogDocument, ids: ReadonlySet<string>): void {
  doc.tags = doc.tags.filter((t) => !ids.has(t.id));
  for (const entry of doc.entries) entry.tagIds = (entry.tagIds ?? []).filter((t) => !ids.has(t));
  for (const tag of doc.tags) if (tag.cameras) tag.cameras = tag.cameras.filter((c) => !ids.has(c));
}

export function deleteTag(vaultId: string, id: string): void {
  change(
    vaultId,
    () => null,
    (doc) => {
      if (!doc.tags.some((t) => t.id === id)) return false;
      forgetTags(doc, new Set([id]));
    },
  );
}

export function setTagImage(vaultId: string, id: string, image: string | null): void {
  change(
    vaultId,
    () => null,
    (doc) => {
      const tag = doc.tags.find((t) => t.id === id);
      if (!tag) return false;
      if (image) tag.image = image;
      else delete tag.image;
    },
  );
}

export function setSegmentCameras(vaultId: string, segmentId: string, cameraIds: readonly string[]): void {
  change(
    vaultId,
    () => null,
    (doc) => {
      const segment = doc.tags.find((t) => t.id === segmentId);
      if (segment?.category !== 'segments') return false;
      const cameras = new Set(doc.tags.filter((t) => t.category === 'cameras').map((t) => t.id));
      segment.cameras = [...new Set(cameraIds)].filter((id) => cameras.has(id));
    },
  );
}

export function segmentCameras(vaultId: string, segmentId: string): LivelogTag[] {
  const { tags } = readLivelogDocument(vaultId);
  const segment = tags.find((t) => t.id === segmentId);
  if (segment?.category !== 'segments') return [];
  return (segment.cameras ?? []).flatMap((id) => tags.filter((t) => t.id === id && t.category === 'cameras'));
}

// ---- categories -------------------------------------------------------------------------------

export function listCategories(vaultId: string): LivelogCategory[] {
  return readLivelogDocument(vaultId).tagCategories;
}

export function addCategory(vaultId: string, label: string): LivelogCategory | null {
  const trimmed = label.trim();
  if (!trimmed) return null;
  let added: LivelogCategory | null = null;
  change(
    vaultId,
    () => null,
    (doc) => {
      const lower = trimmed.toLowerCase();
      if (doc.tagCategories.some((c) => c.label.toLowerCase() === lower)) return false;
      const last = doc.tagCategories.reduce((max, c) => Math.max(max, c.sortOrder), -1);
      added = { id: newLivelogId(), label: trimmed, sortOrder: last + 1, system: false };
      doc.tagCategories.push(added);
    },
  );
  return added;
}

export function renameCategory(vaultId: string, id: string, label: string): void {
  const trimmed = label.trim();
  if (!trimmed) return;
  change(
    vaultId,
    () => null,
    (doc) => {
      const category = doc.tagCategories.find((c) => c.id === id);
      if (!category) return false;
      category.label = trimmed;
    },
  );
}

export function deleteCategory(vaultId: string, id: string): boolean {
  return change(
    vaultId,
    () => null,
    (doc) => {
      const category = doc.tagCategories.find((c) => c.id === id);
      if (!category || category.system) return false;
      doc.tagCategories = doc.tagCategories.filter((c) => c.id !== id);
      forgetTags(doc, new Set(doc.tags.filter((t) => t.category === id).map((t) => t.id)));
    },
  );
}

// ---- CSV --------------------------------------------------------------------------------------

export const CSV_HEADER = ['timestamp', 'take', 'rating', 'preset', 'tags', 'text'] as const;

/** Quoted when it holds a double quote, a comma or a line break (CR as well as LF). */
export function csvField(value: string): string {
  return /[",\r\n]/.test(value) ? `"${value.replace(/"/g, '""')}"` : value;
}

/** The session's entries, oldest first, one line each; lines joined by LF with none after the last. */
export function exportSessionCsv(vaultId: string, sessionId: string): string {
  const doc = readLivelogDocument(vaultId);
  if (!doc.sessions.some((s) => s.id === sessionId)) return '';
  const presets = new Map(doc.presets.map((p) => [p.id, p.name]));
  const tags = new Map(doc.tags.map((t) => [t.id, t.name]));
  const lines = [CSV_HEADER.join(',')];
  for (const e of doc.entries.filter((x) => x.sessionId === sessionId).sort(byCreated)) {
    const tagNames = (e.tagIds ?? []).flatMap((id) => (tags.has(id) ? [tags.get(id) as string] : []));
    const fields = [
      e.timestamp ?? '',
      e.take ?? '',
      e.rating ?? '',
      (e.presetId && presets.get(e.presetId)) || '',
      tagNames.join('; '),
      e.text ?? '',
    ];
    lines.push(fields.map((f) => csvField(String(f))).join(','));
  }
  return lines.join('\n');
}

// ---- change notification ----------------------------------------------------------------------

export function onLivelogChanged(listener: (vaultId: string, sessionId: string | null) => void): () => void {
  if (typeof window === 'undefined') return () => {};
  const heard = (event: Event) => {
    const detail = (event as CustomEvent<LivelogChangedDetail>).detail;
    if (detail) listener(detail.vaultId, detail.sessionId);
  };
  window.addEventListener(LIVELOG_CHANGED_EVENT, heard);
  return () => window.removeEventListener(LIVELOG_CHANGED_EVENT, heard);
}

/** The store as one object, for the views that are handed it. */
export const livelogStore: LivelogStore = {
  listSessions,
  createSession,
  updateSession,
  deleteSession,
  sessionEntries,
  allEntries,
  addEntry,
  updateEntry,
  deleteEntry,
  listPresets,
  addPreset,
  deletePreset,
  listTags,
  addTag,
  renameTag,
  listCategories,
  addCategory,
  renameCategory,
  deleteCategory,
  setTagImage,
  setSegmentCameras,
  segmentCameras,
  deleteTag,
  exportSessionCsv,
  onLivelogChanged,
};
