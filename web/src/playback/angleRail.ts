// The angle rail's arithmetic: the day range its rows share, the ruler's ticks at a zoom, and
// the key that names each angle.

import type { Clip, Track } from '../timeline/types';

export const FULL_DAY_MS = 86_400_000;
export const MIN_ZOOM = 1;
export const MAX_ZOOM = 20;
/** Tick steps from a tenth of a second to six hours. */
export const RULER_STEPS_MS = [
  100, 250, 500, 1_000, 5_000, 10_000, 30_000, 60_000, 300_000, 600_000, 1_800_000, 3_600_000, 7_200_000, 21_600_000,
] as const;
const TICKS_PER_ZOOM = 8;
const SLACK = 1.5;
/** Ticks closer than this share of a step to the ends would crowd the end labels. */
const END_CLEARANCE = 0.4;

export interface DaySpan {
  startMs: number;
  endMs: number;
}

type RailTrack = Pick<Track<Clip>, 'cameraRoll' | 'playableClips'>;

/** Earliest start to latest end of the timed clips; the whole day when there are none. */
export function dayRange(tracks: readonly RailTrack[]): DaySpan {
  let startMs = Number.POSITIVE_INFINITY;
  let endMs = Number.NEGATIVE_INFINITY;
  for (const track of tracks) {
    for (const clip of track.playableClips) {
      if (!clip.tc) continue;
      startMs = Math.min(startMs, clip.tc.startTcMs);
      endMs = Math.max(endMs, clip.tc.startTcMs + clip.tc.durationMs);
    }
  }
  return endMs > startMs ? { startMs, endMs } : { startMs: 0, endMs: FULL_DAY_MS };
}

export interface RulerTick {
  ms: number;
  /** Offset from the start, as a percentage of the span. */
  pct: number;
  label: string;
}

export interface Ruler {
  stepMs: number;
  ticks: RulerTick[];
}

const two = (n: number) => String(n).padStart(2, '0');

/** HH:MM:SS of a time of day, with ".mmm" when `withMs`. */
export function rulerLabel(ms: number, withMs: boolean): string {
  const whole = Math.max(0, Math.round(ms));
  const seconds = Math.floor(whole / 1000);
  const text = `${two(Math.floor(seconds / 3600))}:${two(Math.floor(seconds / 60) % 60)}:${two(seconds % 60)}`;
  return withMs ? `${text}.${String(whole % 1000).padStart(3, '0')}` : text;
}

/** About 8 ticks per zoom step over `span`: at the start, on whole steps between, at the end. */
export function rulerTicks(span: DaySpan, zoom: number): Ruler {
  const length = Math.max(1, span.endMs - span.startMs);
  const target = TICKS_PER_ZOOM * zoom;
  const stepMs = RULER_STEPS_MS.find((step) => length / step <= target * SLACK) ?? RULER_STEPS_MS[RULER_STEPS_MS.length - 1];
  const withMs = stepMs < 1000;
  const tick = (ms: number): RulerTick => ({ ms, pct: ((ms - span.startMs) / length) * 100, label: rulerLabel(ms, withMs) });
  const ticks = [tick(span.startMs)];
  const clearance = END_CLEARANCE * stepMs;
  for (let ms = (Math.floor(span.startMs / stepMs) + 1) * stepMs; ms < span.endMs; ms += stepMs) {
    if (ms - span.startMs >= clearance && span.endMs - ms >= clearance) ticks.push(tick(ms));
  }
  if (span.endMs > span.startMs) ticks.push(tick(span.endMs));
  return { stepMs, ticks };
}

/** A zoom held within 1–20 and rounded to one decimal. */
export function clampZoom(zoom: number): number {
  const held = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, Number.isFinite(zoom) ? zoom : MIN_ZOOM));
  return Math.round(held * 10) / 10;
}

/** The key that picks an angle: "0" for Main, else the first number in its name, else "•". */
export function angleKey(angle: string): string {
  if (angle === 'Main') return '0';
  return /\d+/.exec(angle)?.[0] ?? '•';
}

/** The clip of `track` whose timecode range holds `tcMs`, first in start order. */
export function clipAtTime<C extends Clip>(track: Pick<Track<C>, 'playableClips'> | undefined, tcMs: number): C | null {
  if (!track) return null;
  return track.playableClips.find((c) => c.tc !== null && tcMs >= c.tc.startTcMs && tcMs < c.tc.startTcMs + c.tc.durationMs) ?? null;
}
