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

export interface LivelogEntry {
  id: string;
  sessionId: string;
  createdAt: number;
  timestamp: string;
  take: string;
  text: string;
  tagIds: string[];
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

export interface EntryFinderProps {
  productionId: string;
  filter?: (entry: LivelogEntry, session: LivelogSession) => boolean;
  placeholder?: string;
  label?: string;
  showTagFilters?: boolean;
  onPick: (entry: LivelogEntry, session: LivelogSession) => void;
}

export type EntryFinderView = Component<EntryFinderProps>;
