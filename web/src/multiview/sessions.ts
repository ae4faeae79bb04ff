// The multiview sessions: each production's saved workspace set-ups and the page's global
// state (last project, last session, last export destination). One document holds them all;
// it lives in memory, is published as two stores, is kept in the core's `session.json`, and a
// production's records can travel through the broker as one of the carrier's documents.
//
// The file is never overwritten with less than it held. Writes wait for the start-up read, and
// changes made before it are replayed over what it read; a text that does not parse or has
// another schema is saved beside the file before the first overwrite; after a failed read the
// file is read once more before the first write. Only one write is with the core at a time, so
// the file always ends with the newest document.

import { writable, type Readable } from 'svelte/store';
import type { BrokerClient } from '../broker/client';
import { listCameraFolders, paths, purgeCacheForFiles, saveTextFile, sessionReadAll, sessionWriteAll } from '../core';
import { randomBase36, readProductionSessions, writeProductionSessions } from '../documents/carrier';
import type { Visibility } from '../documents/editStores';
import { errorText } from '../services/errorText';

export type { Visibility };
export type Corner = 'tl' | 'tr' | 'bl' | 'br';

export interface MonitorSource {
  roll: string;
  track?: number;
  ch?: number;
}

export interface SessionRecord {
  id: string;
  productionId: string;
  name: string;
  createdAt: number;
  lastTouchedAt: number;
  shootId: string | null;
  folderPath: string | null;
  selectedRolls: string[];
  paneOrder: string[];
  audioPaneIndex: number;
  audioChannels: number[];
  monitor: MonitorSource | null;
  cameraCorner: Corner;
  tcCorner: Corner;
  showPaneOverlay: boolean;
  playbackSpeed: number;
  playerVolume: number;
  scrubAudio: boolean;
  lastSeenPaths: string[];
  createdByUid: string | null;
  createdByName: string | null;
  visibility: Visibility;
}

export interface GlobalState {
  lastProjectId: string | null;
  lastSessionId: string | null;
  lastExportDestination: string | null;
}

export interface Creator {
  uid?: string | null;
  name?: string | null;
}

export const SCHEMA_VERSION = 2;
/** Bursts of set-up changes become one file write. */
export const WRITE_QUIET_MS = 300;

interface SessionsDocument {
  version: number;
  sessions: Record<string, SessionRecord>;
  global: GlobalState;
}

type Change = (doc: SessionsDocument) => void;

const emptyGlobal = (): GlobalState => ({ lastProjectId: null, lastSessionId: null, lastExportDestination: null });
const emptyDocument = (): SessionsDocument => ({ version: SCHEMA_VERSION, sessions: {}, global: emptyGlobal() });

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** A stored or pulled record, as it came, with the visibility older writers left out. */
function withVisibility(record: Record<string, unknown>): SessionRecord {
  return { ...record, visibility: record.visibility ?? 'public' } as SessionRecord;
}

function newSessionId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  return `s_${Date.now()}_${randomBase36(8)}`;
}

/** The last non-empty "/" segment of the path, else the whole path. */
export function folderBaseName(folderPath: string): string {
  const segments = folderPath.split('/').filter((s) => s !== '');
  return segments.length > 0 ? segments[segments.length - 1] : folderPath;
}

/** What a read of the file gave: the document, and the text to keep aside before overwriting it. */
interface ReadOutcome {
  doc: SessionsDocument;
  keepAside: string | null;
}

function documentFromText(text: string | null): ReadOutcome {
  if (text === null || text === '') return { doc: emptyDocument(), keepAside: null };
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch (err) {
    console.warn('[session] load failed:', errorText(err));
    return { doc: emptyDocument(), keepAside: text };
  }
  if (!isRecord(parsed) || parsed.version !== SCHEMA_VERSION) {
    const version = isRecord(parsed) && parsed.version !== undefined && parsed.version !== null ? String(parsed.version) : '?';
    console.warn(`[session] schema mismatch (got v${version}, expected v${SCHEMA_VERSION}) — starting fresh`);
    return { doc: emptyDocument(), keepAside: text };
  }
  const sessions: Record<string, SessionRecord> = {};
  if (isRecord(parsed.sessions)) {
    for (const [id, record] of Object.entries(parsed.sessions)) {
      if (isRecord(record)) sessions[id] = withVisibility(record);
    }
  }
  const global = { ...emptyGlobal(), ...(isRecord(parsed.global) ? parsed.global : {}) } as GlobalState;
  return { doc: { version: SCHEMA_VERSION, sessions, global }, keepAside: null };
}

export interface SessionsModule {
  readonly sessionsStore: Readable<SessionRecord[]>;
  readonly globalStore: Readable<GlobalState>;
  /** Settles once the start-up read has finished, whatever it gave; never rejects. */
  readonly sessionLoaded: Promise<void>;
  /** Starts the start-up read; later calls do nothing. */
  start(): void;
  blankSession(productionId: string, name: string, visibility?: Visibility): SessionRecord;
  createSession(productionId: string, name: string, creator?: Creator | null, visibility?: Visibility): SessionRecord;
  createSessionFromFolder(productionId: string, folderPath: string, creator?: Creator | null): SessionRecord;
  getSession(id: string): SessionRecord | null;
  listSessionsForProduction(productionId: string): SessionRecord[];
  updateSession(id: string, patch: Partial<SessionRecord>): void;
  renameSession(id: string, name: string): void;
  deleteSession(id: string): void;
  getGlobalState(): GlobalState;
  setGlobalState(patch: Partial<GlobalState>): void;
  flushSessionWrites(): Promise<void>;
  /** As `flushSessionWrites`, when a change is waiting for its write; else nothing. */
  flushPendingWrite(): Promise<void>;
  syncProductionSessionsFromBroker(client: BrokerClient, tenantId: string, productionId: string): Promise<void>;
  pushProductionSessionsToBroker(client: BrokerClient, tenantId: string, productionId: string): Promise<void>;
}

/** A sessions module of its own; the page has one (below), tests make fresh ones. */
export function createSessions(): SessionsModule {
  let doc = emptyDocument();
  const sessionsStore = writable<SessionRecord[]>([]);
  const globalStore = writable<GlobalState>(emptyGlobal());

  // Changes since the document was last based on the file, replayed over a later read of it.
  // Kept until the first write has its base; after that the document in memory is the truth.
  let replay: Change[] | null = [];
  let started = false;
  let settleLoaded!: () => void;
  const sessionLoaded = new Promise<void>((resolve) => (settleLoaded = resolve));
  let readFailed = false;
  let keepAside: string | null = null;
  let based = false;

  // Local changes per production, so that a pull a change overtook is dropped.
  const touched = new Map<string, number>();
  const touch = (productionId: unknown) => {
    if (typeof productionId === 'string') touched.set(productionId, (touched.get(productionId) ?? 0) + 1);
  };

  let timer: ReturnType<typeof setTimeout> | null = null;
  let writing: Promise<void> | null = null;
  let writeWanted = false;
  let failureText = '';

  function publish(): void {
    sessionsStore.set(Object.values(doc.sessions));
    globalStore.set({ ...doc.global });
  }

  function apply(change: Change): void {
    change(doc);
    replay?.push(change);
    publish();
    scheduleWrite();
  }

  function rebase(outcome: ReadOutcome): void {
    doc = outcome.doc;
    keepAside = outcome.keepAside;
    for (const change of replay ?? []) change(doc);
  }

  async function load(): Promise<void> {
    try {
      rebase(documentFromText(await sessionReadAll()));
    } catch (err) {
      readFailed = true;
      console.warn('[session] load failed:', errorText(err));
    }
    if (!readFailed) replay = null;
    publish();
  }

  /** Before the first write: the file read again if the first read failed, and its old text kept aside. */
  async function base(): Promise<boolean> {
    await sessionLoaded;
    if (based) return true;
    if (readFailed) {
      try {
        rebase(documentFromText(await sessionReadAll()));
        publish();
      } catch (err) {
        console.warn('[session] load failed:', errorText(err));
      }
      readFailed = false;
    }
    if (keepAside !== null) {
      try {
        const aside = await paths.join(await paths.appDataDir(), `session.json.bak-${Date.now()}`);
        await saveTextFile(aside, keepAside);
        console.info(`[session] the previous session.json was kept as ${aside}`);
      } catch (err) {
        // The old text is not lost to an overwrite: the file stays as it is until it can be kept.
        console.warn('[session] backup of session.json failed, not overwriting it:', errorText(err));
        return false;
      }
      keepAside = null;
    }
    replay = null;
    based = true;
    return true;
  }

  async function writeNow(failure: string): Promise<void> {
    if (!(await base())) return;
    try {
      await sessionWriteAll(JSON.stringify(doc, null, 2));
    } catch (err) {
      console.warn(failure, errorText(err));
    }
  }

  /** Writes the newest document once any write with the core has answered; settles when it has. */
  function write(failure: string): Promise<void> {
    writeWanted = true;
    failureText = failure;
    writing ??= drain();
    return writing;
  }

  async function drain(): Promise<void> {
    while (writeWanted) {
      writeWanted = false;
      await writeNow(failureText);
    }
    // In the same turn as the last check: a request from now on starts a new drain.
    writing = null;
  }

  function scheduleWrite(): void {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      void write('[session] write failed:');
    }, WRITE_QUIET_MS);
  }

  function purgeFolderCache(folder: string): void {
    void (async () => {
      try {
        const cameras = await listCameraFolders(folder);
        const files = cameras.flatMap((c) => c.files);
        if (files.length === 0) return;
        const purged = await purgeCacheForFiles(files);
        if (purged.files_removed > 0) {
          const gb = (purged.bytes_freed / 1024 ** 3).toFixed(2);
          console.info(`[session] purged ${purged.files_removed} cache entries (${gb} GB) for ${folder}`);
        }
      } catch (err) {
        console.warn(`[session] cache purge skipped for ${folder}: ${errorText(err)}`);
      }
    })();
  }

  function blankSession(productionId: string, name: string, visibility: Visibility = 'public'): SessionRecord {
    const now = Date.now();
    return {
      id: newSessionId(),
      productionId,
      name,
      createdAt: now,
      lastTouchedAt: now,
      shootId: null,
      folderPath: null,
      selectedRolls: [],
      paneOrder: [],
      audioPaneIndex: 0,
      audioChannels: [0, 1],
      monitor: null,
      cameraCorner: 'tl',
      tcCorner: 'tr',
      showPaneOverlay: false,
      playbackSpeed: 1,
      playerVolume: 1,
      scrubAudio: false,
      lastSeenPaths: [],
      createdByUid: null,
      createdByName: null,
      visibility,
    };
  }

  function store(record: SessionRecord): SessionRecord {
    touch(record.productionId);
    apply((d) => {
      d.sessions[record.id] = { ...record };
    });
    return record;
  }

  function createSession(
    productionId: string,
    name: string,
    creator: Creator | null = null,
    visibility: Visibility = 'public',
  ): SessionRecord {
    const record = blankSession(productionId, name, visibility);
    record.createdByUid = creator?.uid ?? null;
    record.createdByName = creator?.name ?? null;
    return store(record);
  }

  function nameFromFolder(productionId: string, folderPath: string): string {
    const base = folderBaseName(folderPath);
    const taken = new Set(
      Object.values(doc.sessions)
        .filter((s) => s.productionId === productionId)
        .map((s) => s.name),
    );
    let candidate = base;
    for (let n = 1; taken.has(candidate); n++) candidate = `${base} (${n})`;
    return candidate;
  }

  function createSessionFromFolder(productionId: string, folderPath: string, creator: Creator | null = null): SessionRecord {
    const record = blankSession(productionId, nameFromFolder(productionId, folderPath), 'public');
    record.folderPath = folderPath;
    record.createdByUid = creator?.uid ?? null;
    record.createdByName = creator?.name ?? null;
    return store(record);
  }

  function getSession(id: string): SessionRecord | null {
    const record = doc.sessions[id];
    return record ? { ...record } : null;
  }

  function listSessionsForProduction(productionId: string): SessionRecord[] {
    return Object.values(doc.sessions)
      .filter((s) => s.productionId === productionId)
      .sort((a, b) => b.lastTouchedAt - a.lastTouchedAt)
      .map((s) => ({ ...s }));
  }

  // Changes to a record that is not in memory yet are still kept: the start-up read may bring it.
  function changeRecord(id: string, edit: (record: SessionRecord) => SessionRecord): void {
    touch(doc.sessions[id]?.productionId);
    apply((d) => {
      const old = d.sessions[id];
      if (old) d.sessions[id] = edit(old);
    });
  }

  /** Until the file has been read, an id not in memory may still come from it. */
  const unknown = (id: string) => !doc.sessions[id] && replay === null;

  function updateSession(id: string, patch: Partial<SessionRecord>): void {
    if (unknown(id)) return;
    const now = Date.now();
    touch(patch.productionId);
    // The key and the record's id stay one.
    changeRecord(id, (old) => ({ ...old, ...patch, id: old.id, lastTouchedAt: now }));
  }

  function renameSession(id: string, name: string): void {
    const trimmed = name.trim();
    if (trimmed === '' || unknown(id)) return;
    const now = Date.now();
    changeRecord(id, (old) => ({ ...old, name: trimmed, lastTouchedAt: now }));
  }

  function deleteSession(id: string): void {
    if (unknown(id)) return;
    const record = doc.sessions[id];
    touch(record?.productionId);
    apply((d) => {
      if (!d.sessions[id]) return;
      delete d.sessions[id];
      if (d.global.lastSessionId === id) d.global.lastSessionId = null;
    });
    if (record?.folderPath) purgeFolderCache(record.folderPath);
  }

  function getGlobalState(): GlobalState {
    return { ...doc.global };
  }

  function setGlobalState(patch: Partial<GlobalState>): void {
    apply((d) => {
      d.global = { ...d.global, ...patch };
    });
  }

  function flushSessionWrites(): Promise<void> {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    return write('[session] flush write failed:');
  }

  function flushPendingWrite(): Promise<void> {
    return timer === null ? Promise.resolve() : flushSessionWrites();
  }

  async function syncProductionSessionsFromBroker(client: BrokerClient, tenantId: string, productionId: string): Promise<void> {
    const before = touched.get(productionId) ?? 0;
    let remote: unknown[] | null;
    try {
      remote = await readProductionSessions(client, tenantId, productionId);
    } catch (err) {
      console.warn('[session] broker load failed:', errorText(err));
      return;
    }
    if (remote === null) return;
    if ((touched.get(productionId) ?? 0) !== before) {
      console.warn('[session] broker pull superseded by a local change');
      return;
    }
    // Productions whose ids share a slug share the variant: only this production's records count.
    const records = remote
      .filter((r): r is Record<string, unknown> => isRecord(r) && r.productionId === productionId && typeof r.id === 'string')
      .map(withVisibility);
    apply((d) => {
      for (const [id, record] of Object.entries(d.sessions)) {
        if (record.productionId === productionId) delete d.sessions[id];
      }
      for (const record of records) d.sessions[record.id] = { ...record };
    });
  }

  async function pushProductionSessionsToBroker(client: BrokerClient, tenantId: string, productionId: string): Promise<void> {
    const records = Object.values(doc.sessions).filter((s) => s.productionId === productionId);
    try {
      await writeProductionSessions(client, tenantId, productionId, records);
    } catch (err) {
      console.warn('[session] broker push failed:', errorText(err));
    }
  }

  return {
    sessionsStore: { subscribe: sessionsStore.subscribe },
    globalStore: { subscribe: globalStore.subscribe },
    sessionLoaded,
    start() {
      if (started) return;
      started = true;
      void load().finally(settleLoaded);
    },
    blankSession,
    createSession,
    createSessionFromFolder,
    getSession,
    listSessionsForProduction,
    updateSession,
    renameSession,
    deleteSession,
    getGlobalState,
    setGlobalState,
    flushSessionWrites,
    flushPendingWrite,
    syncProductionSessionsFromBroker,
    pushProductionSessionsToBroker,
  };
}

// ---- the page's sessions ------------------------------------------------------------------------

export const sessions = createSessions();

export const {
  sessionsStore,
  globalStore,
  sessionLoaded,
  blankSession,
  createSession,
  createSessionFromFolder,
  getSession,
  listSessionsForProduction,
  updateSession,
  renameSession,
  deleteSession,
  getGlobalState,
  setGlobalState,
  flushSessionWrites,
  syncProductionSessionsFromBroker,
  pushProductionSessionsToBroker,
} = sessions;

type LeaveTargets = {
  window: Pick<Window, 'addEventListener'>;
  document: Pick<Document, 'addEventListener' | 'visibilityState'>;
};

/**
 * Writes a change still waiting when the page is hidden or goes away (the host's close guard
 * fires these); with none waiting, the file is left alone.
 */
export function flushOnLeave(module: Pick<SessionsModule, 'flushPendingWrite'>, targets: LeaveTargets): void {
  const flush = () => void module.flushPendingWrite();
  targets.document.addEventListener('visibilitychange', () => {
    if (targets.document.visibilityState === 'hidden') flush();
  });
  targets.window.addEventListener('pagehide', flush);
  targets.window.addEventListener('beforeunload', flush);
}

/** Reads the session file, once, and keeps the page's last changes when it closes. */
export function startSessions(): void {
  if (pageStarted) return;
  pageStarted = true;
  sessions.start();
  flushOnLeave(sessions, { window, document });
}

let pageStarted = false;
