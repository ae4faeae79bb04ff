// A shoot day's scenes: In/Out ranges of the day's timecode, each rendered and uploaded as one
// multicam. Kept per production, session and real shoot date in local storage. Scenes that
// overlap must not land in the same dailies day folder, so each clashing scene is given a
// shoot date whole centuries later than the real one.

import { readStoredJson, removeStored, writeStored } from '../services/storage';
import { msToTimecode } from '../timeline/timecode';

export type UploadStatus = 'pending' | 'uploading' | 'uploaded' | 'failed';

export interface Scene {
  id: string;
  /** 1-based; never reused while a higher one exists. */
  index: number;
  /** Trimmed; absent when empty. */
  name?: string;
  inTcMs: number | null;
  outTcMs: number | null;
  flowCaptureStatus: UploadStatus;
  dailiesStatus: UploadStatus;
  labelState: string;
  /** ISO 8601; set whenever a status becomes "uploaded". */
  lastUploadedAt?: string;
}

/** What a scene's selection tells the workspace: its range and the name it goes by. */
export interface SelectedScene {
  id: string;
  inTcMs: number;
  outTcMs: number;
  name: string;
}

export type SceneStatusChanges = Partial<Pick<Scene, 'flowCaptureStatus' | 'dailiesStatus' | 'labelState'>>;

/** The pseudo-scene that spans the whole day. */
export const ALL_CLIPS_ID = '__all_clips__';
export const ALL_CLIPS_NAME = 'All clips';
export const MISSING_TIME = '—:—:—:—';
const STORAGE_VERSION = 1;
const DATE = /^\d{4}-\d{2}-\d{2}$/;
const STATUSES: readonly UploadStatus[] = ['pending', 'uploading', 'uploaded', 'failed'];

export const STATUS_GLYPHS: Record<UploadStatus, string> = {
  pending: '○',
  uploading: '◐',
  uploaded: '✓',
  failed: '✗',
};

export function scenesKey(productionId: string, sessionId: string | null, realShootDate: string): string {
  return sessionId
    ? `velkora-deliverables:${productionId}:${sessionId}:${realShootDate}`
    : `velkora-deliverables:${productionId}:${realShootDate}`;
}

const markOf = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : null);
const statusOf = (value: unknown): UploadStatus =>
  STATUSES.includes(value as UploadStatus) ? (value as UploadStatus) : 'pending';

/** A stored scene record, or null for an entry that cannot be one. */
function sceneFrom(raw: unknown): Scene | null {
  if (typeof raw !== 'object' || raw === null) return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.id !== 'string' || !Number.isInteger(r.index) || (r.index as number) < 1) return null;
  const scene: Scene = {
    id: r.id,
    index: r.index as number,
    inTcMs: markOf(r.inTcMs),
    outTcMs: markOf(r.outTcMs),
    flowCaptureStatus: statusOf(r.flowCaptureStatus),
    dailiesStatus: statusOf(r.dailiesStatus),
    labelState: typeof r.labelState === 'string' ? r.labelState : 'unapplied',
  };
  const name = typeof r.name === 'string' ? r.name.trim() : '';
  if (name) scene.name = name;
  if (typeof r.lastUploadedAt === 'string') scene.lastUploadedAt = r.lastUploadedAt;
  return scene;
}

/** The scenes stored under `key`; an absent, unreadable or other-version value is none. */
export function loadScenes(key: string): Scene[] {
  const stored = readStoredJson(key);
  if (typeof stored !== 'object' || stored === null) return [];
  const { version, segments } = stored as { version?: unknown; segments?: unknown };
  if (version !== STORAGE_VERSION) {
    const shown = typeof version === 'number' || typeof version === 'string' ? version : '?';
    console.warn(`[deliverables] storage at version ${shown} but expected ${STORAGE_VERSION}; treating as empty`);
    return [];
  }
  if (!Array.isArray(segments)) return [];
  return segments.map(sceneFrom).filter((s): s is Scene => s !== null);
}

/** Keeps `scenes` under `key`; an empty list leaves no key behind. */
export function saveScenes(key: string, scenes: readonly Scene[]): void {
  if (scenes.length === 0) removeStored(key);
  else writeStored(key, JSON.stringify({ version: STORAGE_VERSION, segments: scenes }));
}

type Range = Pick<Scene, 'inTcMs' | 'outTcMs'>;

/** Both ranges fully marked and each starting before the other ends; touching is not overlapping. */
export function scenesOverlap(a: Range, b: Range): boolean {
  if (a.inTcMs === null || a.outTcMs === null || b.inTcMs === null || b.outTcMs === null) return false;
  return a.inTcMs < b.outTcMs && b.inTcMs < a.outTcMs;
}

/** The date `index` − 1 centuries after `realDate`. */
export function fakeShootDateFor(realDate: string, index: number): string {
  if (typeof realDate !== 'string' || !DATE.test(realDate)) {
    throw new Error(`fakeShootDateFor: realDate must be YYYY-MM-DD, got "${realDate}"`);
  }
  if (!Number.isInteger(index) || index < 1) {
    throw new Error(`fakeShootDateFor: index must be a positive integer, got ${index}`);
  }
  const year = Number(realDate.slice(0, 4)) + (index - 1) * 100;
  if (year > 9999) throw new Error(`fakeShootDateFor: segment ${index} pushes year past 9999 — refusing`);
  return `${String(year).padStart(4, '0')}${realDate.slice(4)}`;
}

/**
 * The shoot date each scene's dailies upload goes to. In index order, each fully marked scene
 * takes the first layer holding nothing it overlaps; layer L is L centuries on. A scene missing
 * a mark, or one whose date would pass the year 9999, keeps the real date.
 */
export function sceneShootDates(scenes: readonly Scene[], realDate: string): Map<string, string> {
  const dates = new Map<string, string>();
  if (typeof realDate !== 'string' || !DATE.test(realDate)) return dates;
  const layers: Scene[][] = [];
  for (const scene of [...scenes].sort((a, b) => a.index - b.index)) {
    if (scene.inTcMs === null || scene.outTcMs === null) {
      dates.set(scene.id, realDate);
      continue;
    }
    let layer = layers.findIndex((members) => !members.some((other) => scenesOverlap(scene, other)));
    if (layer < 0) layer = layers.push([]) - 1;
    layers[layer].push(scene);
    let date = realDate;
    try {
      date = fakeShootDateFor(realDate, layer + 1);
    } catch {
      // past the year 9999: the real date is the only one left
    }
    dates.set(scene.id, date);
  }
  return dates;
}

/** The frames per second the panel shows times at: a usable rate rounded, else 25. */
export function displayFps(fps: number): number {
  return Number.isFinite(fps) && fps > 0 ? Math.max(1, Math.round(fps)) : 25;
}

/** HH:MM:SS:FF with hours running past 24, or the blank time for a missing value. */
export function sceneTime(ms: number | null, fps: number): string {
  return ms === null || !Number.isFinite(ms) ? MISSING_TIME : msToTimecode(ms, displayFps(fps));
}

export function sceneDuration(inMs: number | null, outMs: number | null, fps: number): string {
  return inMs === null || outMs === null ? MISSING_TIME : sceneTime(Math.max(0, outMs - inMs), fps);
}

export const sceneLabel = (scene: Pick<Scene, 'index' | 'name'>) => scene.name || `Scene ${scene.index}`;

/**
 * The range "+ Add scene" makes from the marks (In defaults to 0, Out to the current time),
 * or null, with a warning, when it would end at or before its start.
 */
export function newSceneRange(
  markedInMs: number | null,
  markedOutMs: number | null,
  currentTcMs: number,
): { inTcMs: number; outTcMs: number } | null {
  const inTcMs = markedInMs ?? 0;
  const outTcMs = markedOutMs ?? currentTcMs;
  if (!(outTcMs > inTcMs)) {
    console.warn(`[deliverables] save refused: out (${outTcMs}) <= in (${inTcMs})`);
    return null;
  }
  return { inTcMs, outTcMs };
}

export function nextSceneIndex(scenes: readonly Scene[]): number {
  return scenes.reduce((highest, s) => Math.max(highest, s.index), 0) + 1;
}

export function createScene(id: string, index: number, range: { inTcMs: number; outTcMs: number }): Scene {
  return {
    id,
    index,
    inTcMs: range.inTcMs,
    outTcMs: range.outTcMs,
    flowCaptureStatus: 'pending',
    dailiesStatus: 'pending',
    labelState: 'unapplied',
  };
}

/** The question asked before adding a scene that overlaps `overlapped`. */
export function overlapConfirmText(overlapped: readonly Scene[]): string {
  const list = overlapped.map((s) => `#${s.index} "${sceneLabel(s)}"`).join(', ');
  return (
    `This scene overlaps with ${list}.\n\n` +
    "Each overlapping source clip will be uploaded twice to Velkora (once under each scene's shoot date). " +
    'The operator review on the web side will see the duplicated content under different labels.\n\n' +
    'Save anyway?'
  );
}

/** Where the scene has been uploaded: "Dailies", "Flow Capture", both, or null for nowhere. */
export function uploadedDestinations(scene: Scene): string | null {
  const places = [
    scene.dailiesStatus === 'uploaded' ? 'Dailies' : null,
    scene.flowCaptureStatus === 'uploaded' ? 'Flow Capture' : null,
  ].filter((p) => p !== null);
  return places.length ? places.join(' + ') : null;
}

/** The question asked before deleting an uploaded scene; null when it may go without one. */
export function deleteConfirmText(scene: Scene): string | null {
  const destinations = uploadedDestinations(scene);
  if (destinations === null) return null;
  return (
    `Delete Scene ${scene.index}?\n\n` +
    `It's already been uploaded to ${destinations}. Removing it here doesn't delete the upload on the server.`
  );
}

/** The scene with `changes` merged; a status becoming "uploaded" stamps `lastUploadedAt`. */
export function withSceneStatus(scene: Scene, changes: SceneStatusChanges, nowIso: string): Scene {
  const next: Scene = { ...scene, ...changes };
  if (changes.flowCaptureStatus === 'uploaded' || changes.dailiesStatus === 'uploaded') next.lastUploadedAt = nowIso;
  return next;
}

/** The scene as renamed: the text trimmed, an empty one taking the name away. */
export function withSceneName(scene: Scene, text: string): Scene {
  const { name: _old, ...rest } = scene;
  const name = text.trim();
  return name ? { ...rest, name } : rest;
}

/** Scenes not yet uploaded to both destinations. */
export function pendingCount(scenes: readonly Scene[]): number {
  return scenes.filter((s) => s.flowCaptureStatus !== 'uploaded' || s.dailiesStatus !== 'uploaded').length;
}

/**
 * What "sceneSelected" carries for the selected id: missing marks become the day's bounds and
 * a missing name "Scene {index}"; null when nothing (or an unknown id) is selected.
 */
export function selectedSceneOf(
  id: string | null,
  scenes: readonly Scene[],
  dayStartMs: number,
  dayEndMs: number,
): SelectedScene | null {
  if (id === ALL_CLIPS_ID) return { id, inTcMs: dayStartMs, outTcMs: dayEndMs, name: ALL_CLIPS_NAME };
  const scene = scenes.find((s) => s.id === id);
  if (!scene) return null;
  return {
    id: scene.id,
    inTcMs: scene.inTcMs ?? dayStartMs,
    outTcMs: scene.outTcMs ?? dayEndMs,
    name: sceneLabel(scene),
  };
}

/** The numbers of the other scenes this one overlaps, as "#2, #5". */
export function overlapList(scene: Scene, scenes: readonly Scene[]): string {
  return scenes
    .filter((other) => other.id !== scene.id && scenesOverlap(scene, other))
    .map((other) => `#${other.index}`)
    .join(', ');
}

/** Hours and minutes of an ISO time in local time, or "" for a text that is not a time. */
export function uploadClock(iso: string): string {
  const at = new Date(iso);
  if (Number.isNaN(at.getTime())) return '';
  return `${String(at.getHours()).padStart(2, '0')}:${String(at.getMinutes()).padStart(2, '0')}`;
}
