// Media engine: encoders, transcodes, renders, file slicing and copying, probes, audio
// windows and AAF.

import { invoke, invokeWithEvents, withId, type EventHandler } from '../bridge';
import {
  EVENTS,
  type MulticamRenderLocalProgress,
  type MulticamRenderProgress,
  type RenderProgress,
  type VariantTranscodeProgress,
} from './events';
import type { Command, NoArgs } from './map';

export interface MediaCommands {
  available_video_encoders: Command<NoArgs, EncoderInfo[]>;
  /** `request`: the JSON text of a `TranscodeLocalRequest`. */
  transcode_local_file: Command<{ request: string }, TranscodeLocalResult>;
  /** `request`: the JSON text of a `RenderEditRequest`; answers the output path. */
  render_edit: Command<{ request: string }, string>;
  /** `request`: the JSON text of a `MulticamRenderRequest`; answers the output path. */
  multicam_render: Command<{ request: string }, string>;
  /** `request`: the JSON text of a `McLocalRenderRequest`. */
  multicam_render_local: Command<{ request: string }, unknown>;
  cancel_export: Command<{ jobId: string }, null>;
  read_rendered_file: Command<{ path: string }, number[]>;
  delete_rendered_file: Command<{ path: string }, null>;
  copy_file_to_dest: Command<{ src: string; destDir: string; relName: string }, number>;
  slice_mp4_to_dest: Command<SliceMp4Args, number>;
  fragment_mp4: Command<{ src: string }, string>;
  ffprobe_file: Command<{ path: string }, FfprobeResult>;
  probe_audio_file: Command<{ url: string }, AudioFileProbe>;
  extract_clip_audio_window: Command<ClipAudioWindowArgs, string>;
  extract_run_audio_window: Command<RunAudioWindowArgs, string>;
  /** `jsonData`: the JSON text of the document to export. */
  export_aaf: Command<{ jsonData: string; outputPath: string }, string>;
  read_aaf: Command<{ aafPath: string }, string>;
}

export interface EncoderInfo {
  name: string;
  kind: string;
}

export function availableVideoEncoders() {
  return invoke('available_video_encoders', {});
}

export interface TranscodeLocalRequest {
  id: string;
  inputPath: string;
  outputPath: string;
  videoEncoder: string;
  scaleHeight?: number;
  gop?: number;
  bitrateKbps?: number;
  qualityVt?: number;
  profile?: string;
  tag?: string;
  pixFmt?: string;
  forceRec709?: boolean;
  audioMode?: string;
  audioBitrateKbps?: number;
  extraArgs?: string[];
}

export interface TranscodeLocalResult {
  outputPath: string;
  sizeBytes: number;
  codecName: string;
  profile: string;
  level: number;
  codecTagString: string;
  pixFmt: string;
  width: number;
  height: number;
  allIntra: boolean;
  contentType: string;
}

/**
 * Fails with "bad transcode request: {e}", "encoder '{name}' is not available in this build
 * (VideoToolbox-only LGPL ffmpeg)", or the encoder's exit status with its error tail.
 */
export function transcodeLocalFile(
  request: TranscodeLocalRequest,
  onProgress?: EventHandler<VariantTranscodeProgress>,
) {
  return invokeWithEvents(
    'transcode_local_file',
    { request: JSON.stringify(request) },
    EVENTS.variantTranscodeProgress,
    onProgress,
    withId<VariantTranscodeProgress>('id', request.id),
  );
}

export interface RenderEditRequest {
  segments: { url: string; inSec: number; outSec: number }[];
  outputPath: string;
  videoBitrateKbps: number;
  audioBitrateKbps: number;
  timecode: string;
}

/**
 * Answers the output path once written. More than 200 segments fail with "This sequence has
 * {n} segments — too many to render as one MP4 (limit 200). Trim it down, or export AAF
 * instead.". The events carry no id: every render's events reach the handler.
 */
export function renderEdit(
  request: RenderEditRequest,
  onProgress?: EventHandler<RenderProgress>,
) {
  return invokeWithEvents(
    'render_edit',
    { request: JSON.stringify(request) },
    EVENTS.renderProgress,
    onProgress,
  );
}

export interface AudioChannelPick {
  track: number;
  ch: number;
}

export interface MulticamRenderRequest {
  panes: { label: string; segments: { url: string; sourceStartSec: number; durationSec: number }[] }[];
  outputPath: string;
  durationSec: number;
  audioPaneIndex: number;
  audioChannels: AudioChannelPick[];
  outputFps: number;
  burnTcStartSec: number;
  containerTcStartSec: number;
  cameraCorner: string;
  tcCorner: string;
  watermarkText: string | null;
  burnInCameraNames: boolean;
  burnInLutFilter: string | null;
  burnInLutName: string | null;
  videoBitrateKbps: number;
  audioBitrateKbps: number;
  videoEncoder: string;
}

/**
 * Answers the output path once written. Fails with "Failed to parse multicam render request:
 * {e}", "Multicam render duration must be > 0", "Failed to run ffmpeg: {e}", a text beginning
 * "ffmpeg exited with status ", or "ffmpeg produced an empty output file". No id in events.
 */
export function multicamRender(
  request: MulticamRenderRequest,
  onProgress?: EventHandler<MulticamRenderProgress>,
) {
  return invokeWithEvents(
    'multicam_render',
    { request: JSON.stringify(request) },
    EVENTS.multicamRenderProgress,
    onProgress,
  );
}

export interface McLocalRenderRequest {
  /** A segment with an empty `path` is a gap. */
  panes: { label: string; segments: { path: string; sourceStartSec: number; durationSec: number }[] }[];
  outputPath: string;
  outputFps: number;
  burnInCameraNames: boolean;
  burnTcStartSec: number;
  containerTcStartSec: number;
  cameraCorner: string;
  tcCorner: string;
  videoBitrateKbps: number;
  audioBitrateKbps: number;
  videoEncoder: string;
  audioMode: string;
  audioPaneIndex: number;
  jobId: string;
  externalAudioPath?: string | null;
}

/**
 * Cancellable under `jobId`; a cancelled render fails with "cancelled". Other failures: "Bad
 * request JSON: {e}", "Failed to create output directory {e}", "ffmpeg failed to spawn: {e}",
 * "ffmpeg wait failed: {e}", a text beginning "ffmpeg exited with status ". The events are
 * bare lines: "expected_output_us=<n>", progress lines, then "complete" or "cancelled".
 */
export function multicamRenderLocal(
  request: McLocalRenderRequest,
  onLine?: EventHandler<MulticamRenderLocalProgress>,
) {
  return invokeWithEvents(
    'multicam_render_local',
    { request: JSON.stringify(request) },
    EVENTS.multicamRenderLocalProgress,
    onLine,
  );
}

/** Always succeeds; an unknown id is ignored. */
export function cancelExport(jobId: string) {
  return invoke('cancel_export', { jobId });
}

/** The bytes as a JSON array of numbers. Fails with "Failed to read rendered file: {e}". */
export function readRenderedFile(path: string) {
  return invoke('read_rendered_file', { path });
}

/** Fails with "Failed to delete rendered file: {e}". */
export function deleteRenderedFile(path: string) {
  return invoke('delete_rendered_file', { path });
}

/** The number of bytes copied. Fails with texts beginning "create_dir_all " or "copy ". */
export function copyFileToDest(src: string, destDir: string, relName: string) {
  return invoke('copy_file_to_dest', { src, destDir, relName });
}

export interface SliceMp4Args {
  src: string;
  destDir: string;
  relName: string;
  sliceStartSec: number;
  sliceDurationSec: number;
  outTimecode?: string | null;
}

/** The new file's size. Fails with "ffmpeg spawn failed: {e}", "ffmpeg slice exited …", "stat output: {e}". */
export function sliceMp4ToDest(args: SliceMp4Args) {
  return invoke('slice_mp4_to_dest', args);
}

/** The path of a fragmented copy (or the file itself). Fails with "Fragmentation produced an empty file" and the like. */
export function fragmentMp4(src: string) {
  return invoke('fragment_mp4', { src });
}

export interface FfprobeStream {
  index?: number;
  codec_type?: string;
  codec_name?: string;
  r_frame_rate?: string;
  tags?: Record<string, string> & { timecode?: string };
  [key: string]: unknown;
}

export interface FfprobeResult {
  streams?: FfprobeStream[];
  format?: {
    duration?: string;
    tags?: Record<string, string> & { timecode?: string };
    [key: string]: unknown;
  };
  all_intra_sampled?: boolean;
  sampled_packet_count?: number;
  fragmented?: boolean;
}

export function ffprobeFile(path: string) {
  return invoke('ffprobe_file', { path });
}

export interface AudioFileProbe {
  tracks: { trackIndex: number; channels: number }[];
  durationMs: number;
  sampleRate: number;
  startTcMs: number | null;
  tcString: string | null;
  fps: number | null;
}

/**
 * Fails with "ffprobe failed to spawn — is ffprobe on PATH? ({e})", a text beginning "ffprobe
 * exited with status ", or "Couldn't parse ffprobe JSON: {e}" and the raw output.
 */
export function probeAudioFile(url: string) {
  return invoke('probe_audio_file', { url });
}

export interface ClipAudioWindowArgs {
  src: string;
  audioStream: number;
  audioStreamR: number | null;
  windowStartMs: number;
  windowDurMs: number;
}

/**
 * The path of a cached 48 kHz WAV. Fails with "Cannot stat {src}", "app data dir: {e}", "Failed
 * to run ffmpeg: {e}" or "mic-window extract failed (exit {status})".
 */
export function extractClipAudioWindow(args: ClipAudioWindowArgs) {
  return invoke('extract_clip_audio_window', args);
}

export interface RunAudioWindowArgs {
  srcs: string[];
  startTcMs: number[];
  durMs: number[];
  windowStartMs: number;
  windowDurMs: number;
  runAnchorMs?: number | null;
  sourceStartMs?: number[] | null;
  sourceDurationMs?: number[] | null;
  audioChannels?: AudioChannelPick[] | null;
}

/**
 * The path of a cached stereo WAV. Fails with "extract_run_audio_window: empty src list",
 * "extract_run_audio_window: window_dur_ms must be > 0", "failed to resolve app data dir", or a
 * text beginning "ffmpeg exited with status ".
 */
export function extractRunAudioWindow(args: RunAudioWindowArgs) {
  return invoke('extract_run_audio_window', args);
}

/**
 * The export script's standard output. Fails with "Script not found at: {path}", "Failed to
 * write temp JSON: {e}", "Failed to run python3: {e}", or the script's output on failure.
 */
export function exportAaf(document: unknown, outputPath: string) {
  return invoke('export_aaf', { jsonData: JSON.stringify(document), outputPath });
}

/**
 * The reader's JSON text (a timeline, or {error, hint}). Fails with "AAF not found: {path}",
 * "Script not found at: {path}", "Failed to run python3: {e}", or the script's own output.
 */
export function readAaf(aafPath: string) {
  return invoke('read_aaf', { aafPath });
}
