// The commands' arguments and answers of the media engine, by name; their wrappers are
// `commands/media.ts`.

import type { Command, NoArgs } from './command';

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

export interface RenderEditRequest {
  segments: { url: string; inSec: number; outSec: number }[];
  outputPath: string;
  videoBitrateKbps: number;
  audioBitrateKbps: number;
  timecode: string;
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
  /** Null: 25. */
  outputFps: number | null;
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

export interface McLocalRenderRequest {
  /** A segment with an empty `path` is a gap. */
  panes: { label: string; segments: { path: string; sourceStartSec: number; durationSec: number }[] }[];
  outputPath: string;
  /** Null: 25. */
  outputFps: number | null;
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

export interface SliceMp4Args {
  src: string;
  destDir: string;
  relName: string;
  sliceStartSec: number;
  sliceDurationSec: number;
  outTimecode?: string | null;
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

export interface AudioFileProbe {
  tracks: { trackIndex: number; channels: number }[];
  durationMs: number;
  sampleRate: number;
  startTcMs: number | null;
  tcString: string | null;
  fps: number | null;
}

export interface ClipAudioWindowArgs {
  src: string;
  audioStream: number;
  audioStreamR: number | null;
  windowStartMs: number;
  windowDurMs: number;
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
