// The asset detail view's and the export dialog's rules without a screen: which variant
// previews, the frame rate and snapping, the scrub bar's drags, the labels, sizes and download
// names of variants and exports, and what a saga's polls add to the steps and the phase timeline.

import { displayFileName } from '../broker/library';
import type { Saga, Variant } from '../broker/wire';
import { frameRateOf, secondsToTimecode } from '../timeline/timecode';

/** The asset the detail view shows, as the vault browser lists it or the broker names it. */
export interface DetailAsset {
  id: string;
  name: string;
  /** "video", "image", "audio" or another text. */
  assetType: string;
  hasOriginal: boolean;
  /** Milliseconds. */
  duration?: number;
  dimensions?: Record<string, unknown>;
}

/** A variant as `getAsset` lists it; the size is there when the broker knows it. */
export type AssetVariant = Variant & { size?: number };

const PLAYABLE_CONTAINERS = new Set(['mp4', 'm4v', 'mov', 'webm', 'ogg']);

function record(value: unknown): Record<string, unknown> | null {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
}

function text(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

/** The variant's container, lower-cased, or null when unknown. */
export function variantContainer(variant: Pick<Variant, 'props'>): string | null {
  const props = record(variant.props);
  const direct = text(props?.container) ?? text(record(props?.probe)?.container);
  return direct?.toLowerCase() ?? null;
}

/** Whether a browser's player takes it; without a known container only the original is doubted. */
export function isPlayableVariant(variant: AssetVariant): boolean {
  const container = variantContainer(variant);
  if (container === null) return variant.kind !== 'original';
  return PLAYABLE_CONTAINERS.has(container);
}

/** The variant kind the preview asks an address for, or null. */
export function previewKind(variants: readonly AssetVariant[]): string | null {
  const original = variants.find((v) => v.kind === 'original');
  if (original && isPlayableVariant(original)) return original.kind;
  for (const prefix of ['export-h264', 'export-prores_proxy', 'export-h265']) {
    const found = variants.find((v) => v.kind.startsWith(prefix));
    if (found) return found.kind;
  }
  return original ? original.kind : null;
}

/** The original's frame rate from its probe, else its own properties; NaN when unknown. */
export function assetFrameRate(variants: readonly AssetVariant[]): number {
  const props = record(variants.find((v) => v.kind === 'original')?.props);
  const probe = record(props?.probe);
  for (const candidate of [record(probe?.video)?.frame_rate, probe?.frame_rate, props?.frame_rate]) {
    if (candidate === undefined || candidate === null) continue;
    const rate = frameRateOf(candidate as number | string);
    if (Number.isFinite(rate)) return rate;
  }
  return NaN;
}

function knownRate(fps: number | null | undefined): fps is number {
  return typeof fps === 'number' && Number.isFinite(fps) && fps > 0;
}

/** A time on the nearest frame at a known rate; unchanged otherwise. */
export function snapTime(t: number, fps: number | null | undefined): number {
  return knownRate(fps) ? Math.round(t * fps) / fps : t;
}

/** One frame's length; 1/25 s at an unknown rate. */
export function frameLength(fps: number | null | undefined): number {
  return 1 / Math.max(1, knownRate(fps) ? fps : 25);
}

export function timecodeOrDash(t: number | null, fps: number | null | undefined): string {
  return t === null ? '—' : secondsToTimecode(t, knownRate(fps) ? fps : 25);
}

export interface Marks {
  inSecs: number | null;
  outSecs: number | null;
}

export function rangeValid(marks: Marks): boolean {
  return marks.inSecs !== null && marks.outSecs !== null && marks.outSecs > marks.inSecs;
}

export function markIn(now: number, marks: Marks, fps: number | null): Marks {
  const inSecs = snapTime(now, fps);
  return { inSecs, outSecs: marks.outSecs !== null && marks.outSecs <= inSecs ? null : marks.outSecs };
}

export function markOut(now: number, marks: Marks, fps: number | null): Marks {
  const outSecs = snapTime(now, fps);
  return { inSecs: marks.inSecs !== null && marks.inSecs >= outSecs ? null : marks.inSecs, outSecs };
}

/** The time under the pointer: its fraction across the bar, clamped, times the duration. */
export function pointerTime(clientX: number, left: number, width: number, duration: number): number {
  const fraction = width > 0 ? (clientX - left) / width : 0;
  return Math.min(1, Math.max(0, fraction)) * duration;
}

export type ScrubDrag = 'playhead' | 'in' | 'out' | 'range';

export interface ScrubStep extends Marks {
  /** Where the video seeks, when the move seeks. */
  seek: number | null;
}

/** What a pointer move at time `t` does while dragging; `pressTime` is where a range began. */
export function scrubMove(drag: ScrubDrag, t: number, marks: Marks, pressTime: number, fps: number | null): ScrubStep {
  const at = snapTime(t, fps);
  switch (drag) {
    case 'playhead':
      return { ...marks, seek: at };
    case 'in':
      if (marks.outSecs !== null && at >= marks.outSecs) {
        return { inSecs: snapTime(marks.outSecs - frameLength(fps), fps), outSecs: marks.outSecs, seek: null };
      }
      return { inSecs: at, outSecs: marks.outSecs, seek: null };
    case 'out':
      if (marks.inSecs !== null && at <= marks.inSecs) {
        return { inSecs: marks.inSecs, outSecs: snapTime(marks.inSecs + frameLength(fps), fps), seek: null };
      }
      return { inSecs: marks.inSecs, outSecs: at, seek: null };
    case 'range': {
      const press = snapTime(pressTime, fps);
      return { inSecs: Math.min(press, at), outSecs: Math.max(press, at), seek: null };
    }
  }
}

const CLICK_SECS = 0.05;

/** A range released within 0.05 s of its press is a click: seek to the press, range cleared. */
export function scrubRelease(drag: ScrubDrag, t: number, marks: Marks, pressTime: number): ScrubStep {
  if (drag === 'range' && Math.abs(t - pressTime) <= CLICK_SECS) return { inSecs: null, outSecs: null, seek: pressTime };
  return { ...marks, seek: null };
}

// ---- labels, sizes and names ----------------------------------------------------------------

/** "prores_422_hq" → "Prores 422 Hq". */
export function kindTitle(rest: string): string {
  return rest
    .split('_')
    .map((part) => part.charAt(0).toUpperCase() + part.slice(1))
    .join(' ');
}

const CLIP_KIND = /^(.+)-clip-(.+)$/s;

/** The clip id's last six characters in upper case, the tag a sub-clip export goes by. */
function clipTag(id: string): string {
  return id.slice(-6).toUpperCase();
}

function pointText(value: unknown): string | null {
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return text(value);
}

export function variantLabel(variant: AssetVariant): string {
  const container = variantContainer(variant);
  const suffix = container ? ` (${container.toUpperCase()})` : '';
  if (variant.kind === 'original') return `Original${suffix}`;
  if (variant.kind === 'proxy') return `Streaming proxy${suffix}`;
  const rest = variant.kind.startsWith('export-') ? variant.kind.slice('export-'.length) : variant.kind;
  const clip = CLIP_KIND.exec(rest);
  if (!clip) return kindTitle(rest);
  const props = record(variant.props);
  const inPoint = pointText(props?.in_point);
  const outPoint = pointText(props?.out_point);
  const head = `${kindTitle(clip[1])} · sub-clip `;
  return inPoint !== null && outPoint !== null ? `${head}${inPoint} → ${outPoint}` : head + clipTag(clip[2]);
}

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

/** The variant's size in bytes: beside its kind, or among its properties as some brokers list it. */
export function variantSize(variant: AssetVariant): number | undefined {
  if (typeof variant.size === 'number') return variant.size;
  const inProps = record(variant.props)?.size;
  return typeof inProps === 'number' ? inProps : undefined;
}

export function sizeText(bytes: number | null | undefined): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes <= 0) return '—';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value < 10 ? value.toFixed(1).replace(/\.0$/, '') : Math.round(value)} ${SIZE_UNITS[unit]}`;
}

/** The name's safe base for downloads; the asset id when nothing of the name is left. */
export function downloadBase(assetName: string, assetId: string): string {
  const base = displayFileName(assetName).replace(/[^\p{L}\p{N}_.-]+/gu, '_');
  return base === '' || /^_+$/.test(base) ? assetId : base;
}

/** "<base>-<format>[-clip-<TAG>].<container>" for a rendered file of a known format. */
export function deliverableFileName(base: string, kind: string, format: string, container: string): string {
  const clip = CLIP_KIND.exec(kind.startsWith('export-') ? kind.slice('export-'.length) : kind);
  return `${base}-${format}${clip ? `-clip-${clipTag(clip[2])}` : ''}.${container}`;
}

export function downloadName(assetName: string, assetId: string, variant: AssetVariant): string {
  const base = downloadBase(assetName, assetId);
  const props = record(variant.props);
  const format = text(props?.format);
  const container = text(props?.container);
  if (format !== null && container !== null) return deliverableFileName(base, variant.kind, format, container);
  return `${base}-${variant.kind}`;
}

/** The kind a finished export made, or null when it cannot be told. */
export function producedExportKind(
  format: string,
  subClip: boolean,
  saga: Saga | null,
  kindsBefore: readonly string[],
  kindsAfter: readonly string[],
): string | null {
  const whole = `export-${format}`;
  const clipPrefix = `${whole}-clip-`;
  const fits = (kind: unknown): kind is string =>
    typeof kind === 'string' && (subClip ? kind.startsWith(clipPrefix) : kind === whole);
  for (const source of [saga?.result, saga?.context]) {
    const said = record(source)?.variant_kind;
    if (fits(said)) return said;
  }
  if (!subClip) return whole;
  const before = new Set(kindsBefore);
  const fresh = kindsAfter.filter((k) => k.startsWith(clipPrefix) && !before.has(k));
  return fresh.length > 0 ? fresh[fresh.length - 1] : null;
}

// ---- durations ------------------------------------------------------------------------------

/** The side panel's duration: whole minutes and two-digit seconds. */
export function minutesText(ms: number): string {
  const secs = Math.floor(Math.max(0, ms) / 1000);
  return `${Math.floor(secs / 60)}:${String(secs % 60).padStart(2, '0')}`;
}

/** Elapsed times and step durations. */
export function durationText(ms: number): string {
  const secs = Math.floor(Math.max(0, ms) / 1000);
  return secs < 60 ? `${secs}s` : `${Math.floor(secs / 60)}m ${secs % 60}s`;
}

export function etaText(secs: number): string {
  const whole = Math.round(Math.max(0, secs));
  return whole < 60 ? `${whole}s` : `${Math.floor(whole / 60)}m ${whole % 60}s`;
}

// ---- saga progress --------------------------------------------------------------------------

export interface StepTiming {
  startedAt: number;
  endedAt: number | null;
}

export interface PhaseEntry {
  name: string;
  startedAt: number;
  endedAt: number | null;
  startPercent: number | null;
  endPercent: number | null;
}

export interface SagaTrack {
  timings: Record<string, StepTiming>;
  timeline: PhaseEntry[];
}

export const EMPTY_TRACK: SagaTrack = { timings: {}, timeline: [] };

export function sagaPercent(saga: Saga): number | null {
  const p = saga.progress?.percent;
  return typeof p === 'number' && Number.isFinite(p) ? Math.min(100, Math.max(0, Math.round(p))) : null;
}

export function sagaPhase(saga: Saga): string {
  const name = text(saga.progress?.phase) ?? text(saga.current_step) ?? text(saga.status) ?? 'starting';
  return name.replaceAll('_', ' ');
}

/** The steps' timings and the phase timeline after one poll at `now`. */
export function trackSaga(track: SagaTrack, saga: Saga, now: number): SagaTrack {
  const timings = { ...track.timings };
  for (const step of saga.steps ?? []) {
    const timing = timings[step.name];
    const ended = step.status === 'completed' || step.status === 'failed';
    if (step.status === 'running' && !timing) timings[step.name] = { startedAt: now, endedAt: null };
    else if (ended && timing && timing.endedAt === null) timings[step.name] = { ...timing, endedAt: now };
    else if (ended && !timing) timings[step.name] = { startedAt: now, endedAt: now };
  }
  const percent = sagaPercent(saga);
  const phase = sagaPhase(saga);
  let timeline = track.timeline;
  const last = timeline[timeline.length - 1];
  if (!last || last.name !== phase) {
    const closed = last ? [...timeline.slice(0, -1), { ...last, endedAt: now, endPercent: percent ?? last.endPercent }] : [];
    timeline = [...closed, { name: phase, startedAt: now, endedAt: null, startPercent: percent, endPercent: null }];
  }
  return { timings, timeline };
}

/** The percent note of a timeline entry: "· a%→b%", "· a%", or "". */
export function phasePercentText(entry: PhaseEntry): string {
  if (entry.startPercent === null) return '';
  if (entry.endPercent !== null && entry.endPercent !== entry.startPercent) {
    return `· ${entry.startPercent}%→${entry.endPercent}%`;
  }
  return `· ${entry.startPercent}%`;
}

export function stepMarker(status: string): string {
  if (status === 'completed') return '✓';
  if (status === 'running') return '…';
  if (status === 'failed') return '✕';
  return '·';
}
