// The project workspace's rules without a screen: its modes, the sessions a user may see and
// how their rows read, the shoot-date field, and which segments a camera filter leaves.

import type { Component } from 'svelte';
import type { EntryFinderView, LivelogEntry, LivelogOps, LivelogSession, LivelogTag } from '../livelog/api';
import type { SessionRecord } from '../multiview/sessions';

export type ProjectMode = 'pick' | 'sessions' | 'tags' | 'edit' | 'dailies' | 'transcode' | 'flowmv-intro' | 'flowmv' | 'live';

/** The modes the mode picker offers. */
export type PickedMode = 'live' | 'tags' | 'flowmv' | 'dailies' | 'edit' | 'transcode';

export const startMode = (modePicker: boolean): ProjectMode => (modePicker ? 'pick' : 'sessions');

export const PRIVATE_SESSION_TIP =
  "Public: listed for anyone with vault access · Private: listed only for you, not secret. Set now, can't be changed.";
export const SHOOT_DAYS_FAILED = "Couldn't load existing shoot days — enter one below.";
export const BAD_SHOOT_DATE = 'Pick a shoot date (YYYY-MM-DD).';

export const savedFolderInvalid = (error: string) => `Saved folder no longer valid (${error}). Pick a new one.`;

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

const two = (n: number) => String(n).padStart(2, '0');

/** When a session was last touched, as its row says it; a week or more ago, the UTC date. */
export function relativeTime(at: number, now: number): string {
  const age = now - at;
  if (age < MINUTE) return 'just now';
  if (age < HOUR) return `${Math.floor(age / MINUTE)}m ago`;
  if (age < DAY) return `${Math.floor(age / HOUR)}h ago`;
  if (age < 7 * DAY) return `${Math.floor(age / DAY)}d ago`;
  const d = new Date(at);
  return `${d.getUTCFullYear()}-${two(d.getUTCMonth() + 1)}-${two(d.getUTCDate())}`;
}

/** Today in the user's own time zone, as YYYY-MM-DD. */
export function localDateText(now: Date): string {
  return `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
}

/** Only the digit pattern counts: month 13 passes, single digits do not. */
export function shootDateOf(text: string): string | null {
  const trimmed = text.trim();
  return /^\d{4}-\d{2}-\d{2}$/.test(trimmed) ? trimmed : null;
}

/**
 * The production's sessions the user is shown, most recently touched first. A private one only
 * to its creator (one made while nobody was signed in, to whoever is not signed in either): that
 * hides it from other people's lists, it does not keep it secret.
 */
export function visibleSessions(records: readonly SessionRecord[], productionId: string, uid: string | null): SessionRecord[] {
  return records
    .filter((s) => s.productionId === productionId && (s.visibility !== 'private' || s.createdByUid === uid))
    .sort((a, b) => b.lastTouchedAt - a.lastTouchedAt);
}

/** "5m ago · shoot 2025-03-04 · 2 cams". */
export function sessionFacts(s: Pick<SessionRecord, 'lastTouchedAt' | 'shootId' | 'selectedRolls'>, now: number): string {
  let text = relativeTime(s.lastTouchedAt, now);
  if (s.shootId) text += ` · shoot ${s.shootId}`;
  const n = s.selectedRolls.length;
  if (n > 0) text += ` · ${n} ${n === 1 ? 'cam' : 'cams'}`;
  return text;
}

export const deleteSessionPrompt = (name: string) =>
  `Delete session "${name}"?\n\nThe rushes folder itself stays on disk; only this session's setup (pane order, audio routing, etc.) is removed.`;

/** The segments that carry every camera of the filter; all of them with an empty filter. */
export function segmentsMatching(
  segments: readonly LivelogTag[],
  filter: ReadonlySet<string>,
  camerasOf: (segment: LivelogTag) => readonly LivelogTag[],
): LivelogTag[] {
  if (filter.size === 0) return [...segments];
  return segments.filter((segment) => {
    const ids = new Set(camerasOf(segment).map((c) => c.id));
    return [...filter].every((id) => ids.has(id));
  });
}

/** The segment tag a logged session's scene names, or null. */
export function segmentNamed(segments: readonly LivelogTag[], scene: string | null | undefined): LivelogTag | null {
  return segments.find((s) => s.name === scene) ?? null;
}

/** What the live log names its camera: the segment's first camera, else the segment. */
export function liveLogCamera(segment: LivelogTag | null, cameras: readonly LivelogTag[]): string {
  return cameras[0]?.name ?? segment?.name ?? '';
}

// ---- the views other parts of the page hand in -----------------------------------------------

export interface ModePickerProps {
  projectName: string;
  companyName: string | null;
  productionId: string;
  onPick: (mode: PickedMode) => void;
  onBack: () => void;
  onJumpToEntry: (entry: LivelogEntry, session: LivelogSession) => void;
}

export interface TagLibraryProps {
  productionId: string;
  productionName: string;
  onBack: () => void;
}

export interface TranscodeQueueProps {
  productionId: string;
  productionName: string;
  onClose: () => void;
}

export interface LiveLogProps {
  vaultId: string;
  defaultProductionId: string;
  vaultName: string;
  shootDate: string;
  camera: string;
  segmentId: string;
  segmentName: string;
  sessionCameraTagIds: string[];
  onExit: () => void;
  onBackToCameraPicker: () => void;
}

export interface ProjectSlots {
  modePicker?: Component<ModePickerProps>;
  entryFinder?: EntryFinderView;
  livelog?: LivelogOps;
  tagLibrary?: Component<TagLibraryProps>;
  transcodeQueue?: Component<TranscodeQueueProps>;
  liveLog?: Component<LiveLogProps>;
}
