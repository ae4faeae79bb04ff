// Where a preview pop-up goes and which picture it asks for: the frame under the pointer on a
// lane (a proxy and a time inside it) and the timecode shown with it; and the throttle that
// lets at most one lane request through every 60 ms, always the latest.

import { clipAtRecordTime, clipSourceInMs, recordTimeOfDay } from '../recordTime';
import { laneDurationMs, type RecordClip, type VaultAngle } from '../workspaceModel';

/** Half the pop-up's width and a margin: it stays whole inside the window. */
export const POPUP_EDGE_PX = 88;
export const THROTTLE_MS = 60;

export function popupX(pointerX: number, windowWidth: number): number {
  return Math.min(Math.max(pointerX, POPUP_EDGE_PX), windowWidth - POPUP_EDGE_PX);
}

/** The pointer's place along an element, 0 to 1. */
export function pointerFraction(clientX: number, left: number, width: number): number {
  if (!(width > 0)) return 0;
  return Math.min(1, Math.max(0, (clientX - left) / width));
}

/** A frame to preview: a proxy, a time inside it, and the time of day to show. */
export interface LanePoint {
  url: string;
  sourceMs: number;
  timecodeMs: number;
}

/**
 * On an angle lane (all lanes share one scale): the clip under the pointer; past the end of a
 * short angle, the end of its last clip. A clip without a proxy has nothing to show (null);
 * an angle without clips neither.
 */
export function angleLanePoint(
  angle: VaultAngle,
  measured: ReadonlyMap<string, number>,
  scaleMs: number,
  fraction: number,
  startTcByAsset: ReadonlyMap<string, number>,
): LanePoint | null {
  const clips = angle.playableClips;
  if (clips.length === 0) return null;
  const t = fraction * scaleMs;
  let start = 0;
  for (let i = 0; i < clips.length; i++) {
    const duration = laneDurationMs(clips[i], measured);
    const last = i === clips.length - 1;
    if (t < start + duration || last) {
      const clip = clips[i];
      if (!clip.proxyUrl) return null;
      const offset = t < start + duration ? t - start : duration;
      return { url: clip.proxyUrl, sourceMs: offset, timecodeMs: (startTcByAsset.get(clip.assetId) ?? 0) + offset };
    }
    start += duration;
  }
  return null;
}

/** On the sequence lane: the clip that holds the time (the last beyond the end), in its source file. */
export function sequenceLanePoint(
  clips: readonly RecordClip[],
  resolved: ReadonlyMap<string, string>,
  durationMs: number,
  fraction: number,
  startTcByAsset: ReadonlyMap<string, number>,
  reviewStartTcMs: number | undefined,
): LanePoint | null {
  const t = fraction * durationMs;
  const at = clipAtRecordTime(clips, t);
  if (!at) return null;
  const clip = at.clip;
  const offset = t - at.startMs;
  return {
    url: resolved.get(clip.assetId) ?? '',
    sourceMs: clipSourceInMs(clip) + offset,
    timecodeMs: recordTimeOfDay(t, clips, (assetId) => startTcByAsset.get(assetId), reviewStartTcMs ?? null),
  };
}

export function reviewLanePoint(url: string, sourceDurationMs: number, fraction: number, reviewStartTcMs: number | undefined): LanePoint {
  const sourceMs = fraction * sourceDurationMs;
  return { url, sourceMs, timecodeMs: sourceMs + (reviewStartTcMs ?? 0) };
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/**
 * Runs a request at once when idle, then at most one every `intervalMs`: a request arriving
 * meanwhile replaces the one waiting, and runs when the interval ends.
 */
export class LatestThrottle<T> {
  private waiting: { request: T } | null = null;
  private timer: unknown = null;

  constructor(
    private readonly run: (request: T) => void,
    private readonly intervalMs = THROTTLE_MS,
    private readonly timers: Timers = realTimers,
  ) {}

  push(request: T): void {
    if (this.timer !== null) {
      this.waiting = { request };
      return;
    }
    this.fire(request);
  }

  /** Drops the waiting request and the timer (the workspace is left). */
  cancel(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
    this.waiting = null;
  }

  private fire(request: T): void {
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      const next = this.waiting;
      this.waiting = null;
      if (next) this.fire(next.request);
    }, this.intervalMs);
    this.run(request);
  }
}
