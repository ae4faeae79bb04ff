// Where a shoot day's clips sit in time, which clip each selected camera plays at a
// timecode, and where its pane sits in the grid. Called on every timecode change of a
// playing grid, so pane selection is one scan per track.

import type { Clip, Offsets, Pane, PaneRect, SyncSettings, Track } from './types';

const SYNC_KEY = 'velkora-vault-multicam-sync';

function syncKey(scope: string, shoot: string): string {
  return `${SYNC_KEY}:${scope}:${shoot}`;
}

function numberMap(value: unknown): Record<string, number> {
  const out: Record<string, number> = {};
  if (!value || typeof value !== 'object' || Array.isArray(value)) return out;
  for (const [k, v] of Object.entries(value)) if (typeof v === 'number' && Number.isFinite(v)) out[k] = v;
  return out;
}

export function loadSyncSettings(scope: string, shoot: string): SyncSettings {
  let raw: unknown = null;
  try {
    const text = localStorage.getItem(syncKey(scope, shoot));
    raw = text === null ? null : JSON.parse(text);
  } catch {
    raw = null;
  }
  if (!raw || typeof raw !== 'object') return { trackOffsets: {}, clipOffsets: {} };
  const stored = raw as Record<string, unknown>;
  const settings: SyncSettings = {
    trackOffsets: numberMap(stored.trackOffsets),
    clipOffsets: numberMap(stored.clipOffsets),
  };
  if (Array.isArray(stored.trackOrder)) settings.trackOrder = stored.trackOrder.map(String);
  return settings;
}

export function saveSyncSettings(scope: string, shoot: string, sync: SyncSettings): void {
  const allZero =
    Object.values(sync.trackOffsets).every((v) => v === 0) &&
    Object.values(sync.clipOffsets).every((v) => v === 0) &&
    !sync.trackOrder?.length;
  try {
    if (allZero) localStorage.removeItem(syncKey(scope, shoot));
    else localStorage.setItem(syncKey(scope, shoot), JSON.stringify(sync));
  } catch {
    // a full or unavailable storage only loses the remembered sync
  }
}

const byRoll = (a: { cameraRoll: string }, b: { cameraRoll: string }) => a.cameraRoll.localeCompare(b.cameraRoll);
const byStart = (a: Clip, b: Clip) => (a.tc?.startTcMs ?? 0) - (b.tc?.startTcMs ?? 0);

/** A track of `clips`, playable being the timed clips (accepted by `playable`) in start order. */
export function buildTrack<C extends Clip>(cameraRoll: string, clips: C[], playable: (c: C) => boolean): Track<C> {
  const playableClips = clips.filter((c) => c.tc !== null && playable(c)).sort(byStart);
  const last = playableClips[playableClips.length - 1];
  return {
    cameraRoll,
    clips,
    playableClips,
    totalCount: clips.length,
    withTcCount: playableClips.length,
    transcodingCount: clips.filter((c) => c.transcoding).length,
    trackStartMs: playableClips[0]?.tc?.startTcMs ?? 0,
    trackEndMs: last?.tc ? last.tc.startTcMs + last.tc.durationMs : 0,
  };
}

export function tracksFromClips<C extends Clip>(cameraRolls: readonly string[], clips: readonly C[]): Track<C>[] {
  const byRollClips = new Map<string, C[]>();
  for (const roll of cameraRolls) if (!byRollClips.has(roll)) byRollClips.set(roll, []);
  for (const clip of clips) {
    let list = byRollClips.get(clip.cameraRoll);
    if (!list) byRollClips.set(clip.cameraRoll, (list = []));
    list.push(clip);
  }
  return [...byRollClips].map(([roll, list]) => buildTrack(roll, list, () => true)).sort(byRoll);
}

export function clipStartWithOffsets(clip: Clip, cameraRoll: string, trackOffsets: Offsets, clipOffsets: Offsets): number {
  if (!clip.tc) return 0;
  return clip.tc.startTcMs + (trackOffsets[cameraRoll] ?? 0) + (clipOffsets[clip.assetId] ?? 0);
}

interface Choice<C> {
  at: C | null;
  nearest: C | null;
}

/** Clip offsets in a form that tells whether they changed: "id=ms" pairs, or "" for none. */
function offsetsKey(clipOffsets: Offsets): string {
  let key = '';
  for (const id in clipOffsets) if (clipOffsets[id] !== 0) key += `${id}=${clipOffsets[id]}\n`;
  return key;
}

interface TrackOffsets {
  clips: readonly Clip[];
  length: number;
  key: string;
  ms: Float64Array;
}

// Looking a built asset-id text up as an object key costs a string-table probe per clip, which
// dwarfs the scan itself; each track keeps its clips' offsets in clip order instead, rebuilt
// only when its clips or the offsets change.
const offsetsByTrack = new WeakMap<Track, TrackOffsets>();

function clipOffsetsOf(track: Track, clipOffsets: Offsets, key: string): Float64Array | null {
  if (key === '') return null;
  const clips = track.playableClips;
  const cached = offsetsByTrack.get(track);
  if (cached && cached.clips === clips && cached.length === clips.length && cached.key === key) return cached.ms;
  const ms = new Float64Array(clips.length);
  clips.forEach((clip, i) => (ms[i] = clipOffsets[clip.assetId] ?? 0));
  offsetsByTrack.set(track, { clips, length: clips.length, key, ms });
  return ms;
}

/** One scan: the first clip containing `t`, or else the first of the clips nearest to it. */
function pick<C extends Clip>(track: Track<C>, t: number, trackOffset: number, offsets: Float64Array | null): Choice<C> {
  const clips = track.playableClips;
  let nearest: C | null = null;
  let best = Infinity;
  for (let i = 0; i < clips.length; i++) {
    const tc = clips[i].tc;
    if (!tc) continue;
    const start = tc.startTcMs + trackOffset + (offsets === null ? 0 : offsets[i]);
    const end = start + tc.durationMs;
    if (start <= t && t < end) return { at: clips[i], nearest: null };
    const distance = t < start ? start - t : t - end;
    if (distance < best) {
      best = distance;
      nearest = clips[i];
    }
  }
  return { at: null, nearest };
}

function pickIn<C extends Clip>(track: Track<C>, t: number, trackOffsets: Offsets, clipOffsets: Offsets): Choice<C> {
  const offsets = clipOffsetsOf(track, clipOffsets, offsetsKey(clipOffsets));
  return pick(track, t, trackOffsets[track.cameraRoll] ?? 0, offsets);
}

export function clipAt<C extends Clip>(track: Track<C>, t: number, trackOffsets: Offsets, clipOffsets: Offsets): C | null {
  return pickIn(track, t, trackOffsets, clipOffsets).at;
}

export function nearestClip<C extends Clip>(track: Track<C>, t: number, trackOffsets: Offsets, clipOffsets: Offsets): C | null {
  const clips = track.playableClips;
  const offsets = clipOffsetsOf(track, clipOffsets, offsetsKey(clipOffsets));
  const trackOffset = trackOffsets[track.cameraRoll] ?? 0;
  let nearest: C | null = null;
  let best = Infinity;
  for (let i = 0; i < clips.length; i++) {
    const tc = clips[i].tc;
    if (!tc) continue;
    const start = tc.startTcMs + trackOffset + (offsets === null ? 0 : offsets[i]);
    const end = start + tc.durationMs;
    const distance = t < start ? start - t : t > end ? t - end : 0;
    if (distance < best) {
      best = distance;
      nearest = clips[i];
    }
  }
  return nearest;
}

function emptyPane(roll: string): Pane {
  return { roll, clipAssetId: null, proxyUrl: null, clipStartTcMs: 0, isEmpty: true };
}

export function panesAt(
  selectedRolls: readonly string[],
  tracks: readonly Track[],
  t: number,
  trackOffsets: Offsets,
  clipOffsets: Offsets,
): Pane[] {
  const key = offsetsKey(clipOffsets);
  return selectedRolls.map((roll) => {
    const track = tracks.find((tr) => tr.cameraRoll === roll);
    if (!track) return emptyPane(roll);
    const { at, nearest } = pick(track, t, trackOffsets[roll] ?? 0, clipOffsetsOf(track, clipOffsets, key));
    const clip = at ?? nearest;
    if (!clip || !clip.tc || !clip.proxyUrl) return emptyPane(roll);
    return {
      roll,
      clipAssetId: clip.assetId,
      proxyUrl: clip.proxyUrl,
      clipStartTcMs: clipStartWithOffsets(clip, roll, trackOffsets, clipOffsets),
      isEmpty: false,
    };
  });
}

export function gridLayout(n: number): PaneRect[] {
  const rect = (xPct: number, yPct: number, wPct: number, hPct: number): PaneRect => ({ xPct, yPct, wPct, hPct });
  if (!(n >= 1)) return [];
  if (n === 1) return [rect(0, 0, 100, 100)];
  if (n === 2) return [rect(0, 0, 50, 100), rect(50, 0, 50, 100)];
  if (n === 3) return [rect(0, 0, 50, 100), rect(50, 0, 50, 50), rect(50, 50, 50, 50)];
  if (n === 4) return [rect(0, 0, 50, 50), rect(50, 0, 50, 50), rect(0, 50, 50, 50), rect(50, 50, 50, 50)];
  const count = Math.floor(n);
  const columns = Math.ceil(Math.sqrt(count));
  const rows = Math.ceil(count / columns);
  const w = 100 / columns;
  const h = 100 / rows;
  return Array.from({ length: count }, (_, i) => rect((i % columns) * w, Math.floor(i / columns) * h, w, h));
}

export function orderTracks<T extends { cameraRoll: string }>(tracks: readonly T[], order?: readonly string[] | null): T[] {
  if (!order?.length) return [...tracks];
  const byRollTrack = new Map(tracks.map((t) => [t.cameraRoll, t]));
  const out: T[] = [];
  const placed = new Set<string>();
  for (const roll of order) {
    const track = byRollTrack.get(roll);
    if (!track || placed.has(roll)) continue;
    placed.add(roll);
    out.push(track);
  }
  return out.concat(tracks.filter((t) => !placed.has(t.cameraRoll)).sort(byRoll));
}

/** Where an edit's first cut starts: one hour, 01:00:00:00. */
export const EDIT_TIMELINE_ORIGIN_MS = 3_600_000;

/**
 * Places the cuts end to end from the origin, in list order. Changes the records in place and
 * answers the same list, so laying out a long sequence after every change costs one pass.
 */
export function layoutSequence<S extends { durationMs: number }>(segments: S[]): (S & { editStartMs: number; editEndMs: number })[] {
  const placed = segments as (S & { editStartMs: number; editEndMs: number })[];
  let position = EDIT_TIMELINE_ORIGIN_MS;
  for (const segment of placed) {
    segment.editStartMs = position;
    position += segment.durationMs;
    segment.editEndMs = position;
  }
  return placed;
}

export interface SegmentNames {
  cameraLabel?: string | null;
  cameraRoll?: string | null;
  diskLabel?: string | null;
  clipName?: string | null;
  sourceName?: string | null;
}

export function segmentLabels(segment: SegmentNames): { trackLabel: string; diskLabel: string; clipName: string } {
  return {
    trackLabel: segment.cameraLabel || segment.cameraRoll || '',
    diskLabel: segment.diskLabel || segment.cameraRoll || '',
    clipName: segment.clipName || segment.sourceName || '',
  };
}
