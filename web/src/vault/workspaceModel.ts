// The vault workspace's rules without a screen: lane geometry, what each monitor's player is
// given, which monitor the transport drives, marks, auto-advance, snip skipping and the
// timecodes the workspace shows.

import { workspaceMayTake, type KeyPress } from '../ui/keys';
import type { PendingClip } from './editSteps';
import { clipDurationMs, clipSourceInMs, VAULT_FPS, vaultTimecode } from './recordTime';
import type { Snip } from './sessionEdits';

/** Every timecode the workspace shows counts 25 frames a second, whatever the material. */
export const FRAME_STEP_MS = 1000 / VAULT_FPS;
export const JUMP_MS = 5000;
/** A clip's lane duration when neither the probe nor the shoot record knows one. */
export const UNKNOWN_CLIP_MS = 30 * 60 * 1000;
/** Angle lanes shown while collapsed (the current angle is shown besides). */
export const COLLAPSED_ANGLES = 4;
/** Proxies probed at once on mount: enough to hide the store's latency, few enough not to flood it. */
export const MOUNT_PROBES = 4;

// ---- the shoot and the sequence, as far as the workspace reads them ------------------------

export interface VaultClip {
  assetId: string;
  name: string;
  /** May be empty: such a clip cannot play. */
  proxyUrl: string;
  tc: { durationMs: number };
}

export interface VaultAngle {
  cameraRoll: string;
  playableClips: VaultClip[];
}

export interface VaultShoot {
  shootName: string;
  shootCollectionId: string;
  tracks: VaultAngle[];
}

/** A clip on the Record as playback reads it (a stored sequence clip, or one not yet added). */
export type RecordClip = Omit<PendingClip, 'name'>;

export type MonitorMode = 'edit' | 'log';
export type Monitor = 'source' | 'record';
export type Focus = 'source' | 'sequence' | null;
export type SourceMode = 'dailies' | 'review';

/** Keys the channel labels, quick-solo chips and angle layout of one shoot. */
export function folderKey(shoot: Pick<VaultShoot, 'shootCollectionId'>): string {
  return `vault:${shoot.shootCollectionId}`;
}

// ---- lanes -------------------------------------------------------------------------------

export function laneDurationMs(clip: VaultClip, measured: ReadonlyMap<string, number>): number {
  const probed = measured.get(clip.assetId);
  if (probed !== undefined && probed > 0) return probed;
  if (clip.tc.durationMs > 0) return clip.tc.durationMs;
  return UNKNOWN_CLIP_MS;
}

/** The longest angle's total: one scale for every angle lane, so they line up on the left. */
export function laneScaleMs(tracks: readonly VaultAngle[], measured: ReadonlyMap<string, number>): number {
  let longest = 0;
  for (const angle of tracks) {
    let total = 0;
    for (const clip of angle.playableClips) total += laneDurationMs(clip, measured);
    longest = Math.max(longest, total);
  }
  return Math.max(1, longest);
}

export interface LaneBar {
  startMs: number;
  durationMs: number;
  /** Percent of the lane scale. */
  leftPct: number;
  widthPct: number;
}

export function laneBars(angle: VaultAngle, measured: ReadonlyMap<string, number>, scaleMs: number): LaneBar[] {
  let start = 0;
  return angle.playableClips.map((clip) => {
    const durationMs = laneDurationMs(clip, measured);
    const bar = { startMs: start, durationMs, leftPct: (start / scaleMs) * 100, widthPct: (durationMs / scaleMs) * 100 };
    start += durationMs;
    return bar;
  });
}

export interface AngleLanesShown {
  /** Indexes into the shoot's tracks, in order. */
  shown: number[];
  /** The chevron's text, or null with four angles or fewer. */
  toggleText: string | null;
  toggleTitle: string | null;
}

export function angleLanesShown(angleCount: number, expanded: boolean, currentAngle: number): AngleLanesShown {
  const all = Array.from({ length: angleCount }, (_, i) => i);
  if (angleCount <= COLLAPSED_ANGLES) return { shown: all, toggleText: null, toggleTitle: null };
  if (expanded) return { shown: all, toggleText: 'Fewer', toggleTitle: 'Show fewer angles' };
  return {
    shown: all.filter((i) => i < COLLAPSED_ANGLES || i === currentAngle),
    toggleText: `+${angleCount - COLLAPSED_ANGLES}`,
    toggleTitle: `Show all ${angleCount} angles`,
  };
}

/** The Source playhead on an angle lane, in percent: the current clip's bar, scaled by progress. */
export function lanePlayheadPct(bar: LaneBar, sourceTimeMs: number, sourceDurationMs: number): number {
  const progress = sourceDurationMs > 0 ? sourceTimeMs / sourceDurationMs : 0;
  return Math.min(100, Math.max(0, bar.leftPct + progress * bar.widthPct));
}

// ---- the sequence on the Record ----------------------------------------------------------

export function recordUrl(clips: readonly RecordClip[], resolved: ReadonlyMap<string, string>): string {
  if (clips.length === 0) return '';
  return resolved.get(clips[0].assetId) || clips[0].url;
}

// ---- what each monitor's player is given -------------------------------------------------

/** A one-pane run as the multicam player takes it (lists per pane). */
export interface RunInputs {
  runSourcesPerPane: string[][];
  runStartTcMsPerPane: number[][];
  runClipDurMsPerPane: number[][];
  runSourceStartMsPerPane: number[][] | null;
  runSourceDurationMsPerPane: number[][] | null;
}

export const EMPTY_RUN: RunInputs = {
  runSourcesPerPane: [],
  runStartTcMsPerPane: [],
  runClipDurMsPerPane: [],
  runSourceStartMsPerPane: null,
  runSourceDurationMsPerPane: null,
};

export interface SubclipWindow {
  startMs: number;
  /** 0: no window. */
  durationMs: number;
  /** Survives the next change of the Source's content. */
  pending: boolean;
}

export const NO_WINDOW: SubclipWindow = { startMs: 0, durationMs: 0, pending: false };

export function sourceRun(url: string, window: SubclipWindow): RunInputs {
  if (!url) return EMPTY_RUN;
  const sliced = window.durationMs > 0;
  return {
    runSourcesPerPane: [[url]],
    runStartTcMsPerPane: [[0]],
    runClipDurMsPerPane: [[window.durationMs]],
    runSourceStartMsPerPane: sliced ? [[window.startMs]] : null,
    runSourceDurationMsPerPane: sliced ? [[window.durationMs]] : null,
  };
}

/** No pane until every clip with an asset has its URL resolved. */
export function recordRun(clips: readonly RecordClip[], resolved: ReadonlyMap<string, string>): RunInputs {
  if (clips.length === 0 || clips.some((c) => c.assetId && !resolved.get(c.assetId))) return EMPTY_RUN;
  const sources: string[] = [];
  const starts: number[] = [];
  const durations: number[] = [];
  const sliceStarts: number[] = [];
  const sliceDurations: number[] = [];
  let start = 0;
  for (const clip of clips) {
    const duration = clipDurationMs(clip);
    sources.push(resolved.get(clip.assetId) || clip.url);
    starts.push(start);
    durations.push(duration);
    sliceStarts.push(clipSourceInMs(clip));
    sliceDurations.push(clip.outMs > clip.inMs ? clip.outMs - clip.inMs : 0);
    start += duration;
  }
  return {
    runSourcesPerPane: [sources],
    runStartTcMsPerPane: [starts],
    runClipDurMsPerPane: [durations],
    runSourceStartMsPerPane: [sliceStarts],
    runSourceDurationMsPerPane: [sliceDurations],
  };
}

/** The Source is silent while a solo microphone is heard instead (dailies only). */
export function sourceVolume(master: number, soloSelected: boolean, sourceMode: SourceMode): number {
  return soloSelected && sourceMode !== 'review' ? 0 : master;
}

// ---- transport ---------------------------------------------------------------------------

export interface DriveState {
  recordPlaying: boolean;
  sourcePlaying: boolean;
  mode: MonitorMode;
  focus: Focus;
  recordHasContent: boolean;
  hasSourceAsset: boolean;
}

/** The monitor the transport keys drive. */
export function drivenMonitor(s: DriveState): Monitor {
  if (s.recordPlaying) return 'record';
  if (s.sourcePlaying) return 'source';
  if (s.mode === 'edit' && s.focus === 'sequence' && s.recordHasContent) return 'record';
  if (s.hasSourceAsset) return 'source';
  if (s.recordHasContent) return 'record';
  return 'source';
}

/** Clamped to [0, duration]; while the duration is unknown (0) the requested time stands. */
export function clampSeekMs(ms: number, durationMs: number): number {
  if (durationMs <= 0) return ms;
  return Math.min(durationMs, Math.max(0, ms));
}

/** Dragged seeks: clamped, with 0 while the duration is unknown. */
export function clampDragMs(ms: number, durationMs: number): number {
  return durationMs > 0 ? Math.min(durationMs, Math.max(0, ms)) : 0;
}

export type VaultKey =
  | { kind: 'escape' }
  | { kind: 'toggle-play' }
  | { kind: 'play' }
  | { kind: 'j' }
  | { kind: 'move'; deltaMs: number }
  | { kind: 'angle'; delta: -1 | 1 }
  | { kind: 'mark'; which: 'in' | 'out' };

/**
 * The workspace's reading of a key, or null. Keys with Ctrl, Alt or Meta held belong to the
 * system (a shortcut with K must not also play), and keys typed into a field to the field.
 */
export function vaultKey(press: KeyPress): VaultKey | null {
  if (!workspaceMayTake(press)) return null;
  switch (press.key) {
    case 'Escape':
      return { kind: 'escape' };
    case ' ':
    case 'k':
    case 'K':
      return { kind: 'toggle-play' };
    case 'l':
    case 'L':
      return { kind: 'play' };
    case 'j':
    case 'J':
      return { kind: 'j' };
    case 'ArrowLeft':
      return { kind: 'move', deltaMs: -JUMP_MS };
    case 'ArrowRight':
      return { kind: 'move', deltaMs: JUMP_MS };
    case 'ArrowUp':
      return { kind: 'angle', delta: -1 };
    case 'ArrowDown':
      return { kind: 'angle', delta: 1 };
    case ',':
      return { kind: 'move', deltaMs: -FRAME_STEP_MS };
    case '.':
      return { kind: 'move', deltaMs: FRAME_STEP_MS };
    case 'i':
    case 'I':
      return { kind: 'mark', which: 'in' };
    case 'o':
    case 'O':
      return { kind: 'mark', which: 'out' };
  }
  return null;
}

/** Up and Down stop at the first and last angle. */
export function steppedAngle(current: number, delta: -1 | 1, angleCount: number): number {
  const next = current + delta;
  return next < 0 || next >= angleCount ? current : next;
}

// ---- marks -------------------------------------------------------------------------------

export interface Marks {
  inMs: number | null;
  outMs: number | null;
}

export interface RecordMarks extends Marks {
  /** "Continue" chosen: the split pop-up stays hidden until an Out is set. */
  continuing: boolean;
}

export const NO_MARKS: Marks = { inMs: null, outMs: null };
export const NO_RECORD_MARKS: RecordMarks = { inMs: null, outMs: null, continuing: false };

/** In or Out at t; the other mark goes when it would leave Out ≤ In. */
export function markSource(marks: Marks, which: 'in' | 'out', t: number): Marks {
  if (which === 'in') return { inMs: t, outMs: marks.outMs !== null && marks.outMs <= t ? null : marks.outMs };
  return { inMs: marks.inMs !== null && t <= marks.inMs ? null : marks.inMs, outMs: t };
}

export function markRecord(marks: RecordMarks, which: 'in' | 'out', t: number): RecordMarks {
  const next = markSource(marks, which, t);
  return { ...next, continuing: which === 'in' ? false : marks.continuing };
}

/**
 * The monitor that I, O and Escape mark: the focus, else the Source with an asset, else the
 * Record with content; null when that monitor has nothing to mark (the Record without content,
 * the Source without an asset).
 */
export function markTarget(focus: Focus, hasSourceAsset: boolean, recordHasContent: boolean): Monitor | null {
  const target = focus === 'source' ? 'source' : focus === 'sequence' ? 'record' : hasSourceAsset ? 'source' : 'record';
  if (target === 'source') return hasSourceAsset ? 'source' : null;
  return recordHasContent ? 'record' : null;
}

/** Where the transcript panel's range goes, and the marks it becomes. */
export function rangeMarks(
  startMs: number,
  endMs: number,
  sourceMode: SourceMode,
  recordHasContent: boolean,
): { focus: 'source' | 'sequence'; marks: Marks } {
  const marks = { inMs: Math.min(startMs, endMs), outMs: Math.max(startMs, endMs) };
  return sourceMode === 'review' && recordHasContent ? { focus: 'sequence', marks } : { focus: 'source', marks };
}

export type SourcePopup = { kind: 'range'; text: string } | null;
export type RecordPopup = { kind: 'split'; text: string } | { kind: 'range'; text: string } | null;

function rangeText(a: number, b: number, offsetMs: number): string {
  return `${vaultTimecode(Math.min(a, b) + offsetMs)} – ${vaultTimecode(Math.max(a, b) + offsetMs)}`;
}

export function sourcePopup(mode: MonitorMode, marks: Marks, offsetMs = 0): SourcePopup {
  if (mode !== 'edit' || marks.inMs === null || marks.outMs === null) return null;
  return { kind: 'range', text: rangeText(marks.inMs, marks.outMs, offsetMs) };
}

export function recordPopup(mode: MonitorMode, marks: RecordMarks, toText: (t: number) => string = vaultTimecode): RecordPopup {
  if (mode !== 'edit' || marks.inMs === null) return null;
  if (marks.outMs === null) return marks.continuing ? null : { kind: 'split', text: `⊣ ${toText(marks.inMs)}` };
  const [a, b] = [Math.min(marks.inMs, marks.outMs), Math.max(marks.inMs, marks.outMs)];
  return { kind: 'range', text: `${toText(a)} – ${toText(b)}` };
}

// ---- auto-advance ------------------------------------------------------------------------

export const ADVANCE_MIN_DURATION_MS = 500;
export const ADVANCE_ARM_AFTER_MS = 150;
export const ADVANCE_BEFORE_END_MS = 120;

export interface AdvanceState {
  armed: number | null;
  firedLast: number | null;
}

export const ADVANCE_IDLE: AdvanceState = { armed: null, firedLast: null };

export interface AdvanceInput {
  playing: boolean;
  preparing: boolean;
  durationMs: number;
  timeMs: number;
  clipIndex: number;
}

/**
 * One look at the playing Source. A clip is armed once it has played a little into its first
 * half, so a seek to the end of a clip never skips past it; it fires once near its end.
 */
export function advanceStep(state: AdvanceState, input: AdvanceInput): { state: AdvanceState; fire: boolean } {
  const { playing, preparing, durationMs: d, timeMs: t, clipIndex } = input;
  if (!playing || preparing || d <= ADVANCE_MIN_DURATION_MS) return { state, fire: false };
  let next = state;
  if (t > ADVANCE_ARM_AFTER_MS && t < d / 2 && state.armed !== clipIndex) next = { ...state, armed: clipIndex };
  if (t >= d - ADVANCE_BEFORE_END_MS && next.armed === clipIndex && next.firedLast !== clipIndex) {
    return { state: { ...next, firedLast: clipIndex }, fire: true };
  }
  return { state: next, fire: false };
}

/** What a fired auto-advance does: a subclip or the last clip stops, else the next clip plays. */
export function advanceAction(hasWindow: boolean, clipIndex: number, clipCount: number): { kind: 'pause' } | { kind: 'next'; clipIndex: number } {
  if (hasWindow || clipIndex + 1 >= clipCount) return { kind: 'pause' };
  return { kind: 'next', clipIndex: clipIndex + 1 };
}

// ---- snips -------------------------------------------------------------------------------

/** Where playback at t must jump to skip a snip, or null. */
export function snipSkipMs(snips: readonly Snip[], t: number): number | null {
  for (const snip of snips) if (snip.inMs <= t && t < snip.outMs - 1) return snip.outMs;
  return null;
}

/** A snip's band on the Record's scrub bar, cut to the Record's duration; null when outside. */
export function snipBand(snip: Snip, durationMs: number): { leftPct: number; widthPct: number } | null {
  if (durationMs <= 0) return null;
  const a = Math.max(0, Math.min(durationMs, snip.inMs));
  const b = Math.max(0, Math.min(durationMs, snip.outMs));
  if (b <= a) return null;
  return { leftPct: (a / durationMs) * 100, widthPct: ((b - a) / durationMs) * 100 };
}

// ---- names and labels --------------------------------------------------------------------

export function sourceName(mode: SourceMode, reviewName: string | null, angle: VaultAngle | undefined, clipIndex: number): string {
  if (mode === 'review') return reviewName || 'Review';
  return angle ? `${angle.cameraRoll} · clip ${clipIndex + 1}` : '';
}

/** Added to the Source's time on its timecode row. */
export function sourceDisplayOffsetMs(sourceStartTcMs: number | undefined, window: SubclipWindow): number {
  return (sourceStartTcMs ?? 0) + (window.durationMs > 0 ? window.startMs : 0);
}

/** Measured duration of a probe, when both of its parts are known. */
export function measuredDurationMs(video: { durationTicks: number; timescale: number } | null): number | null {
  if (!video || !(video.durationTicks > 0) || !(video.timescale > 0)) return null;
  return (video.durationTicks / video.timescale) * 1000;
}
