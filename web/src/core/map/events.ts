// The payload each of the core's events carries, by name; their names and listeners are
// `commands/events.ts`.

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
