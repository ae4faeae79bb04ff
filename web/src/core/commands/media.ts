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
import type {
  ClipAudioWindowArgs,
  McLocalRenderRequest,
  MulticamRenderRequest,
  RenderEditRequest,
  RunAudioWindowArgs,
  SliceMp4Args,
  TranscodeLocalRequest,
} from '../map/media';

export type * from '../map/media';

export function availableVideoEncoders() {
  return invoke('available_video_encoders', {});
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

/** The new file's size. Fails with "ffmpeg spawn failed: {e}", "ffmpeg slice exited …", "stat output: {e}". */
export function sliceMp4ToDest(args: SliceMp4Args) {
  return invoke('slice_mp4_to_dest', args);
}

/** The path of a fragmented copy (or the file itself). Fails with "Fragmentation produced an empty file" and the like. */
export function fragmentMp4(src: string) {
  return invoke('fragment_mp4', { src });
}

export function ffprobeFile(path: string) {
  return invoke('ffprobe_file', { path });
}

/**
 * Fails with "ffprobe failed to spawn — is ffprobe on PATH? ({e})", a text beginning "ffprobe
 * exited with status ", or "Couldn't parse ffprobe JSON: {e}" and the raw output.
 */
export function probeAudioFile(url: string) {
  return invoke('probe_audio_file', { url });
}

/**
 * The path of a cached 48 kHz WAV. Fails with "Cannot stat {src}", "app data dir: {e}", "Failed
 * to run ffmpeg: {e}" or "mic-window extract failed (exit {status})".
 */
export function extractClipAudioWindow(args: ClipAudioWindowArgs) {
  return invoke('extract_clip_audio_window', args);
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
