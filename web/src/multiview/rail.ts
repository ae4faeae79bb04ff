// The timeline rail's geometry: its ruler ticks, zoom, the range a drag marks, and the hover
// box over the scrub bar. Times are timecode milliseconds of the shoot day.

import { hoverTime } from '../timeline/trackRow';
import { clampToRange, type DayRange } from './transport';

const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const TICK_STEPS = [100, 250, 500, SECOND, 5 * SECOND, 10 * SECOND, 30 * SECOND, MINUTE, 5 * MINUTE, 10 * MINUTE, 30 * MINUTE, HOUR, 2 * HOUR, 6 * HOUR];
/** About eight labels fit a rail at zoom 1, half as many again before they crowd. */
const TICKS_PER_ZOOM = 12;

export const MIN_ZOOM = 1;
export const MAX_ZOOM = 20;
/** The rows' label column; the bars use the rest of the width. */
export const LABEL_COLUMN_PX = 166;

/** The ruler's step: the finest that gives at most twelve ticks per zoom step over the span. */
export function tickStep(spanMs: number, zoom: number): number {
  return TICK_STEPS.find((step) => spanMs / step <= TICKS_PER_ZOOM * zoom) ?? TICK_STEPS[TICK_STEPS.length - 1];
}

/** HH:MM:SS, with ".mmm" when the step is finer than a second. */
export function tickLabel(ms: number, step: number): string {
  const text = hoverTime(ms);
  return step < SECOND ? `${text}.${String(Math.floor(ms) % 1000).padStart(3, '0')}` : text;
}

export interface Tick {
  ms: number;
  label: string;
}

/** Ticks at both ends and at each multiple of the step between them that is not crowding an end. */
export function rulerTicks(range: DayRange, zoom: number): Tick[] {
  const span = range.endMs - range.startMs;
  const step = tickStep(span, zoom);
  const at = [range.startMs];
  for (let t = Math.ceil(range.startMs / step) * step; t < range.endMs; t += step)
    if (t - range.startMs >= 0.4 * step && range.endMs - t >= 0.4 * step) at.push(t);
  if (span > 0) at.push(range.endMs);
  return at.map((ms) => ({ ms, label: tickLabel(ms, step) }));
}

/**
 * Which ticks keep their label on a ruler `widthPx` wide, when a label is `labelPx` wide: from the
 * start, each that clears the last one kept; the end's label, drawn leftwards from its tick,
 * wins over the ones it would cover. Every tick keeps its line; before the ruler is laid out
 * (width 0), every label shows.
 */
export function labelledTicks(ticks: readonly Tick[], range: DayRange, widthPx: number, labelPx: number): boolean[] {
  const span = range.endMs - range.startMs;
  const shown = ticks.map(() => false);
  // Not laid out yet: nothing to measure against.
  if (!(widthPx > 0)) return ticks.map(() => true);
  if (!(span > 0)) return ticks.map((_, i) => i === 0);
  const x = (ms: number) => ((ms - range.startMs) / span) * widthPx;
  const kept: number[] = [];
  let clearFrom = -Infinity;
  for (let i = 0; i < ticks.length - 1; i++) {
    if (x(ticks[i].ms) < clearFrom) continue;
    kept.push(i);
    clearFrom = x(ticks[i].ms) + labelPx;
  }
  const last = ticks.length - 1;
  const endLeft = x(ticks[last].ms) - labelPx;
  while (kept.length > 1 && x(ticks[kept[kept.length - 1]].ms) + labelPx > endLeft) kept.pop();
  for (const i of kept) shown[i] = true;
  if (kept.length === 0 || x(ticks[kept[kept.length - 1]].ms) + labelPx <= endLeft) shown[last] = true;
  return shown;
}

/** The zoom buttons: one step, within 1..20, to one decimal. */
export function zoomBy(zoom: number, delta: number): number {
  return Math.round(Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, zoom + delta)) * 10) / 10;
}

/** The zoom slider: 1..20 in halves. */
export function zoomFromSlider(value: number): number {
  return Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, Math.round(value * 2) / 2));
}

/** Pixels from the bars' left edge at `zoom`, the bars being `barsWidth` wide at zoom 1. */
export function xOfTime(ms: number, range: DayRange, barsWidth: number, zoom: number): number {
  const span = range.endMs - range.startMs;
  return span > 0 ? ((ms - range.startMs) / span) * barsWidth * zoom : 0;
}

/** The time under a point `x` pixels from the bars' left edge, kept in the range. */
export function timeOfX(x: number, range: DayRange, barsWidth: number, zoom: number): number {
  const width = barsWidth * zoom;
  return clampToRange(width > 0 ? range.startMs + (x / width) * (range.endMs - range.startMs) : range.startMs, range);
}

/**
 * The bars' scroll after a zoom change, keeping the playhead where it was on screen, or putting
 * it in the middle when it was out of view.
 */
export function scrollForZoom(
  playhead: number,
  range: DayRange,
  barsWidth: number,
  scrollLeft: number,
  fromZoom: number,
  toZoom: number,
): number {
  let onScreen = xOfTime(playhead, range, barsWidth, fromZoom) - scrollLeft;
  if (onScreen < 0 || onScreen > barsWidth) onScreen = barsWidth / 2;
  const scroll = xOfTime(playhead, range, barsWidth, toZoom) - onScreen;
  return Math.min(Math.max(0, barsWidth * toZoom - barsWidth), Math.max(0, scroll));
}

/** A press on the rail becomes a range drag once the pointer has moved this far. */
export const DRAG_START_PX = 5;
/** The click that follows the release of a drag is not a seek. */
export const SWALLOW_CLICK_MS = 200;

export function dragStarted(pointerStartX: number, pointerX: number): boolean {
  return Math.abs(pointerX - pointerStartX) >= DRAG_START_PX;
}

interface Span {
  startMs: number;
  endMs: number;
}

/** The playable clips of the ticked rolls as spans. */
export function clipSpans(tracks: readonly { playableClips: readonly { tc: { startTcMs: number; durationMs: number } | null }[] }[]): Span[] {
  const spans: Span[] = [];
  for (const track of tracks)
    for (const clip of track.playableClips) if (clip.tc) spans.push({ startMs: clip.tc.startTcMs, endMs: clip.tc.startTcMs + clip.tc.durationMs });
  return spans;
}

export type RangeRelease =
  | { kind: 'clear' }
  | { kind: 'set'; inMs: number; outMs: number }
  /** The snapped ends crossed: the marks stay as they were. */
  | { kind: 'keep' };

/** The start of the frame of `fps` that holds `ms`; a time on a frame's edge stays on it. */
export function frameFloor(ms: number, fps: number): number {
  const frame = 1000 / (fps > 0 ? fps : 25);
  // 1000 / 30 is not exact: 10 s would otherwise fall to the frame before.
  return Math.floor(ms / frame + 1e-6) * frame;
}

/**
 * The marks a release gives. A press that never became a drag clears them; a drag's ends are
 * snapped to the ticked rolls' clips (an end inside a clip stays, an end in a gap goes out to
 * the clips the range covers, else to the nearest clip edge), then set down on a frame of `fps`.
 */
export function releaseRange(dragged: boolean, fromMs: number, toMs: number, spans: readonly Span[], fps: number): RangeRelease {
  if (!dragged) return { kind: 'clear' };
  const lo = Math.min(fromMs, toMs);
  const hi = Math.max(fromMs, toMs);
  const inside = (t: number) => spans.some((s) => s.startMs <= t && t <= s.endMs);
  const covered = spans.filter((s) => s.startMs < hi && s.endMs > lo);
  const nearest = (t: number, edge: (s: Span) => number) =>
    spans.reduce<number | null>((best, s) => (best === null || Math.abs(edge(s) - t) < Math.abs(best - t) ? edge(s) : best), null);
  let inMs: number | null = lo;
  let outMs: number | null = hi;
  if (!inside(lo)) inMs = covered.length > 0 ? Math.min(...covered.map((s) => s.startMs)) : nearest(lo, (s) => s.startMs);
  if (!inside(hi)) outMs = covered.length > 0 ? Math.max(...covered.map((s) => s.endMs)) : nearest(hi, (s) => s.endMs);
  if (inMs === null || outMs === null) return { kind: 'keep' };
  inMs = frameFloor(inMs, fps);
  outMs = frameFloor(outMs, fps);
  return outMs > inMs ? { kind: 'set', inMs, outMs } : { kind: 'keep' };
}

export const HOVER_BOX_WIDTH = 168;
const HOVER_BOX_MARGIN = 4;

/** The hover box's left edge: centred on the pointer, kept 4 px inside a window `windowWidth` wide. */
export function hoverBoxLeft(pointerX: number, windowWidth: number): number {
  const left = pointerX - HOVER_BOX_WIDTH / 2;
  return Math.max(HOVER_BOX_MARGIN, Math.min(left, windowWidth - HOVER_BOX_WIDTH - HOVER_BOX_MARGIN));
}
