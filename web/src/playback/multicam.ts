// The multicam player's arithmetic, apart from its canvases and decoders: what each pane shows,
// which clip of a clip list plays, where panes sit on the show timeline, the timecode text,
// where the overlays go, the grid's aspect and the probe's time-out.

import type { RunLists } from './audio/playerAudio';
import type { SourceManifest } from './probe';
import { framesToTimecode } from '../timeline/timecode';
import type { PaneRect } from '../timeline/types';

export interface PlayerClip {
  url: string;
  startTcMs: number;
  durationMs: number;
}

export interface ClipPlacement {
  offsetMs: number;
  durationMs: number;
  startTcMs: number;
  active: boolean;
}

/** The player's properties that decide what its panes show. */
export interface PaneSources {
  sources: readonly string[];
  runs: { single: RunLists; perPane: readonly RunLists[] };
  panes: readonly (readonly PlayerClip[])[];
}

export type PaneMode = 'perPaneRun' | 'singleRun' | 'clips' | 'files';

/** What one pane is configured from; an empty `identity` leaves the pane empty. */
export interface PaneSpec {
  /** Changes whenever anything the pane is configured from changes. */
  identity: string;
  /** The URL to probe (a run's first file); "" for none. */
  url: string;
  /** Present when the pane plays a run of files. */
  run: RunLists | null;
}

export function paneMode(s: PaneSources): PaneMode {
  if (s.runs.perPane.length > 0) return 'perPaneRun';
  if (s.runs.single.sources.length > 0) return 'singleRun';
  if (s.panes.length > 0) return 'clips';
  return 'files';
}

function runIdentity(prefix: string, run: RunLists): string {
  return [
    prefix,
    run.sources.join('|'),
    run.startTcMs.join(','),
    run.originalPaths.join('|'),
    run.clipDurMs.join(','),
    run.sourceStartMs.join(','),
    run.sourceDurationMs.join(','),
  ].join('#');
}

/** Whether a run needs the run probe: several files, or slices. */
export function runNeedsRunProbe(run: RunLists, mode: PaneMode): boolean {
  const sliced = run.sourceStartMs.length > 0 || run.sourceDurationMs.length > 0;
  return mode === 'perPaneRun' || run.sources.length > 1 || sliced;
}

/** Each pane's spec; `selected` is the clip index per pane in clip-list mode. */
export function paneSpecs(s: PaneSources, selected: readonly number[]): PaneSpec[] {
  switch (paneMode(s)) {
    case 'perPaneRun':
      return s.runs.perPane.map((run, i) =>
        run.sources.length === 0 ? { identity: '', url: '', run: null } : { identity: runIdentity(`run-${i}`, run), url: run.sources[0], run },
      );
    case 'singleRun':
      return [{ identity: runIdentity('run', s.runs.single), url: s.runs.single.sources[0], run: s.runs.single }];
    case 'clips':
      return s.panes.map((clips, i) => {
        const url = clips[Math.max(0, selected[i] ?? 0)]?.url ?? '';
        return { identity: url, url, run: null };
      });
    case 'files':
      return s.sources.map((url) => ({ identity: url, url, run: null }));
  }
}

/**
 * The clip a pane plays at timecode `tcMs`: the one containing it; before the first the first,
 * in a gap the next one, after the last the last. −1 for no clips.
 */
export function selectClip(clips: readonly PlayerClip[], tcMs: number): number {
  if (clips.length === 0) return -1;
  if (clips.length === 1) return 0;
  let next = -1;
  let last = 0;
  for (let i = 0; i < clips.length; i++) {
    const c = clips[i];
    if (tcMs >= c.startTcMs && tcMs < c.startTcMs + c.durationMs) return i;
    if (c.startTcMs > tcMs && (next < 0 || c.startTcMs < clips[next].startTcMs)) next = i;
    if (c.startTcMs + c.durationMs > clips[last].startTcMs + clips[last].durationMs) last = i;
  }
  return next >= 0 ? next : last;
}

/** Clip lists whose every clip has a usable start timecode. */
export function clipTimecodesKnown(panes: readonly (readonly PlayerClip[])[]): boolean {
  const clips = panes.flat();
  return clips.length > 0 && clips.every((c) => Number.isFinite(c.startTcMs) && Number.isFinite(c.durationMs));
}

/** The clip each pane plays at show time `showMs`. */
export function clipSelection(panes: readonly (readonly PlayerClip[])[], showMs: number): number[] {
  if (!clipTimecodesKnown(panes)) return panes.map((clips) => (clips.length > 0 ? 0 : -1));
  const zero = Math.min(...panes.flat().map((c) => c.startTcMs));
  return panes.map((clips) => selectClip(clips, zero + showMs));
}

export interface Timeline {
  /** Timecode of show time 0 (ms). */
  startTcMs: number;
  durationMs: number;
  offsetsMs: number[];
  durationsMs: number[];
  clipPlacements: ClipPlacement[][];
  /** "panes" in clip-list mode with known timecodes. */
  path: 'panes' | 'configured';
}

/** Ms of nominal timecode as real time at the material's rate r: timecode counts round(r) a second. */
export function nominalToRealMs(ms: number, rate: number): number {
  if (!(rate > 0)) return ms;
  return (ms * Math.round(rate)) / rate;
}

/** The show timeline from clip lists with known timecodes. */
export function clipTimeline(panes: readonly (readonly PlayerClip[])[], selected: readonly number[]): Timeline {
  const clips = panes.flat();
  const zero = Math.min(...clips.map((c) => c.startTcMs));
  const end = Math.max(...clips.map((c) => c.startTcMs + c.durationMs));
  const chosen = panes.map((list, i) => list[selected[i]] ?? null);
  return {
    startTcMs: zero,
    durationMs: end - zero,
    offsetsMs: chosen.map((c) => (c ? c.startTcMs - zero : 0)),
    durationsMs: chosen.map((c) => (c ? c.durationMs : 0)),
    clipPlacements: panes.map((list, i) =>
      list.map((c, k) => ({ offsetMs: c.startTcMs - zero, durationMs: c.durationMs, startTcMs: c.startTcMs, active: k === selected[i] })),
    ),
    path: 'panes',
  };
}

/** The show timeline from the panes' manifests (null for a pane not configured). */
export function manifestTimeline(manifests: readonly (SourceManifest | null)[], currentTimeMs: number): Timeline {
  const videos = manifests.map((m) => m?.video ?? null);
  const present = videos.filter((v) => v !== null);
  if (present.length === 0) {
    return { startTcMs: 0, durationMs: 0, offsetsMs: manifests.map(() => 0), durationsMs: manifests.map(() => 0), clipPlacements: manifests.map(() => []), path: 'configured' };
  }
  const known = present.filter((v) => v.startTcKnown);
  const zero = Math.min(...(known.length > 0 ? known : present).map((v) => v.startTcMs));
  const first = present[0];
  const rate = first.timescale / first.ticksPerFrame;
  const offsetsMs = videos.map((v) => (v ? nominalToRealMs((v.startTcKnown ? v.startTcMs : zero) - zero, rate) : 0));
  const durationsMs = videos.map((v) => (v ? (v.durationTicks * 1000) / v.timescale : 0));
  const durationMs = Math.max(...videos.map((v, i) => (v ? offsetsMs[i] + durationsMs[i] : 0)));
  const clipPlacements = manifests.map((m, i) => {
    const v = m?.video;
    if (!m || !v) return [];
    const inside = (offset: number, duration: number) => currentTimeMs >= offset && currentTimeMs < offset + duration;
    if (!m.runSegments) {
      return [{ offsetMs: offsetsMs[i], durationMs: durationsMs[i], startTcMs: v.startTcMs, active: inside(offsetsMs[i], durationsMs[i]) }];
    }
    const msPerFrame = (1000 * v.ticksPerFrame) / v.timescale;
    return m.runSegments.map((s) => {
      const offsetMs = offsetsMs[i] + s.startFrame * msPerFrame;
      const durationMs = s.frameCount * msPerFrame;
      return { offsetMs, durationMs, startTcMs: v.startTcMs + s.startFrame * msPerFrame, active: inside(offsetMs, durationMs) };
    });
  });
  return { startTcMs: zero, durationMs, offsetsMs, durationsMs, clipPlacements, path: 'configured' };
}

export const NO_TIMECODE = '--:--:--:--';

/**
 * A pane's timecode display: its start timecode in frames plus the painted frame, at the pane's
 * rounded rate; "--:--:--:--" without a painted frame or a usable value. Start timecodes count
 * whole frames a second (23.976 material counts 24), so they go back to frames at that rate.
 */
export function paneTimecodeText(startTcMs: number | null, fps: number | null, frameNumber: number | null): string {
  if (startTcMs === null || fps === null || frameNumber === null || frameNumber < 0 || !(fps > 0)) return NO_TIMECODE;
  const frames = Math.round((startTcMs * Math.round(fps)) / 1000) + frameNumber;
  if (!Number.isFinite(frames) || frames < 0) return NO_TIMECODE;
  return framesToTimecode(frames, fps);
}

export type Corner = 'tl' | 'tr' | 'bl' | 'br';

/** An overlay's place inside the picture: px from the top or bottom, and from the left or right. */
export interface OverlayPlace {
  vertical: 'top' | 'bottom';
  verticalPx: number;
  horizontal: 'left' | 'right';
  horizontalPx: number;
}

const OVERLAY_EDGE_PX = 8;
const OVERLAY_ROW_PX = 22;

function place(corner: Corner, row: number): OverlayPlace {
  return {
    vertical: corner[0] === 'b' ? 'bottom' : 'top',
    verticalPx: OVERLAY_EDGE_PX + OVERLAY_ROW_PX * row,
    horizontal: corner[1] === 'r' ? 'right' : 'left',
    horizontalPx: OVERLAY_EDGE_PX,
  };
}

/** Both overlays' places; sharing a corner, the camera label takes the second row. */
export function overlayPlaces(cameraCorner: Corner, tcCorner: Corner): { camera: OverlayPlace; timecode: OverlayPlace } {
  return { camera: place(cameraCorner, cameraCorner === tcCorner ? 1 : 0), timecode: place(tcCorner, 0) };
}

/** The grid's aspect ratio (`--mar`): columns ÷ rows × the frame's aspect. */
export function gridAspect(rects: readonly PaneRect[], frameAspect: number): number {
  if (rects.length === 0) return frameAspect;
  const columns = Math.max(1, Math.round(100 / Math.min(...rects.map((r) => r.wPct))));
  const rows = Math.max(1, Math.round(100 / Math.min(...rects.map((r) => r.hPct))));
  return (columns / rows) * frameAspect;
}

export const PROBE_TIMEOUT_MS = 120_000;
const PROBE_TIMEOUT_PER_FILE_MS = 1_500;
const PROBE_TIMEOUT_MAX_FILES = 200;

/** The probe's time-out: longer for runs of more than one file. */
export function probeTimeoutMs(fileCount: number): number {
  if (fileCount <= 1) return PROBE_TIMEOUT_MS;
  return PROBE_TIMEOUT_MS + PROBE_TIMEOUT_PER_FILE_MS * Math.min(fileCount, PROBE_TIMEOUT_MAX_FILES);
}

export function probeTimeoutMessage(ms: number, phase: string, data: Record<string, unknown> | null): string {
  const detail = data && Object.keys(data).length > 0 ? ` · ${JSON.stringify(data)}` : '';
  return (
    `Probe timed out after ${ms} ms (last phase: ${phase}${detail}). ` +
    'Likely culprits: head/tail/fragment Range-fetch stalled, mfra missing, or moov > 1048576 bytes.'
  );
}

/** Least recently used entries go first once more than `limit` are kept. */
export class LruCache<K, V> {
  readonly #map = new Map<K, V>();
  constructor(readonly limit: number) {}

  get(key: K): V | undefined {
    const value = this.#map.get(key);
    if (value !== undefined) {
      this.#map.delete(key);
      this.#map.set(key, value);
    }
    return value;
  }

  set(key: K, value: V): void {
    this.#map.delete(key);
    this.#map.set(key, value);
    while (this.#map.size > this.limit) this.#map.delete(this.#map.keys().next().value as K);
  }

  get size(): number {
    return this.#map.size;
  }

  clear(): void {
    this.#map.clear();
  }
}

/** The picture's rectangle when a `w` × `h` frame is fitted, centred, into a `cw` × `ch` canvas. */
export function letterbox(cw: number, ch: number, w: number, h: number): { x: number; y: number; w: number; h: number } {
  if (!(w > 0 && h > 0 && cw > 0 && ch > 0)) return { x: 0, y: 0, w: 0, h: 0 };
  const scale = Math.min(cw / w, ch / h);
  const dw = w * scale;
  const dh = h * scale;
  return { x: (cw - dw) / 2, y: (ch - dh) / 2, w: dw, h: dh };
}
