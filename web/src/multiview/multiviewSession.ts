// The workspace's set-up kept in its session: read back once when a shoot's tracks exist, then
// written on every change. Nothing is written before the read, so opening a session never
// overwrites what it held with the workspace's defaults.

import { restoreSetUp, type AudioRouting, type RestoredSetUp, type Selection } from './selection';
import type { SessionRecord } from './sessions';

/** The twelve fields every save carries. */
export const SAVED_FIELDS = [
  'shootId',
  'selectedRolls',
  'paneOrder',
  'audioPaneIndex',
  'audioChannels',
  'monitor',
  'cameraCorner',
  'tcCorner',
  'showPaneOverlay',
  'playbackSpeed',
  'playerVolume',
  'scrubAudio',
] as const;

export type SavedWorkspace = Pick<SessionRecord, (typeof SAVED_FIELDS)[number]>;

export type Preferences = Pick<SessionRecord, 'playerVolume' | 'playbackSpeed' | 'showPaneOverlay' | 'cameraCorner' | 'tcCorner' | 'scrubAudio'>;

export interface SessionPort {
  readonly sessionLoaded: Promise<void>;
  getSession(id: string): SessionRecord | null;
  updateSession(id: string, patch: Partial<SessionRecord>): void;
}

export interface Restored {
  /** The session's player preferences that hold a usable value. */
  preferences: Partial<Preferences>;
  setUp: RestoredSetUp;
}

const CORNERS = new Set(['tl', 'tr', 'bl', 'br']);
const isFlag = (v: unknown): v is boolean => typeof v === 'boolean';

/** What a stored record says of the player, leaving out values an older or damaged record holds wrong. */
function preferencesOf(record: Partial<SessionRecord>): Partial<Preferences> {
  const out: Partial<Preferences> = {};
  const { playerVolume, playbackSpeed, showPaneOverlay, cameraCorner, tcCorner, scrubAudio } = record;
  if (typeof playerVolume === 'number' && playerVolume >= 0 && playerVolume <= 1) out.playerVolume = playerVolume;
  if (typeof playbackSpeed === 'number' && Number.isFinite(playbackSpeed) && playbackSpeed > 0) out.playbackSpeed = playbackSpeed;
  if (isFlag(showPaneOverlay)) out.showPaneOverlay = showPaneOverlay;
  if (isFlag(scrubAudio)) out.scrubAudio = scrubAudio;
  if (typeof cameraCorner === 'string' && CORNERS.has(cameraCorner)) out.cameraCorner = cameraCorner;
  if (typeof tcCorner === 'string' && CORNERS.has(tcCorner)) out.tcCorner = tcCorner;
  return out;
}

export interface WorkspaceSession {
  /**
   * The saved set-up over the current one, once per workspace: null when there is no session,
   * when it was asked before, or when the workspace went away meanwhile. Saves start after it.
   */
  restore(order: readonly string[], current: Selection & AudioRouting): Promise<Restored | null>;
  /** Writes all twelve fields; nothing before the restore, and nothing when they did not change. */
  save(state: SavedWorkspace): void;
  /** The workspace went away: a restore still waiting for the store applies nothing. */
  close(): void;
  readonly restored: boolean;
}

export function workspaceSession(sessionId: string | null, port: SessionPort): WorkspaceSession {
  let asked = false;
  let restored = false;
  let closed = false;
  let lastSaved: string | null = null;

  return {
    get restored() {
      return restored;
    },

    async restore(order, current) {
      if (sessionId === null || asked) return null;
      asked = true;
      // A failed read of the sessions file still leaves the store usable.
      await port.sessionLoaded.catch(() => undefined);
      if (closed) return null;
      const record = port.getSession(sessionId);
      restored = true;
      if (!record) return { preferences: {}, setUp: restoreSetUp(order, current, emptySetUp()) };
      return { preferences: preferencesOf(record), setUp: restoreSetUp(order, current, record) };
    },

    save(state) {
      if (sessionId === null || !restored || closed) return;
      const patch = Object.fromEntries(SAVED_FIELDS.map((key) => [key, state[key]])) as unknown as SavedWorkspace;
      const text = JSON.stringify(patch);
      if (text === lastSaved) return;
      lastSaved = text;
      port.updateSession(sessionId, JSON.parse(text) as SavedWorkspace);
    },

    close() {
      closed = true;
    },
  };
}

function emptySetUp(): Parameters<typeof restoreSetUp>[2] {
  return { selectedRolls: [], paneOrder: [], audioPaneIndex: -1, audioChannels: [], monitor: null };
}
