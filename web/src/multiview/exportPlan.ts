// The multicam export's rules without a screen or a core: the range, each pane's segments, the
// names and paths, the render requests, the panel's texts, the progress the core reports, and
// which source rushes go to Dailies or into a local bundle.
//
// Positions are timecode milliseconds (a clip's start timecode at its nominal, rounded rate). A
// render wants media seconds: at 23.976 fps a second of timecode lasts 24 / 23.976 seconds of
// media, so spans are scaled by f = round(fps) / fps / 1000.

import type { AudioChannelPick, McLocalRenderRequest, MulticamRenderRequest } from '../core';
import type { ExportDestination } from '../jobs/types';
import { formatBytes } from '../uploads/platform';
import { safeFileName } from '../services/fileNames';
import { lastSegment } from '../services/paths';
import { rushFileKey } from '../timeline/rushes';
import { msToTimecode } from '../timeline/timecode';
import type { Clip, Track } from '../timeline/types';
import { isLookFilter } from './luts';
import type { Corner } from './sessions';
import { transportTimecode } from './transport';

export type VideoEncoderChoice = 'auto' | 'hardware' | 'cpu';
export type TcSource = 'master' | { paneIndex: number };

/** What the panel hands the export run. */
export interface ExportRequest {
  selectedRolls: string[];
  inTcMs: number;
  outTcMs: number;
  watermarkText: string | null;
  tcSource: TcSource;
  /** Null: the source's rate. */
  fps: number | null;
  audioChannels: AudioChannelPick[];
  audioPaneIndex: number;
  destination: ExportDestination;
  burnInCameraNames: boolean;
  burnInLutId: string | null;
  videoEncoder: VideoEncoderChoice;
  videoBitrateKbps: number;
}

/** The first two channels of the first audio track: what every export mixes. */
export const EXPORT_AUDIO_CHANNELS: readonly AudioChannelPick[] = [
  { track: 0, ch: 0 },
  { track: 0, ch: 1 },
];

export const ALL_DESTINATIONS: readonly ExportDestination[] = ['local', 'local_bundle', 'dailies', 'flow_capture', 'both'];

/** The destinations the panel offers, in order; "local" is used only when it was remembered. */
export const DESTINATION_CHOICES: readonly { value: ExportDestination; label: string; hint: string }[] = [
  { value: 'local_bundle', label: 'Export locally', hint: 'The quad and the source rushes it shows, in one folder under Downloads.' },
  { value: 'dailies', label: 'Export for Dailies upload', hint: 'Uploads the quad and the source rushes to the shoot day on Dailies.' },
  { value: 'both', label: 'Export for Dailies upload + Flow Capture', hint: 'The Dailies upload, then the quad to your Flow Capture project.' },
  { value: 'flow_capture', label: 'Export for Flow Capture only', hint: 'Only the quad, to your Flow Capture project.' },
];

export function isExportDestination(value: unknown): value is ExportDestination {
  return ALL_DESTINATIONS.includes(value as ExportDestination);
}

export const FRAME_RATE_CHOICES: readonly (number | null)[] = [null, 23.976, 24, 25, 29.97, 50, 59.94];

export const NO_CAMERA = 'Pick at least one camera.';
export const NO_RANGE = 'No usable in/out range.';
export const ZERO_DURATION = 'Export range duration is zero or negative.';
export const ALL_CLIPS_CONFIRM = 'All clips can result in very large exports. Are you sure?';
export const BUNDLE_NEEDS_FOLDER = 'Local bundle export needs a local-rushes folder loaded.';
export const FLOW_CAPTURE_MISSING = 'Flow Capture credentials missing. Configure them in the export modal.';
export const EXPORTS_FOLDER = 'velkora_multiviewer_exports';
export const TEMP_FOLDER = 'flow_capture_uploads';

const DAY_MS = 86_400_000;
const DATE = /^\d{4}-\d{2}-\d{2}$/;

/** A usable frame rate, else 25. */
function rateOf(fps: number | null | undefined): number {
  return typeof fps === 'number' && Number.isFinite(fps) && fps > 0 ? fps : 25;
}

/** "1 file", "2 files". */
export const countText = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;
const two = (n: number) => String(n).padStart(2, '0');

// ---- the range ------------------------------------------------------------------------------------

export interface ExportRange {
  inTcMs: number;
  outTcMs: number;
  kind: 'marked' | 'full overlap';
}

/**
 * The scene's marks when both are set and out is after in; else the span of the ticked rolls'
 * playable clips; else none.
 */
export function exportRange(
  inTcMs: number | null,
  outTcMs: number | null,
  tracks: readonly Track[],
  selectedRolls: readonly string[],
): ExportRange | null {
  if (inTcMs !== null && outTcMs !== null && outTcMs > inTcMs) return { inTcMs, outTcMs, kind: 'marked' };
  // A camera without a playable clip spans nothing, so it does not pull the start to 0.
  const ticked = tracks.filter((t) => selectedRolls.includes(t.cameraRoll) && t.playableClips.length > 0);
  if (ticked.length === 0) return null;
  const start = Math.min(...ticked.map((t) => t.trackStartMs));
  const end = Math.max(...ticked.map((t) => t.trackEndMs));
  return end > start ? { inTcMs: start, outTcMs: end, kind: 'full overlap' } : null;
}

export interface Marks {
  inTcMs: number | null;
  outTcMs: number | null;
}

/** Key I: in at `at`; an out at or before it no longer holds. */
export function markIn(marks: Marks, at: number): Marks {
  return { inTcMs: at, outTcMs: marks.outTcMs !== null && at >= marks.outTcMs ? null : marks.outTcMs };
}

/** Key O: out at `at`; an in at or after it no longer holds. */
export function markOut(marks: Marks, at: number): Marks {
  return { inTcMs: marks.inTcMs !== null && at <= marks.inTcMs ? null : marks.inTcMs, outTcMs: at };
}

// ---- pane segments --------------------------------------------------------------------------------

type Timing = NonNullable<Clip['tc']>;

/** Where a clip ends on the timeline: its duration as whole frames on the nominal grid. */
export function clipEndMs(tc: Pick<Timing, 'startTcMs' | 'durationMs' | 'fps'>): number {
  const fps = rateOf(tc.fps);
  return tc.startTcMs + (Math.round((tc.durationMs * fps) / 1000) * 1000) / Math.round(fps);
}

/** Seconds of media per timecode millisecond at `fps`. */
export function mediaFactor(fps: number): number {
  const rate = rateOf(fps);
  return Math.round(rate) / rate / 1000;
}

export interface PlanSegment {
  /** Null for a gap. */
  clip: Clip | null;
  sourceStartSec: number;
  durationSec: number;
}

export interface PanePlan {
  roll: string;
  fps: number;
  segments: PlanSegment[];
  /** The source timecode (seconds) at the range's in point, for a burnt-in "Source TC". */
  sourceStartSec: number;
}

interface Kept {
  clip: Clip;
  start: number;
  end: number;
}

/** The playable clips of a track that touch [in, out), by start, with their timeline spans. */
function clipsInRange(track: Track, inTcMs: number, outTcMs: number, needsProxy: boolean): Kept[] {
  return track.playableClips
    .filter((c) => c.tc !== null && (!needsProxy || !!c.proxyUrl))
    .map((clip) => ({ clip, start: clip.tc!.startTcMs, end: clipEndMs(clip.tc!) }))
    .filter((k) => k.end > inTcMs && k.start < outTcMs)
    .sort((a, b) => a.start - b.start);
}

const gap = (durationSec: number): PlanSegment => ({ clip: null, sourceStartSec: 0, durationSec });

/** One pane's run over [in, out): its clips' pieces, with gaps where no clip covers the range. */
export function paneSegments(track: Track, inTcMs: number, outTcMs: number): PanePlan {
  const kept = clipsInRange(track, inTcMs, outTcMs, true);
  const fps = rateOf(kept[0]?.clip.tc?.fps);
  const f = mediaFactor(fps);
  if (kept.length === 0) {
    return { roll: track.cameraRoll, fps, segments: [gap((outTcMs - inTcMs) * f)], sourceStartSec: inTcMs / 1000 };
  }
  const segments: PlanSegment[] = [];
  // Less than a frame and a half of lead-in is the clips' own rounding, not a hole.
  if (kept[0].start - inTcMs > Math.max(1, (1.5 * 1000) / fps)) segments.push(gap((kept[0].start - inTcMs) * f));
  kept.forEach((k, i) => {
    const from = Math.max(k.start, inTcMs);
    const to = Math.min(k.end, outTcMs);
    if (to - from > 0) {
      segments.push({ clip: k.clip, sourceStartSec: Math.max(0, (from - k.start) * f), durationSec: (to - from) * f });
    }
    const hole = (i + 1 < kept.length ? kept[i + 1].start : outTcMs) - to;
    if (hole > 1) segments.push(gap(hole * f));
  });
  const first = kept[0];
  return {
    roll: track.cameraRoll,
    fps,
    segments,
    sourceStartSec: first.start / 1000 + (Math.max(first.start, inTcMs) - first.start) * f,
  };
}

/**
 * Every ticked roll's pane, in the request's order. Fails with "Camera "{roll}" not found." or
 * "Camera "{roll}" resolved to no segments.".
 */
export function buildPanes(tracks: readonly Track[], rolls: readonly string[], inTcMs: number, outTcMs: number): PanePlan[] {
  return rolls.map((roll) => {
    const track = tracks.find((t) => t.cameraRoll === roll);
    if (!track) throw new Error(`Camera "${roll}" not found.`);
    const pane = paneSegments(track, inTcMs, outTcMs);
    if (pane.segments.length === 0) throw new Error(`Camera "${roll}" resolved to no segments.`);
    return pane;
  });
}

/** A pane index the panes have: out of range counts as the first pane. */
export function clampPaneIndex(index: number, paneCount: number): number {
  if (!Number.isInteger(index)) return 0;
  return Math.min(Math.max(0, index), Math.max(0, paneCount - 1));
}

/** The source timecode pane, or the master when its pane is no longer ticked. */
export function effectiveTcSource(source: TcSource, paneCount: number): TcSource {
  return source === 'master' || source.paneIndex < 0 || source.paneIndex >= paneCount ? 'master' : source;
}

/** The timecode burnt in at the first frame, in seconds. */
export function burnTcStartSec(source: TcSource, panes: readonly PanePlan[], inTcMs: number): number {
  if (source === 'master' || panes.length === 0) return inTcMs / 1000;
  return panes[clampPaneIndex(source.paneIndex, panes.length)].sourceStartSec;
}

/** The frame rate of the first track's first playable clip, or null. */
export function firstTrackFps(tracks: readonly Track[]): number | null {
  const fps = tracks[0]?.playableClips[0]?.tc?.fps;
  return typeof fps === 'number' && fps > 0 ? fps : null;
}

// ---- names and paths ------------------------------------------------------------------------------

/** A scene as the names see it: null for all clips. */
export interface NamedScene {
  name?: string | null;
  inTcMs: number;
}

/** HHMMSS of a timecode, hours within the day. */
function hhmmss(ms: number): string {
  const s = Math.floor((((ms % DAY_MS) + DAY_MS) % DAY_MS) / 1000);
  return `${two(Math.floor(s / 3600))}${two(Math.floor(s / 60) % 60)}${two(s % 60)}`;
}

/** The time of day as HHMMSS, or with `separator` between the fields. */
export function clockText(date: Date, separator = ''): string {
  return [date.getHours(), date.getMinutes(), date.getSeconds()].map(two).join(separator);
}

export const shootPart = (shootId: string | null | undefined) => (shootId ? shootId : 'dailies');

export function scenePart(scene: NamedScene | null): string {
  if (!scene) return 'All clips';
  const name = (scene.name ?? '').trim();
  return name !== '' ? name : hhmmss(scene.inTcMs);
}

/** "{production}_{shoot}_{scene}.{mov|mp4}", each part safe as a file name. */
export function exportFileName(
  productionName: string,
  shootId: string | null | undefined,
  scene: NamedScene | null,
  destination: ExportDestination,
): string {
  const extension = destination === 'local' || destination === 'local_bundle' ? 'mov' : 'mp4';
  return `${[productionName, shootPart(shootId), scenePart(scene)].map(safeFileName).join('_')}.${extension}`;
}

/** The quad's camera name: one no camera of the shoot uses. */
export function quadCameraName(rolls: Iterable<string>, nowMs = Date.now()): string {
  const taken = new Set(rolls);
  if (!taken.has('0_Quad')) return '0_Quad';
  for (let n = 1; n <= 999; n++) if (!taken.has(`0_Quad (${n})`)) return `0_Quad (${n})`;
  return `0_Quad_${nowMs}`;
}

export function bundleRootName(shoot: string, now: Date): string {
  return `_export_${shoot}_${clockText(now, '-')}`;
}

export function mimeTypeOf(path: string): string {
  return /\.mov$/i.test(path) ? 'video/quicktime' : 'video/mp4';
}

// ---- render requests ------------------------------------------------------------------------------

/** The look burnt in, only when its filter is one the looks allow. */
export function lutForRender(preset: { name: string; filter: string } | null): { filter: string; name: string } | null {
  if (!preset) return null;
  if (!isLookFilter(preset.filter)) {
    console.warn(`[export] look "${preset.name}" has a filter the render does not take; exporting without it`);
    return null;
  }
  return { filter: preset.filter, name: preset.name };
}

export interface RenderSetting {
  outputPath: string;
  cameraCorner: Corner;
  tcCorner: Corner;
  /** The first track's rate, used when the request keeps the source's. */
  sourceFps: number | null;
}

function commonRender(request: ExportRequest, panes: readonly PanePlan[], setting: RenderSetting) {
  return {
    outputPath: setting.outputPath,
    outputFps: request.fps ?? setting.sourceFps,
    burnInCameraNames: request.burnInCameraNames,
    burnTcStartSec: burnTcStartSec(effectiveTcSource(request.tcSource, panes.length), panes, request.inTcMs),
    containerTcStartSec: request.inTcMs / 1000,
    cameraCorner: setting.cameraCorner,
    tcCorner: setting.tcCorner,
    audioPaneIndex: clampPaneIndex(request.audioPaneIndex, panes.length),
    videoBitrateKbps: request.videoBitrateKbps || 20000,
    audioBitrateKbps: 192,
    videoEncoder: request.videoEncoder,
  };
}

export function remoteRenderRequest(
  request: ExportRequest,
  panes: readonly PanePlan[],
  setting: RenderSetting,
  lut: { filter: string; name: string } | null,
): MulticamRenderRequest {
  return {
    ...commonRender(request, panes, setting),
    panes: panes.map((p) => ({
      label: p.roll,
      segments: p.segments.map((s) => ({ url: s.clip?.proxyUrl ?? '', sourceStartSec: s.sourceStartSec, durationSec: s.durationSec })),
    })),
    durationSec: (request.outTcMs - request.inTcMs) / 1000,
    audioChannels: request.audioChannels,
    watermarkText: request.watermarkText,
    burnInLutFilter: lut?.filter ?? null,
    burnInLutName: lut?.name ?? null,
  };
}

/** The local shoot as the render needs it: the tracks it was built from and each clip's file. */
export interface LocalSources {
  tracks: readonly Track[];
  pathByAssetId: Readonly<Record<string, string>>;
}

/**
 * The file on disk behind a pane's clip, found through its proxy URL. Fails with "Couldn't
 * resolve local track for camera "{roll}".", "Couldn't resolve local clip for camera "{roll}" /
 * url {url}." or "No on-disk path for camera "{roll}" / clip {assetId}.".
 */
export function localPathOf(local: LocalSources, roll: string, clip: Clip): string {
  const track = local.tracks.find((t) => t.cameraRoll === roll);
  if (!track) throw new Error(`Couldn't resolve local track for camera "${roll}".`);
  const url = clip.proxyUrl ?? '';
  const found = track.clips.find((c) => c.proxyUrl === url);
  if (!found) throw new Error(`Couldn't resolve local clip for camera "${roll}" / url ${url}.`);
  const path = local.pathByAssetId[found.assetId];
  if (!path) throw new Error(`No on-disk path for camera "${roll}" / clip ${found.assetId}.`);
  return path;
}

/** The local render: no watermark and no look, whatever the request asks. */
export function localRenderRequest(
  request: ExportRequest,
  panes: readonly PanePlan[],
  setting: RenderSetting,
  local: LocalSources,
  jobId: string,
): McLocalRenderRequest {
  return {
    ...commonRender(request, panes, setting),
    panes: panes.map((p) => ({
      label: p.roll,
      segments: p.segments.map((s) => ({
        path: s.clip ? localPathOf(local, p.roll, s.clip) : '',
        sourceStartSec: s.sourceStartSec,
        durationSec: s.durationSec,
      })),
    })),
    audioMode: 'single-source',
    jobId,
  };
}

// ---- render progress ------------------------------------------------------------------------------

export interface RenderProgress {
  /** Seconds of output expected; 0 while unknown. */
  expectedSec: number;
  /** Seconds encoded. */
  encodedSec: number;
  percent: number;
  frame: number | null;
  fps: number | null;
  speed: number | null;
}

export const NO_PROGRESS: RenderProgress = { expectedSec: 0, encodedSec: 0, percent: 0, frame: null, fps: null, speed: null };

function withEncoded(p: RenderProgress, t: number, stretch: boolean): RenderProgress {
  // The estimate can fall short (a last frame held longer); keep it ahead of what is done.
  const expectedSec = stretch && p.expectedSec > 0 && t >= p.expectedSec ? t * 1.2 : p.expectedSec;
  const percent = expectedSec > 0 ? Math.min(100, Math.round((t / expectedSec) * 100)) : p.percent;
  return { ...p, expectedSec, encodedSec: t, percent };
}

const numberAfter = (text: string, key: string): number | null => {
  const m = new RegExp(`(?:^|\\s)${key}=\\s*(-?[\\d.]+)`).exec(text);
  if (!m) return null;
  const n = Number(m[1]);
  return Number.isFinite(n) ? n : null;
};

export type LocalLine = { kind: 'complete' } | { kind: 'progress'; progress: RenderProgress } | { kind: 'other' };

/** One line of the local render's events. */
export function readLocalLine(p: RenderProgress, line: string): LocalLine {
  const text = line.trim();
  if (text === 'complete') return { kind: 'complete' };
  const [key, value = ''] = text.split('=', 2);
  const n = Number.parseFloat(value);
  switch (key) {
    case 'expected_output_us':
      return Number.isFinite(n) && n > 0 ? { kind: 'progress', progress: { ...p, expectedSec: n / 1e6 } } : { kind: 'other' };
    case 'out_time_us':
      return Number.isFinite(n) ? { kind: 'progress', progress: withEncoded(p, n / 1e6, true) } : { kind: 'other' };
    case 'frame':
    case 'fps':
    case 'speed':
      return Number.isFinite(n) ? { kind: 'progress', progress: { ...p, [key]: n } } : { kind: 'other' };
    default:
      return { kind: 'other' };
  }
}

/** An encoder status line ("frame=… fps=… time=HH:MM:SS.ss … speed=2x") read into `p`. */
export function readEncoderMessage(p: RenderProgress, message: string): RenderProgress {
  let next = { ...p };
  const frame = numberAfter(message, 'frame');
  const fps = numberAfter(message, 'fps');
  const speed = /(?:^|\s)speed=\s*([\d.]+)x/.exec(message);
  if (frame !== null) next.frame = frame;
  if (fps !== null) next.fps = fps;
  if (speed && Number.isFinite(Number(speed[1]))) next.speed = Number(speed[1]);
  const time = /(?:^|\s)time=\s*(\d+):(\d+):(\d+(?:\.\d+)?)/.exec(message);
  if (time) next = withEncoded(next, Number(time[1]) * 3600 + Number(time[2]) * 60 + Number(time[3]), false);
  return next;
}

/** "m:ss" of whole seconds. */
export function minutesSeconds(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${two(s % 60)}`;
}

/** What phase "render" shows: at most 99 % until the core says it is complete. */
export function renderPhaseUpdate(p: RenderProgress): { percent: number; detail: string } {
  const parts = [`${minutesSeconds(p.encodedSec)} encoded`];
  if (p.fps !== null) parts.push(`${p.fps.toFixed(1)} fps`);
  if (p.speed !== null) parts.push(`${p.speed.toFixed(2)}×`);
  if (p.speed !== null && p.speed > 0 && p.expectedSec > 1.05 * p.encodedSec) {
    parts.push(`ETA ${minutesSeconds((p.expectedSec - p.encodedSec) / p.speed)}`);
  }
  return { percent: Math.min(99, p.percent), detail: parts.join(' · ') };
}

export const megabytes = (bytes: number) => `${(bytes / 1e6).toFixed(1)} MB`;

export type PhaseStep =
  | { op: 'active'; key: string; detail?: string }
  | { op: 'progress'; key: string; percent: number; detail: string }
  | { op: 'complete'; key: string; detail?: string };

type FlowCaptureEvent =
  | { step: 'authenticating' | 'initialising' | 'finalising' | 'processing' }
  | { step: 'uploading'; partNumber: number; totalParts: number }
  | { step: 'complete'; assetId?: string | null };

/** The phases a Flow Capture upload event moves. */
export function flowCaptureSteps(event: FlowCaptureEvent): PhaseStep[] {
  switch (event.step) {
    case 'authenticating':
      return [{ op: 'active', key: 'authenticate' }];
    case 'initialising':
      return [{ op: 'complete', key: 'authenticate' }, { op: 'active', key: 'init' }];
    case 'uploading': {
      if (!(event.totalParts > 0)) return [];
      const percent = Math.min(100, Math.round((event.partNumber / event.totalParts) * 100));
      return [
        { op: 'complete', key: 'init' },
        { op: 'progress', key: 'upload', percent, detail: `Part ${event.partNumber}/${event.totalParts}` },
      ];
    }
    case 'finalising':
      return [{ op: 'complete', key: 'upload' }, { op: 'active', key: 'finalize' }];
    case 'processing':
      return [{ op: 'complete', key: 'finalize' }, { op: 'active', key: 'process' }];
    case 'complete':
      return [
        { op: 'complete', key: 'process' },
        { op: 'complete', key: 'done', detail: `asset ${event.assetId || '?'}` },
      ];
    default:
      return [];
  }
}

// ---- Dailies --------------------------------------------------------------------------------------

export function isShootDay(shootId: string | null | undefined): shootId is string {
  return typeof shootId === 'string' && DATE.test(shootId);
}

/** Null when the shoot can go to Dailies; else why not. */
export function dailiesRefusal(shootId: string | null | undefined): string | null {
  return isShootDay(shootId) ? null : `Upload to Dailies needs a YYYY-MM-DD shoot day (got "${shootId || 'none'}").`;
}

/** The Dailies day folder of the export: the scene's own date, else the shoot day. */
export function dailiesDay(shootId: string, sceneId: string | null, sceneDates: ReadonlyMap<string, string>): string {
  return (sceneId !== null ? sceneDates.get(sceneId) : undefined) ?? shootId;
}

export interface UploadFile {
  srcPath: string;
  /** The name on Dailies, with its folders. */
  name: string;
}

export interface QuadUpload {
  uploadName: string;
  label: string;
  file: UploadFile;
}

export function quadUpload(day: string, quad: string, shoot: string, fileName: string, outputPath: string, now: Date): QuadUpload {
  return {
    uploadName: `${quad} ${shoot} ${clockText(now)} — quad`,
    label: 'Quad to Dailies',
    file: { srcPath: outputPath, name: `${day}/${quad}/${shoot}/${fileName}` },
  };
}

/** A file's name on Dailies: its path from the first shoot-day folder on, else "{day}/{roll}/{file}". */
export function rushUploadName(path: string, day: string, roll: string): string {
  const segments = path.split(/[/\\]/);
  const at = segments.findIndex((s) => DATE.test(s));
  return at >= 0 && at < segments.length - 1 ? segments.slice(at).join('/') : `${day}/${roll}/${lastSegment(path)}`;
}

/** The key Dailies lists a clip under: its start and end timecodes and its rounded rate. */
export function clipRushKey(tc: Pick<Timing, 'startTcMs' | 'durationMs' | 'fps'>): string {
  const fps = rateOf(tc.fps);
  return rushFileKey(msToTimecode(tc.startTcMs, fps), msToTimecode(tc.startTcMs + tc.durationMs, fps), Math.round(fps));
}

export interface RushPlan {
  files: UploadFile[];
  /** Clips left out because Dailies has them already. */
  skipped: number;
}

/**
 * The ticked rolls' source clips for Dailies: each playable clip with a file that reaches into
 * [in, out), unless Dailies already lists its key for that camera.
 */
export function rushUploadPlan(
  tracks: readonly Track[],
  rolls: readonly string[],
  inTcMs: number,
  outTcMs: number,
  existing: ReadonlyMap<string, ReadonlySet<string>>,
  day: string,
  pathOf: (clip: Clip) => string | null,
): RushPlan {
  const files: UploadFile[] = [];
  let skipped = 0;
  for (const track of tracks.filter((t) => rolls.includes(t.cameraRoll))) {
    for (const { clip } of clipsInRange(track, inTcMs, outTcMs, false)) {
      const path = pathOf(clip);
      if (!path) continue;
      if (existing.get(track.cameraRoll)?.has(clipRushKey(clip.tc!))) {
        skipped++;
        continue;
      }
      files.push({ srcPath: path, name: rushUploadName(path, day, track.cameraRoll) });
    }
  }
  return { files, skipped };
}

export const skippingText = (n: number) => `Skipping ${countText(n, 'clip')} already on Dailies…`;

export function rushesUploadName(day: string, shoot: string, now: Date): string {
  return `${day} rushes ${shoot} ${clockText(now)}`;
}

/** What phase "upload" shows while a batch runs. */
export function batchDetail(label: string, doneBytes: number, totalBytes: number, files: number): string {
  return `${label}: ${formatBytes(doneBytes)} / ${formatBytes(totalBytes)} · ${countText(files, 'file')}`;
}

// ---- the local bundle -----------------------------------------------------------------------------

export type BundleItem =
  | { kind: 'copy'; src: string; relName: string }
  | { kind: 'slice'; src: string; relName: string; sliceStartSec: number; sliceDurationSec: number; outTimecode: string };

/**
 * The source files the bundle holds beside the quad: a clip inside [in, out) whole, any other
 * that reaches into it cut to the range and named after its cut's start.
 */
export function bundlePlan(
  tracks: readonly Track[],
  rolls: readonly string[],
  inTcMs: number,
  outTcMs: number,
  shoot: string,
  pathOf: (clip: Clip) => string | null,
): BundleItem[] {
  const items: BundleItem[] = [];
  for (const track of tracks.filter((t) => rolls.includes(t.cameraRoll))) {
    for (const { clip, start, end } of clipsInRange(track, inTcMs, outTcMs, false)) {
      const src = pathOf(clip);
      if (!src) continue;
      const folder = `${shoot}/${track.cameraRoll}`;
      const name = lastSegment(src);
      if (start >= inTcMs && end <= outTcMs) {
        items.push({ kind: 'copy', src, relName: `${folder}/${name}` });
        continue;
      }
      const fps = rateOf(clip.tc!.fps);
      const f = mediaFactor(fps);
      const from = Math.max(start, inTcMs);
      const to = Math.min(end, outTcMs);
      const outTimecode = msToTimecode(from, fps);
      const dot = name.lastIndexOf('.');
      const [base, extension] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ''];
      items.push({
        kind: 'slice',
        src,
        relName: `${folder}/${base}_${outTimecode.replace(/[:;]/g, '-')}${extension}`,
        sliceStartSec: (from - start) * f,
        sliceDurationSec: Math.max(0, (to - from) * f),
        outTimecode,
      });
    }
  }
  return items;
}

export const bundleProgressText = (done: number, total: number, bytes: number) => `${done}/${total} files · ${formatBytes(bytes)}`;
export const bundleDoneText = (files: number, bytes: number) => `${countText(files, 'file')} · ${formatBytes(bytes)}`;

// ---- the panel's texts ----------------------------------------------------------------------------

/** 1×1, 1×2, 2×2, 2×3, 3×3, then "{n}-up". */
export function layoutName(panes: number): string {
  if (panes <= 1) return '1×1';
  if (panes === 2) return '1×2';
  if (panes <= 4) return '2×2';
  if (panes <= 6) return '2×3';
  if (panes <= 9) return '3×3';
  return `${panes}-up`;
}

/** A timecode as the panel shows it: frames of the second counted down, hours within the day. */
export function panelTimecode(ms: number, fps: number | null): string {
  return transportTimecode(((ms % DAY_MS) + DAY_MS) % DAY_MS, rateOf(fps));
}

/** "{s.s}s" under a minute, else "{m}m {ss}s". */
export function spanText(ms: number): string {
  const seconds = Math.max(0, ms) / 1000;
  if (seconds < 60) return `${seconds.toFixed(1)}s`;
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}m ${two(whole % 60)}s`;
}

export function sceneOptionLabel(scene: { index: number; name?: string | null }): string {
  const name = (scene.name ?? '').trim();
  return `#${scene.index} ${name !== '' ? name : `Scene ${scene.index}`}`;
}

export function marksText(inTcMs: number | null, outTcMs: number | null, fps: number | null): string {
  if (inTcMs === null || outTcMs === null) return '—';
  return `${panelTimecode(inTcMs, fps)} → ${panelTimecode(outTcMs, fps)} · ${spanText(outTcMs - inTcMs)}`;
}

export function videoSummary(rolls: readonly string[]): string {
  return `${rolls.length}-pane ${layoutName(rolls.length)} · ${rolls.join(', ')}`;
}

export function audioSummary(channels: number, roll: string, overridden: boolean): string {
  if (channels <= 0) return 'silent';
  const kind = channels === 1 ? 'mono' : channels === 2 ? 'stereo' : `${channels}-ch`;
  return `${kind} · ${roll} · T1 ch 1+2${overridden ? ' · overridden' : ''}`;
}

export function tcSourceSummary(source: TcSource, rolls: readonly string[]): string {
  const chosen = effectiveTcSource(source, rolls.length);
  return chosen === 'master' ? 'Master shoot TC' : `Pane ${chosen.paneIndex + 1} (${rolls[chosen.paneIndex]})`;
}

export function tcSourceOptionLabel(paneIndex: number, roll: string): string {
  return `Source TC — pane ${paneIndex + 1} (${roll})`;
}

export function burnInSummary(cameraNames: boolean, watermarkText: string | null, lut: boolean): string {
  const parts = ['SMPTE TC'];
  if (cameraNames) parts.push('Camera names');
  if (watermarkText) parts.push(`Watermark "${watermarkText}"`);
  if (lut) parts.push('LUT');
  return parts.join(' · ');
}

export function frameRateSummary(fps: number | null, pane1Fps: number | null): string {
  if (fps !== null) return `${fps} fps`;
  return pane1Fps !== null && pane1Fps > 0 ? `${pane1Fps.toFixed(3)} fps (source)` : '—';
}

export function frameRateOptionLabel(fps: number | null, pane1Fps: number | null): string {
  if (fps !== null) return String(fps);
  return pane1Fps !== null && pane1Fps > 0 ? `Same as source (${pane1Fps.toFixed(3)} from pane 1)` : 'Same as source';
}

export function durationSummary(range: ExportRange | null): string {
  if (!range) return '—';
  const tenths = Math.floor(Math.max(0, range.outTcMs - range.inTcMs) / 100);
  const seconds = Math.floor(tenths / 10);
  return `${Math.floor(seconds / 60)}m ${two(seconds % 60)}.${tenths % 10}s (${range.kind})`;
}

export const NO_HARDWARE_ENCODER = 'No hardware encoder detected on this host';

export function encoderLine(choice: VideoEncoderChoice, hardwareEncoder: string | null): string {
  if (choice === 'auto') return `Auto · ${hardwareEncoder ?? 'libx264'}`;
  if (choice === 'hardware') return hardwareEncoder ?? NO_HARDWARE_ENCODER;
  return 'libx264 (slowest, highest quality bar)';
}

export const AUDIO_FOLLOWS = 'Follows the playback selection (rail speaker icon). Change here to override just for this export.';

export function audioOverrideText(exportRoll: string, playbackRoll: string): string {
  return `Overridden — exporting ${exportRoll}'s audio (playback is on ${playbackRoll}).`;
}

// ---- the mock-up's cells --------------------------------------------------------------------------

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** The cells of the composite: one, two side by side, 2×2, three by two, else 3×3. */
export function mockupCells(panes: number, width: number, height: number): Rect[] {
  const grid = (columns: number, rows: number) =>
    Array.from({ length: columns * rows }, (_, i) => ({
      x: (i % columns) * (width / columns),
      y: Math.floor(i / columns) * (height / rows),
      w: width / columns,
      h: height / rows,
    }));
  if (panes <= 0) return [];
  if (panes === 1) return grid(1, 1);
  if (panes === 2) return grid(2, 1);
  if (panes <= 4) return grid(2, 2);
  if (panes <= 6) return grid(3, 2);
  return grid(3, 3);
}

/** A picture of `w`×`h` fitted inside `cell` and centred. */
export function fitInside(w: number, h: number, cell: Rect): Rect {
  if (!(w > 0 && h > 0)) return { ...cell };
  const scale = Math.min(cell.w / w, cell.h / h);
  return { x: cell.x + (cell.w - w * scale) / 2, y: cell.y + (cell.h - h * scale) / 2, w: w * scale, h: h * scale };
}
