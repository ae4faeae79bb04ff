// Typed wrappers for the core's commands and events. Every wrapper rejects with the
// core's failure text unchanged (the texts each command can give are listed beside it).
// Commands that take a composite record as JSON text take the record here and send its
// JSON text. Commands that report progress take an optional handler, which receives only
// the events of this call (by the id the caller chose, where the event carries one).

import { invoke, invokeWithEvents, listen, withId, type EventHandler } from './bridge';

// ---------------------------------------------------------------------------------------
// Event names and payloads

export const EVENTS = {
  askVelkora: 'ask-velkora-event',
  variantTranscodeProgress: 'variant-transcode-progress',
  renderProgress: 'render-progress',
  multicamRenderProgress: 'multicam-render-progress',
  multicamRenderLocalProgress: 'multicam-render-local-progress',
  saveDownloadProgress: 'save-download-progress',
  velkoraUploadProgress: 'velkora-upload-progress',
  variantUploadProgress: 'variant-upload-progress',
  flowCaptureUploadProgress: 'flow-capture-upload-progress',
} as const;

/** `variant-transcode-progress`: "expected_output_us=<n>", then "key=value" lines, last "complete". */
export interface VariantTranscodeProgress {
  id: string;
  line: string;
}

export type RenderProgress =
  | { step: 'starting'; segments: number }
  | { step: 'encoding'; message: string }
  | { step: 'complete'; bytes: number };

export type MulticamRenderProgress =
  | {
      step: 'starting';
      durationSec: number;
      expectedOutputSec: number;
      outputPath: string;
      panes: number;
    }
  | { step: 'encoding'; message: string }
  | { step: 'complete'; bytes: number };

/** `multicam-render-local-progress` carries a bare text line. */
export type MulticamRenderLocalProgress = string;

export interface SaveDownloadProgress {
  path: string;
  downloaded: number;
  total: number;
  step: 'starting' | 'downloading' | 'complete';
}

export interface VelkoraUploadProgress {
  progressId: string;
  loaded: number;
  total: number;
}

export interface VariantUploadProgress {
  id: string;
  partNumber: number;
  totalParts: number;
  pct: number;
}

export type FlowCaptureUploadProgress =
  | { step: 'authenticating' | 'initialising' | 'finalising' | 'processing' }
  | {
      step: 'uploading';
      partNumber: number;
      totalParts: number;
      bytesUploaded?: number;
      totalBytes?: number;
    }
  | { step: 'complete'; assetId: string };

export interface AskUsage {
  provider: string;
  model: string;
  input: number;
  output: number;
  cache_read: number;
  total: number;
  gbp: number;
  session_total: number;
  session_gbp: number;
}

export type AskVelkoraEvent =
  | { kind: 'status'; text: string }
  | { kind: 'ready'; gateway: string; version: string; tools: unknown }
  | { kind: 'assistant'; text: string }
  | { kind: 'tool_call'; name: string; input: unknown }
  | { kind: 'tool_result'; name: string; is_error: boolean; text: string }
  | ({ kind: 'usage' } & AskUsage)
  | { kind: 'final'; text: string }
  | {
      kind: 'host_call';
      call_id: string;
      tool: 'get_audio_layout' | 'apply_audio_labels' | 'create_word_playlist';
      args: unknown;
    };

/** Payload type of each core event. */
export interface CoreEvents {
  'ask-velkora-event': AskVelkoraEvent;
  'variant-transcode-progress': VariantTranscodeProgress;
  'render-progress': RenderProgress;
  'multicam-render-progress': MulticamRenderProgress;
  'multicam-render-local-progress': MulticamRenderLocalProgress;
  'save-download-progress': SaveDownloadProgress;
  'velkora-upload-progress': VelkoraUploadProgress;
  'variant-upload-progress': VariantUploadProgress;
  'flow-capture-upload-progress': FlowCaptureUploadProgress;
}

/** A typed `listen` for the core's events; the answer removes the subscription. */
export function onCoreEvent<K extends keyof CoreEvents>(
  name: K,
  handler: EventHandler<CoreEvents[K]>,
): () => void {
  return listen(name, handler);
}

// ---------------------------------------------------------------------------------------
// Application shell

/** Fails with "no main window"; on this platform `true` fails with the core's own text. */
export function setContentProtection(enabled: boolean): Promise<null> {
  return invoke('set_content_protection', { enabled });
}

/** Fails with "no main window" when true is asked without a main window. */
export function setBlackoutShield(enabled: boolean): Promise<null> {
  return invoke('set_blackout_shield', { enabled });
}

export function openDevtools(): Promise<null> {
  return invoke('open_devtools', {});
}

/**
 * The trace file's path. Fails with "Couldn't resolve app data dir: {e}", "Couldn't create
 * traces dir: {e}", "Couldn't open trace file: {e}", "Couldn't write trace header: {e}" or
 * "Trace mutex poisoned: {e}".
 */
export function traceStart(): Promise<string> {
  return invoke('trace_start', {});
}

export function traceStop(): Promise<null> {
  return invoke('trace_stop', {});
}

export interface TraceRecord {
  source: string;
  category: string;
  name: string;
  props: Record<string, unknown>;
}

export function traceEvent(record: TraceRecord): Promise<null> {
  return invoke('trace_event', { payload: JSON.stringify(record) });
}

// ---------------------------------------------------------------------------------------
// Media engine

export interface EncoderInfo {
  name: string;
  kind: string;
}

export function availableVideoEncoders(): Promise<EncoderInfo[]> {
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
): Promise<TranscodeLocalResult> {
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
): Promise<string> {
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
): Promise<string> {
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
): Promise<unknown> {
  return invokeWithEvents(
    'multicam_render_local',
    { request: JSON.stringify(request) },
    EVENTS.multicamRenderLocalProgress,
    onLine,
  );
}

/** Always succeeds; an unknown id is ignored. */
export function cancelExport(jobId: string): Promise<null> {
  return invoke('cancel_export', { jobId });
}

/** The bytes as a JSON array of numbers. Fails with "Failed to read rendered file: {e}". */
export function readRenderedFile(path: string): Promise<number[]> {
  return invoke('read_rendered_file', { path });
}

/** Fails with "Failed to delete rendered file: {e}". */
export function deleteRenderedFile(path: string): Promise<null> {
  return invoke('delete_rendered_file', { path });
}

/** The number of bytes copied. Fails with texts beginning "create_dir_all " or "copy ". */
export function copyFileToDest(src: string, destDir: string, relName: string): Promise<number> {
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
export function sliceMp4ToDest(args: SliceMp4Args): Promise<number> {
  return invoke('slice_mp4_to_dest', { ...args });
}

/** The path of a fragmented copy (or the file itself). Fails with "Fragmentation produced an empty file" and the like. */
export function fragmentMp4(src: string): Promise<string> {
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

export function ffprobeFile(path: string): Promise<FfprobeResult> {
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
export function probeAudioFile(url: string): Promise<AudioFileProbe> {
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
export function extractClipAudioWindow(args: ClipAudioWindowArgs): Promise<string> {
  return invoke('extract_clip_audio_window', { ...args });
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
export function extractRunAudioWindow(args: RunAudioWindowArgs): Promise<string> {
  return invoke('extract_run_audio_window', { ...args });
}

/**
 * The export script's standard output. Fails with "Script not found at: {path}", "Failed to
 * write temp JSON: {e}", "Failed to run python3: {e}", or the script's output on failure.
 */
export function exportAaf(document: unknown, outputPath: string): Promise<string> {
  return invoke('export_aaf', { jsonData: JSON.stringify(document), outputPath });
}

/**
 * The reader's JSON text (a timeline, or {error, hint}). Fails with "AAF not found: {path}",
 * "Script not found at: {path}", "Failed to run python3: {e}", or the script's own output.
 */
export function readAaf(aafPath: string): Promise<string> {
  return invoke('read_aaf', { aafPath });
}

// ---------------------------------------------------------------------------------------
// Transfers, sign-in and secure store

/** Fails with "poisoned lock: another task failed inside". */
export function setCurrentUid(uid: string | null): Promise<null> {
  return invoke('set_current_uid', { uid });
}

/**
 * The token endpoint's JSON answer. Fails with "bad token request: {e}", "token request failed:
 * {e}", a text beginning "token endpoint returned ", or "parse token json: {e}".
 */
export function auth0TokenExchange(request: {
  url: string;
  form: Record<string, string>;
}): Promise<Record<string, unknown>> {
  return invoke('auth0_token_exchange', { request: JSON.stringify(request) });
}

/**
 * The profile JSON. Fails with "bad userinfo request: {e}", "userinfo request failed: {e}", a
 * text beginning "userinfo endpoint returned ", or "parse userinfo json: {e}".
 */
export function auth0Userinfo(request: {
  url: string;
  accessToken: string;
}): Promise<Record<string, unknown>> {
  return invoke('auth0_userinfo', { request: JSON.stringify(request) });
}

/** Fails with "GET request failed: {e}" or "GET HTTP {status}: {body}". */
export function httpGetString(url: string): Promise<string> {
  return invoke('http_get_string', { url });
}

/** Fails with "PUT request failed: {e}" or "PUT HTTP {status}: {body}". */
export function httpPutString(url: string, body: string, contentType?: string): Promise<null> {
  return invoke('http_put_string', contentType === undefined ? { url, body } : { url, body, contentType });
}

/**
 * Raw bytes: a 64-bit little-endian length n, n bytes of the Content-Range header, then the
 * body. Fails with texts beginning "Invalid range: ", "GET ", "Range fetch failed: " or "read body: ".
 */
export function rangeFetchRemote(url: string, start: number, endInclusive: number): Promise<Uint8Array> {
  return invoke('range_fetch_remote', { url, start, endInclusive });
}

export interface HeadFetchResult {
  status: string | number;
  headMs: number;
  [header: string]: string | number | undefined;
}

export function headFetchRemote(url: string): Promise<HeadFetchResult> {
  return invoke('head_fetch_remote', { url });
}

/**
 * Null once the file is complete. Fails with "Failed to create parent dir: {e}", "Download
 * request failed: {e}", a text beginning "Download HTTP ", "Failed to create output file: {e}",
 * "Write error: {e}", "Stream error: {e}" or "Flush error: {e}". Events are picked by `path`.
 */
export function saveDownloadFile(
  url: string,
  outputPath: string,
  onProgress?: EventHandler<SaveDownloadProgress>,
): Promise<null> {
  return invokeWithEvents(
    'save_download_file',
    { url, outputPath },
    EVENTS.saveDownloadProgress,
    onProgress,
    withId<SaveDownloadProgress>('path', outputPath),
  );
}

export interface VelkoraUploadArgs {
  srcPath: string;
  uploadUrl: string;
  contentType?: string;
  progressId: string;
}

/**
 * Cancellable under `progressId` ("cancelled"). Other failures begin "stat ", "open ", "HTTP
 * client init: ", "PUT " or "PUT returned ".
 */
export function velkoraUploadFile(
  args: VelkoraUploadArgs,
  onProgress?: EventHandler<VelkoraUploadProgress>,
): Promise<null> {
  return invokeWithEvents(
    'velkora_upload_file',
    { ...args },
    EVENTS.velkoraUploadProgress,
    onProgress,
    withId<VelkoraUploadProgress>('progressId', args.progressId),
  );
}

export interface S3PutPartsRequest {
  srcPath: string;
  partSize: number;
  parts: { partNumber: number; url: string }[];
  progressId: string;
}

/**
 * One {partNumber, etag} per part. Fails with "bad s3_put_parts request: {e}", "part_size must
 * be > 0", or a text beginning "open ", "seek part ", "read part " or "PUT part ".
 */
export function s3PutParts(
  request: S3PutPartsRequest,
  onProgress?: EventHandler<VariantUploadProgress>,
): Promise<{ partNumber: number; etag: string }[]> {
  return invokeWithEvents(
    's3_put_parts',
    { request: JSON.stringify(request) },
    EVENTS.variantUploadProgress,
    onProgress,
    withId<VariantUploadProgress>('id', request.progressId),
  );
}

/**
 * The Flow Capture session token. Fails with "Failed to parse Flow Capture auth request: {e}",
 * "Flow Capture auth request failed: {e}", "Failed to read Flow Capture auth body: {e}", "Flow
 * Capture auth body didn't parse: {e}. Raw: {body}", or texts beginning "Flow Capture auth
 * returned " or "Flow Capture auth rejected: ".
 */
export function flowCaptureAuthenticate(request: {
  baseUrl: string;
  apiId: string;
  apiKey: string;
}): Promise<string> {
  return invoke('flow_capture_authenticate', { request: JSON.stringify(request) });
}

export interface FlowCaptureUploadRequest {
  baseUrl: string;
  apiId: string;
  apiKey: string;
  filePath: string;
  assetName: string;
  projectId: string;
  jobId: string;
}

/**
 * Cancellable under `jobId` (the failure then contains "cancelled"). The events carry no job
 * id: every upload's events reach the handler.
 */
export function flowCaptureUploadFile(
  request: FlowCaptureUploadRequest,
  onProgress?: EventHandler<FlowCaptureUploadProgress>,
): Promise<unknown> {
  return invokeWithEvents(
    'flow_capture_upload_file',
    { request: JSON.stringify(request) },
    EVENTS.flowCaptureUploadProgress,
    onProgress,
  );
}

// ---------------------------------------------------------------------------------------
// Local workspace and transcript index

/** Fails with "Not a folder: {path}". */
export function listMediaFiles(folder: string): Promise<{ name: string; path: string }[]> {
  return invoke('list_media_files', { folder });
}

/** Fails with a text beginning "read_dir ". */
export function listCameraFolders(parent: string): Promise<{ name: string; files: string[] }[]> {
  return invoke('list_camera_folders', { parent });
}

export interface LocalRushScan {
  folderPath: string;
  cameras: {
    name: string;
    diskLabel: string | null;
    files: { path: string; name: string; size: number }[];
  }[];
}

/** Fails with the first rushes-layout message met, such as "Not a folder: {path}". */
export function scanLocalRushesFolder(folderPath: string): Promise<LocalRushScan> {
  return invoke('scan_local_rushes_folder', { folderPath });
}

export interface RushStructureSummary {
  date: string;
  cameras: { name: string; diskLabel: string | null; fileCount: number }[];
}

/** The same check and messages as `scanLocalRushesFolder`. */
export function validateRushesStructure(folderPath: string): Promise<RushStructureSummary> {
  return invoke('validate_rushes_structure', { folderPath });
}

export interface RelinkSidecar {
  sourceMobId: string;
  originalPath?: string;
  fps: number;
  fpsDen: number;
  tcStart: string;
  tcDropFrame: boolean;
  shootDate: string;
  camera: string;
}

export interface RelinkScanResult {
  entries: { proxyPath: string; sidecar: RelinkSidecar; udtaFallback: boolean }[];
  missingSidecar: string[];
  badSidecar: { proxyPath: string; reason: string }[];
}

/** Fails with "Not a folder: {folder}" or "Walk failed: {e}". */
export function scanRelinkIndex(folder: string): Promise<RelinkScanResult> {
  return invoke('scan_relink_index', { folder });
}

/**
 * The text of session.json, or null when it cannot be examined. Fails with "Couldn't resolve
 * app data dir: {e}", "Couldn't read session.json: {e}" or "session.json wasn't valid UTF-8: {e}".
 */
export function sessionReadAll(): Promise<string | null> {
  return invoke('session_read_all', {});
}

/**
 * Fails with "Couldn't resolve app data dir: {e}", "Couldn't create app data dir: {e}",
 * "Couldn't write session.json.tmp: {e}" or "Couldn't rename session.json.tmp: {e}".
 */
export function sessionWriteAll(contents: string): Promise<null> {
  return invoke('session_write_all', { contents });
}

export interface CachePurgeResult {
  files_removed: number;
  bytes_freed: number;
}

export function purgeCacheForFiles(paths: string[]): Promise<CachePurgeResult> {
  return invoke('purge_cache_for_files', { paths });
}

export function purgeCacheOlderThan(days: number): Promise<CachePurgeResult> {
  return invoke('purge_cache_older_than', { days });
}

/** Fails with "read {path}: {e}". */
export function readTextFile(path: string): Promise<string> {
  return invoke('read_text_file', { path });
}

/** Fails with "Failed to create parent dir: {e}" or "Failed to write {path}: {e}". */
export function saveTextFile(path: string, contents: string): Promise<null> {
  return invoke('save_text_file', { path, contents });
}

/** `src` is a local path or an asset URL. Fails with "stat {path}: {e}". */
export function localFileSize(src: string): Promise<number> {
  return invoke('local_file_size', { src });
}

/**
 * Raw bytes from `start`, at most `length`. Fails with "not a local asset url: {src}",
 * "urldecode failed for {src}: {e}", "open {path}: {e}", "seek to {start} in {path}: {e}" or
 * "read {length} bytes from {path}: {e}".
 */
export function readLocalRange(src: string, start: number, length: number): Promise<Uint8Array> {
  return invoke('read_local_range', { src, start, length });
}

/** Fails with "Empty path" or the failure to start the file manager. */
export function revealInFinder(path: string): Promise<null> {
  return invoke('reveal_in_finder', { path });
}

export interface UtteranceIn {
  text: string;
  start_ms: number;
  end_ms: number;
  speaker?: string | null;
}

export interface TranscriptIndexUpsertArgs {
  transcriptId: string;
  assetId: string;
  assetName: string | null;
  cover: string | null;
  utterances: UtteranceIn[];
}

/** The number of utterances given. */
export function transcriptIndexUpsert(args: TranscriptIndexUpsertArgs): Promise<number> {
  return invoke('transcript_index_upsert', { ...args });
}

export function transcriptIndexedIds(): Promise<string[]> {
  return invoke('transcript_indexed_ids', {});
}

export interface TranscriptHit {
  asset_id: string;
  asset_name: string | null;
  cover: string | null;
  transcript_id: string;
  start_ms: number;
  end_ms: number;
  speaker: string | null;
  snippet: string;
}

/** Best first; `limit` defaults to 500 in the core and is capped at 2000. */
export function transcriptSearch(query: string, limit?: number): Promise<TranscriptHit[]> {
  return invoke('transcript_search', limit === undefined ? { query } : { query, limit });
}

export function transcriptSearchClear(): Promise<null> {
  return invoke('transcript_search_clear', {});
}

// ---------------------------------------------------------------------------------------
// Assistant

export type AskProvider = 'anthropic' | 'gemini' | 'grok';

export function askVelkoraHasApiKey(provider: AskProvider): Promise<boolean> {
  return invoke('ask_velkora_has_api_key', { provider });
}

export function askVelkoraClearApiKey(provider: AskProvider): Promise<null> {
  return invoke('ask_velkora_clear_api_key', { provider });
}

/** Null when the provider accepts the key; else the provider's failure text. */
export function askVelkoraTestApiKey(
  provider: AskProvider,
  model: string | null,
  apiKey: string,
): Promise<null> {
  return invoke('ask_velkora_test_api_key', { provider, model, apiKey });
}

export interface AskStartInfo {
  gateway: string;
  version: string;
  tools: unknown;
  skill_prompt_chars: number;
}

/**
 * Fails with "No QRV token — sign in to QRV 2.0 first.", "No {provider} API key — enter one
 * (saved to your Keychain) or set {variable}.", or the gateway's start failures.
 */
export function askVelkoraStart(args: {
  token: string;
  provider: AskProvider;
  model: string;
  apiKey: string | null;
}): Promise<AskStartInfo> {
  return invoke('ask_velkora_start', { ...args });
}

export interface AskTranscriptEntry {
  role: 'user' | 'assistant' | 'tool';
  title?: string;
  text: string;
}

export type AskState =
  | { started: false; transcript: [] }
  | { started: true; transcript: AskTranscriptEntry[]; provider: AskProvider; model: string };

export function askVelkoraState(): Promise<AskState> {
  return invoke('ask_velkora_state', {});
}

/**
 * The last assistant text. Fails with "No Ask Velkora session — start one first.", the
 * provider's error text, or "Stopped after 16 tool rounds without a final answer.".
 */
export function askVelkoraSend(message: string): Promise<string> {
  return invoke('ask_velkora_send', { message });
}

export function askVelkoraClearHistory(): Promise<null> {
  return invoke('ask_velkora_clear_history', {});
}

export function askVelkoraReset(): Promise<null> {
  return invoke('ask_velkora_reset', {});
}

/** Fails with "no pending host call {callId}". */
export function askVelkoraHostResult(callId: string, result: unknown): Promise<null> {
  return invoke('ask_velkora_host_result', { callId, result });
}
