// The edit workspace's rules without a screen: the sequence of cuts and its timeline, marks,
// the changes a user makes to the sequence, which angle clip lies under a timecode, the digit
// keys, what a session keeps, and the signed URLs and local copies the Sequence monitor plays.
//
// Every change answers a new list (so a view and the autosave see that it changed) laid out
// again; a change that does nothing answers the list it was given.

import type { Qrv2Session } from '../broker/session';
import { brokerClient } from '../broker/client';
import { assetUrl } from '../broker/graph';
import { assetUrlPath } from '../core';
import { randomBase36 } from '../documents/carrier';
import { errorText } from '../services/errorText';
import type { EditSegment, SegmentAlternate } from '../documents/editSegment';
import { getSessionContent, setSessionContent, type SourceMode } from '../documents/editStores';
import { EDIT_TIMELINE_ORIGIN_MS, layoutSequence } from '../timeline/placement';
import { msToTimecode } from '../timeline/timecode';
import type { ClipTiming } from '../timeline/types';

export type { EditSegment, SegmentAlternate };
export { EDIT_TIMELINE_ORIGIN_MS, layoutSequence, segmentLabels } from '../timeline/placement';

/** Every timecode the workspace shows, exports and saves runs at this rate. */
export const EDIT_FRAME_RATE = 25;

export function editTimecode(ms: number): string {
  return msToTimecode(ms, EDIT_FRAME_RATE);
}

/** "<n> · <total duration>", the Sequence tab's header. */
export function sequenceSummary(list: readonly EditSegment[]): string {
  let total = 0;
  for (const cut of list) total += cut.durationMs;
  return `${list.length} · ${editTimecode(total)}`;
}

export function newSegmentId(nowMs = Date.now()): string {
  return `seg_${nowMs}_${randomBase36(6)}`;
}

/** The cut under a Sequence position (ms from the sequence's first frame), or -1. */
export function segmentIndexAt(list: readonly EditSegment[], positionMs: number): number {
  return list.findIndex((cut) => {
    const start = cut.editStartMs - EDIT_TIMELINE_ORIGIN_MS;
    return start <= positionMs && positionMs < start + cut.durationMs;
  });
}

// ---- marks -------------------------------------------------------------------------------------

/** IN and OUT inside the source, in ms, or null when unset. */
export interface Marks {
  inMs: number | null;
  outMs: number | null;
}

export const NO_MARKS: Marks = { inMs: null, outMs: null };

/** IN at the position; an OUT at or before it no longer holds. */
export function markIn(marks: Marks, positionMs: number): Marks {
  return { inMs: positionMs, outMs: marks.outMs !== null && marks.outMs <= positionMs ? null : marks.outMs };
}

/** OUT at the position; an IN at or after it no longer holds. */
export function markOut(marks: Marks, positionMs: number): Marks {
  return { inMs: marks.inMs !== null && positionMs <= marks.inMs ? null : marks.inMs, outMs: positionMs };
}

export function marksValid(marks: Marks): marks is { inMs: number; outMs: number } {
  return marks.inMs !== null && marks.outMs !== null && marks.outMs > marks.inMs;
}

// ---- sources -----------------------------------------------------------------------------------

/** What the Source monitor plays from the platform, and which asset and variant that is. */
export interface PlatformSource {
  url: string;
  /** The reference cuts record as their source clip. */
  ref: string;
  name: string;
  assetId: string | null;
  variant: string | null;
}

/** A clip of a local rushes folder in the Source monitor. */
export interface AngleClipSource {
  /** The file on disk, or null when the loader gave none. */
  path: string | null;
  /** What the player reads. */
  url: string;
  name: string;
  /** The picture angle, or null. */
  angle: string | null;
}

export type Change = { list: EditSegment[]; message?: undefined } | { list?: undefined; message: string };

const MARK_FIRST = 'Mark IN and OUT first (I / O keys)';

/**
 * A new cut of the marked range appended to the sequence. A platform source wins over an angle
 * clip. The cut records the asset and variant actually shown, so that stitches and playlists
 * name that media; in local source mode there is no variant to record.
 */
export function addCut(
  list: readonly EditSegment[],
  sources: { angleClip: AngleClipSource | null; platform: PlatformSource | null },
  marks: Marks,
  mode: SourceMode,
  nowMs = Date.now(),
): Change {
  const { angleClip, platform } = sources;
  if (!platform && !angleClip) return { message: 'No source clip loaded' };
  if (!marksValid(marks)) return { message: MARK_FIRST };
  const inMs = Math.round(marks.inMs);
  const outMs = Math.round(marks.outMs);
  const base = {
    id: newSegmentId(nowMs),
    sourceClipStartTcMs: 0,
    sourceInTcMs: inMs,
    sourceOutTcMs: outMs,
    durationMs: outMs - inMs,
    editStartMs: 0,
    editEndMs: 0,
    chosenAltIndex: null,
  };
  let cut: EditSegment;
  if (platform) {
    cut = { ...base, sourceClipId: platform.ref, cameraRoll: platform.name, sourceName: platform.name, proxyUrl: platform.url };
    if (platform.assetId !== null) cut.qrv2AssetId = platform.assetId;
    if (platform.variant !== null && mode !== 'local') cut.qrv2Variant = platform.variant;
  } else {
    const clip = angleClip!;
    if (!clip.path) return { message: 'Angle clip has no on-disk path' };
    cut = { ...base, sourceClipId: clip.path, cameraRoll: clip.angle ?? clip.name, sourceName: clip.name, proxyUrl: clip.url };
  }
  return { list: layoutSequence([...list, cut]) };
}

/**
 * The selected cut takes the marks; with an alternate previewed (its index) it also takes that
 * alternate's media, keeping its own where the alternate has none.
 */
export function updateCut(list: readonly EditSegment[], selectedId: string | null, marks: Marks, previewIndex: number | null): Change {
  const index = selectedId === null ? -1 : list.findIndex((cut) => cut.id === selectedId);
  if (index < 0) return { message: 'No segment selected to update.' };
  if (!marksValid(marks)) return { message: `${MARK_FIRST}.` };
  const cut = list[index];
  const inMs = Math.round(marks.inMs);
  const outMs = Math.round(marks.outMs);
  const updated: EditSegment = { ...cut, sourceInTcMs: inMs, sourceOutTcMs: outMs, durationMs: outMs - inMs };
  const alternate = previewIndex === null ? undefined : cut.alternates?.[previewIndex];
  if (alternate) {
    updated.sourceClipId = alternate.sourceClipId || cut.sourceClipId;
    updated.cameraRoll = alternate.cameraRoll;
    updated.sourceName = alternate.sourceName || cut.sourceName;
    updated.proxyUrl = alternate.proxyUrl || cut.proxyUrl;
    updated.chosenAltIndex = previewIndex;
  }
  const next = [...list];
  next[index] = updated;
  return { list: layoutSequence(next) };
}

export function deleteCut(list: readonly EditSegment[], id: string): EditSegment[] {
  const next = list.filter((cut) => cut.id !== id);
  return next.length === list.length ? (list as EditSegment[]) : layoutSequence(next);
}

/** Swaps the cut with its neighbour; the first can't move up nor the last down. */
export function moveCut(list: readonly EditSegment[], id: string, direction: -1 | 1): EditSegment[] {
  const index = list.findIndex((cut) => cut.id === id);
  const other = index + direction;
  if (index < 0 || other < 0 || other >= list.length) return list as EditSegment[];
  const next = [...list];
  [next[index], next[other]] = [next[other], next[index]];
  return layoutSequence(next);
}

/** Where cueing a cut takes the Sequence monitor, and what the Source monitor then loads. */
export interface CueTarget {
  /** Sequence position, ms from its first frame. */
  sequenceSeekMs: number;
  /** Null when the cut has no media to load; `message` says so. */
  load: { source: PlatformSource; marks: Marks } | null;
  message: string | null;
}

export function cueTarget(cut: EditSegment): CueTarget {
  const sequenceSeekMs = Math.max(0, cut.editStartMs - EDIT_TIMELINE_ORIGIN_MS);
  if (!cut.proxyUrl) return { sequenceSeekMs, load: null, message: 'Segment has no proxy URL to load.' };
  return {
    sequenceSeekMs,
    load: {
      source: {
        url: cut.proxyUrl,
        ref: cut.sourceClipId,
        name: cut.sourceName,
        assetId: cut.qrv2AssetId ?? null,
        variant: cut.qrv2Variant ?? null,
      },
      marks: { inMs: cut.sourceInTcMs, outMs: cut.sourceOutTcMs },
    },
    message: null,
  };
}

// ---- angle clips ----------------------------------------------------------------------------------

type Timed = { tc: ClipTiming | null };

/**
 * The clip of an angle at absolute timecode `t`, among its clips with timecode in track order:
 * the first that contains t, else the last that starts at or before t, else the first.
 */
export function angleClipAt<C extends Timed>(clips: readonly C[], t: number): C | null {
  let first: C | null = null;
  let lastBefore: C | null = null;
  for (const clip of clips) {
    const tc = clip.tc;
    if (!tc) continue;
    first ??= clip;
    if (tc.startTcMs <= t) {
      if (t < tc.startTcMs + tc.durationMs) return clip;
      lastBefore = clip;
    }
  }
  return lastBefore ?? first;
}

/**
 * The clip one step back or forward from the one containing `t` (else from the first), along
 * the angle's clips in start order; null past either end.
 */
export function neighbourClip<C extends Timed>(clips: readonly C[], t: number, step: -1 | 1): C | null {
  const timed = clips.filter((c) => c.tc !== null).sort((a, b) => a.tc!.startTcMs - b.tc!.startTcMs);
  const here = timed.findIndex((c) => c.tc!.startTcMs <= t && t < c.tc!.startTcMs + c.tc!.durationMs);
  return timed[(here < 0 ? 0 : here) + step] ?? null;
}

/** The angle a digit key selects: 0 "Main", 1–8 "ISO <n>"; null when it does nothing. */
export function angleForDigitKey(key: string, rolls: readonly string[], selectedVideoRoll: string | null): string | null {
  if (!/^[0-8]$/.test(key)) return null;
  const roll = key === '0' ? 'Main' : `ISO ${key}`;
  return rolls.includes(roll) && roll !== selectedVideoRoll ? roll : null;
}

// ---- what a session keeps -------------------------------------------------------------------------

/** The edit workspace's record of one edit session. */
export interface EditSessionContent {
  rushesFolder: string | null;
  editSegments: EditSegment[];
  selectedVideoRoll: string | null;
  /** Angle → channel choice: -2 the pair of channels 1 and 2, -1 all summed, n ≥ 0 channel n. */
  audioChannelByRoll: Record<string, number>;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function isSegment(value: unknown): value is EditSegment {
  return isRecord(value) && typeof value.id === 'string' && typeof value.durationMs === 'number' && Number.isFinite(value.durationMs);
}

/** The session's record, each part that can't be read left at its empty value; null without one. */
export function readEditSessionContent(sessionId: string): EditSessionContent | null {
  const raw = getSessionContent(sessionId);
  if (!isRecord(raw)) return null;
  const choices: Record<string, number> = {};
  if (isRecord(raw.audioChannelByRoll)) {
    for (const [roll, choice] of Object.entries(raw.audioChannelByRoll)) {
      if (Number.isInteger(choice) && (choice as number) >= -2) choices[roll] = choice as number;
    }
  }
  return {
    rushesFolder: typeof raw.rushesFolder === 'string' ? raw.rushesFolder : null,
    editSegments: layoutSequence(Array.isArray(raw.editSegments) ? raw.editSegments.filter(isSegment) : []),
    selectedVideoRoll: typeof raw.selectedVideoRoll === 'string' ? raw.selectedVideoRoll : null,
    audioChannelByRoll: choices,
  };
}

export function writeEditSessionContent(sessionId: string, content: EditSessionContent): void {
  setSessionContent(sessionId, content);
}

// ---- fresh URLs for the Sequence monitor ---------------------------------------------------------

/** A signed URL lives an hour; one younger than this is not asked again. */
export const FRESH_URL_MAX_AGE_MS = 45 * 60_000;
const URL_TTL_SECS = 3600;

/** A signed URL of an asset's variant. */
export type AssetUrlFetch = (assetId: string, variant: string) => Promise<string>;

/** `GetAssetUrl` through the shared broker client; null without a session with a tenant. */
export function brokerAssetUrlFetch(session: Qrv2Session | null): AssetUrlFetch | null {
  if (!session?.token || !session.tenantId) return null;
  const { token, tenantId } = session;
  return async (assetId, variant) => {
    const url = await assetUrl(brokerClient(token), tenantId, assetId, variant, URL_TTL_SECS);
    if (!url) throw new Error('Broker returned no URL');
    return url;
  };
}

function urlKey(cut: EditSegment): string | null {
  return cut.qrv2AssetId && cut.qrv2Variant ? `${cut.qrv2AssetId}|${cut.qrv2Variant}` : null;
}

/**
 * Signed URLs of the cuts' platform variants, kept for the workspace's life under
 * "<asset id>|<variant>": asked again only when older than 45 minutes, never twice at once.
 */
export class FreshUrlCache {
  readonly #now: () => number;
  readonly #urls = new Map<string, { url: string; fetchedAt: number }>();
  readonly #inFlight = new Map<string, Promise<void>>();

  constructor(now: () => number = Date.now) {
    this.#now = now;
  }

  /** The signed URL of the cut's variant, or null when none was fetched. */
  urlOf(cut: EditSegment): string | null {
    const key = urlKey(cut);
    return key === null ? null : (this.#urls.get(key)?.url ?? null);
  }

  /** What the Sequence monitor plays for the cut: its fresh URL, else its `proxyUrl`, else "". */
  sourceOf(cut: EditSegment): string {
    return this.urlOf(cut) ?? cut.proxyUrl ?? '';
  }

  /**
   * Asks, in parallel, for every variant of the list without a URL younger than 45 minutes;
   * settles when those asked now and those already under way have answered. A failure leaves
   * that variant as it was. Without `fetch` (no session with a tenant) nothing is asked.
   */
  async refresh(list: readonly EditSegment[], fetch: AssetUrlFetch | null): Promise<void> {
    if (fetch === null) return;
    const waits: Promise<void>[] = [];
    for (const cut of list) {
      const key = urlKey(cut);
      if (key === null) continue;
      let running = this.#inFlight.get(key);
      if (!running) {
        const known = this.#urls.get(key);
        if (known && this.#now() - known.fetchedAt < FRESH_URL_MAX_AGE_MS) continue;
        running = this.#fetch(key, cut.qrv2AssetId!, cut.qrv2Variant!, fetch);
        this.#inFlight.set(key, running);
      }
      waits.push(running);
    }
    await Promise.all(waits);
  }

  async #fetch(key: string, assetId: string, variant: string, fetch: AssetUrlFetch): Promise<void> {
    const askedAt = this.#now();
    try {
      this.#urls.set(key, { url: await fetch(assetId, variant), fetchedAt: askedAt });
    } catch (err) {
      console.warn(`[edit] no fresh URL for ${key}:`, errorText(err));
    } finally {
      this.#inFlight.delete(key);
    }
  }
}

// ---- local files for the Sequence monitor -----------------------------------------------------

/** The local file a cut is read from (its `proxyUrl` is a file's asset URL), else null. */
export function localFileOf(cut: EditSegment): string | null {
  if (cut.qrv2AssetId || !cut.proxyUrl) return null;
  return assetUrlPath(cut.proxyUrl);
}

/** Makes the copy of a local file that the Sequence monitor can read; answers its URL. */
export type LocalCopyMaker = (path: string) => Promise<string>;

export interface LocalCopyReport {
  started?: (cut: EditSegment) => void;
  failed?: (cut: EditSegment, message: string) => void;
}

/**
 * The fragmented copies of the local files cuts are made of, kept by path for the workspace's
 * life: the Sequence monitor's player reads only fragmented files, camera files seldom are.
 * Each file is asked for once, never twice at once; a failure is asked again on the next
 * refresh (the file may be back), and meanwhile the cut keeps its own URL.
 */
export class LocalCopies {
  readonly #make: LocalCopyMaker;
  readonly #urls = new Map<string, string>();
  readonly #failed = new Set<string>();
  readonly #inFlight = new Map<string, Promise<void>>();

  constructor(make: LocalCopyMaker) {
    this.#make = make;
  }

  /** The URL of the cut's copy; null for a cut of no local file, or one whose copy failed. */
  urlOf(cut: EditSegment): string | null {
    const path = localFileOf(cut);
    return path === null ? null : (this.#urls.get(path) ?? null);
  }

  /** True while the cut's copy is still to be made. */
  pending(cut: EditSegment): boolean {
    const path = localFileOf(cut);
    return path !== null && !this.#urls.has(path) && !this.#failed.has(path);
  }

  /** Asks for the copy of every local file of the list without one; settles when all answered. */
  async refresh(list: readonly EditSegment[], report: LocalCopyReport = {}): Promise<void> {
    const waits: Promise<void>[] = [];
    for (const cut of list) {
      const path = localFileOf(cut);
      if (path === null || this.#urls.has(path)) continue;
      let running = this.#inFlight.get(path);
      if (!running) {
        running = this.#copy(path, cut, report);
        this.#inFlight.set(path, running);
      }
      waits.push(running);
    }
    await Promise.all(waits);
  }

  async #copy(path: string, cut: EditSegment, report: LocalCopyReport): Promise<void> {
    this.#failed.delete(path);
    report.started?.(cut);
    try {
      this.#urls.set(path, await this.#make(path));
    } catch (err) {
      this.#failed.add(path);
      report.failed?.(cut, errorText(err));
    } finally {
      this.#inFlight.delete(path);
    }
  }
}
