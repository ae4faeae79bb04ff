// Rules of the single-clip player that need no element: the frame rate read from painted-frame
// intervals, and where a seek may land between the in and out marks.

/** The rates a camera records at; a measured rate this close to one of them is taken as it. */
export const COMMON_FRAME_RATES = [23.976, 24, 25, 29.97, 30, 50, 59.94, 60] as const;
const SNAP_WITHIN = 0.5;
/** Longer gaps between painted frames are pauses or seeks, not frame intervals. */
const LONGEST_INTERVAL_S = 0.1;

/** The nearest common rate when within 0.5 frames per second, else the rate itself. */
export function snapFrameRate(rate: number): number {
  let best: number = COMMON_FRAME_RATES[0];
  for (const candidate of COMMON_FRAME_RATES) if (Math.abs(candidate - rate) < Math.abs(best - rate)) best = candidate;
  return Math.abs(best - rate) <= SNAP_WITHIN ? best : rate;
}

/**
 * The frame rate after two painted frames `intervalS` seconds of media time apart: a plausible
 * frame interval (0–0.1 s, both ends excluded) gives its rate, snapped; anything else keeps
 * `current`.
 */
export function nextFrameRate(current: number, intervalS: number): number {
  if (!(intervalS > 0 && intervalS < LONGEST_INTERVAL_S)) return current;
  return snapFrameRate(1 / intervalS);
}

/**
 * The frame rate read from the media times of painted frames. A loaded machine skips frames, and
 * a skipped frame only lengthens the interval between two painted ones: the rate follows an
 * interval only when it is the shortest plausible one since `restart`, so a skipped frame never
 * halves it.
 */
export class FrameRateReader {
  rate: number;
  #shortestS = Number.POSITIVE_INFINITY;

  constructor(rate = 25) {
    this.rate = rate;
  }

  /** Two frames painted `intervalS` seconds of media time apart; answers the rate. */
  painted(intervalS: number): number {
    if (intervalS > 0 && intervalS < LONGEST_INTERVAL_S && intervalS < this.#shortestS) {
      this.#shortestS = intervalS;
      this.rate = nextFrameRate(this.rate, intervalS);
    }
    return this.rate;
  }

  /** A new source: its intervals start afresh; the rate holds until they come. */
  restart(): void {
    this.#shortestS = Number.POSITIVE_INFINITY;
  }
}

export interface SeekLimits {
  inMs: number | null;
  outMs: number | null;
  /** 0 while the element has no metadata yet. */
  durationMs: number;
}

/**
 * A seek target held within the marks: from `inMs` (else 0) to `outMs` (else the duration).
 * Before the duration is known there is no upper limit but the out mark.
 */
export function clampSeek(ms: number, { inMs, outMs, durationMs }: SeekLimits): number {
  const low = inMs ?? 0;
  const high = outMs ?? (durationMs > 0 ? durationMs : Number.POSITIVE_INFINITY);
  const target = Number.isFinite(ms) ? ms : low;
  return Math.max(low, Math.min(target, Math.max(low, high)));
}

/** One of a video element's own audio tracks. */
export interface AudioTrackInfo {
  index: number;
  label: string;
  language: string;
  enabled: boolean;
}
