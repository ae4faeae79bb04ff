// The live-log local store's records and the operations other views call, as the project
// workspace uses them. The store itself and its views are handed in by whoever has them; until
// then the workspace leaves their places empty.

import type { Component } from 'svelte';

export interface LivelogTag {
  id: string;
  name: string;
  /** A category id: "actors", "actions", "cameras", "segments", "other" or a user's. */
  category: string;
  image?: string;
  /** Camera tag ids, on a tag of category "segments". */
  cameras?: string[];
}

export interface LivelogSession {
  id: string;
  name: string;
  scene: string;
  /** YYYY-MM-DD. */
  date: string;
  createdAt: number;
}

export type LivelogRating = 'up' | 'down';

export interface LivelogEntry {
  id: string;
  sessionId: string;
  createdAt: number;
  /** "HH:MM:SS" of the wall clock. */
  timestamp: string;
  take: string;
  text: string;
  rating: LivelogRating | null;
  presetId: string | null;
  tagIds: string[];
  /** When one upload succeeded; absent while the entry is pending. */
  uploadedToVelkoraAt?: number;
  /** The shared log's document id, once uploaded. */
  velkoraLogDocId?: string;
}

/** What the logger gives an entry; the store adds `id`, `sessionId` and `createdAt`. */
export type LivelogEntryFields = Partial<Omit<LivelogEntry, 'id' | 'sessionId' | 'createdAt'>>;

export interface LivelogPreset {
  id: string;
  name: string;
  /** A CSS colour. */
  color: string;
  sortOrder: number;
}

export interface LivelogCategory {
  id: string;
  label: string;
  hint?: string;
  sortOrder: number;
  system: boolean;
}

/** The store's operations; the vault id (the production id) comes first. */
export interface LivelogOps {
  /** By category id, then by name. */
  listTags(vaultId: string): LivelogTag[];
  /** The camera tags listed on a segment, in its order; empty for a non-segment. */
  segmentCameras(vaultId: string, segmentId: string): LivelogTag[];
  /** Answers the function that unsubscribes. */
  onLivelogChanged(listener: (vaultId: string, sessionId: string | null) => void): () => void;
}

/** Every operation of the store; a failed write (storage full) throws and changes nothing. */
export interface LivelogStore extends LivelogOps {
  listSessions(vaultId: string): LivelogSession[];
  createSession(vaultId: string, name?: string, scene?: string): LivelogSession;
  updateSession(vaultId: string, id: string, fields: Partial<Pick<LivelogSession, 'name' | 'scene' | 'date'>>): void;
  deleteSession(vaultId: string, id: string): void;
  sessionEntries(vaultId: string, sessionId: string): LivelogEntry[];
  allEntries(vaultId: string): LivelogEntry[];
  addEntry(vaultId: string, sessionId: string, fields: LivelogEntryFields): LivelogEntry;
  updateEntry(vaultId: string, id: string, fields: LivelogEntryFields): void;
  deleteEntry(vaultId: string, id: string): void;
  listPresets(vaultId: string): LivelogPreset[];
  addPreset(vaultId: string, name: string, color: string): LivelogPreset;
  deletePreset(vaultId: string, id: string): void;
  addTag(vaultId: string, name: string, category: string): LivelogTag;
  renameTag(vaultId: string, id: string, name: string): void;
  listCategories(vaultId: string): LivelogCategory[];
  /** Null for an empty label or one that exists already (any case). */
  addCategory(vaultId: string, label: string): LivelogCategory | null;
  renameCategory(vaultId: string, id: string, label: string): void;
  /** False for a system category or an unknown id. */
  deleteCategory(vaultId: string, id: string): boolean;
  setTagImage(vaultId: string, id: string, image: string | null): void;
  setSegmentCameras(vaultId: string, segmentId: string, cameraIds: readonly string[]): void;
  deleteTag(vaultId: string, id: string): void;
  exportSessionCsv(vaultId: string, sessionId: string): string;
}

export interface EntryFinderProps {
  productionId: string;
  filter?: (entry: LivelogEntry, session: LivelogSession) => boolean;
  placeholder?: string;
  label?: string;
  showTagFilters?: boolean;
  onPick: (entry: LivelogEntry, session: LivelogSession) => void;
}

export type EntryFinderView = Component<EntryFinderProps>;
