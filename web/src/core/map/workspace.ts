// The commands' arguments and answers of the workspace, by name; their wrappers are
// `commands/workspace.ts`.

import type { Command, NoArgs } from './command';

export interface WorkspaceCommands {
  list_media_files: Command<{ folder: string }, { name: string; path: string }[]>;
  list_camera_folders: Command<{ parent: string }, { name: string; files: string[] }[]>;
  scan_local_rushes_folder: Command<{ folderPath: string }, LocalRushScan>;
  validate_rushes_structure: Command<{ folderPath: string }, RushStructureSummary>;
  scan_relink_index: Command<{ folder: string }, RelinkScanResult>;
  session_read_all: Command<NoArgs, string | null>;
  session_write_all: Command<{ contents: string }, null>;
  purge_cache_for_files: Command<{ paths: string[] }, CachePurgeResult>;
  purge_cache_older_than: Command<{ days: number }, CachePurgeResult>;
  read_text_file: Command<{ path: string }, string>;
  save_text_file: Command<{ path: string; contents: string }, null>;
  local_file_size: Command<{ src: string }, number>;
  read_local_range: Command<{ src: string; start: number; length: number }, Uint8Array>;
  reveal_in_finder: Command<{ path: string }, null>;
  transcript_index_upsert: Command<TranscriptIndexUpsertArgs, number>;
  transcript_indexed_ids: Command<NoArgs, string[]>;
  transcript_search: Command<{ query: string; limit?: number }, TranscriptHit[]>;
  transcript_search_clear: Command<NoArgs, null>;
}

export interface LocalRushScan {
  folderPath: string;
  cameras: {
    name: string;
    diskLabel: string | null;
    files: { path: string; name: string; size: number }[];
  }[];
}

export interface RushStructureSummary {
  date: string;
  cameras: { name: string; diskLabel: string | null; fileCount: number }[];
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

export interface CachePurgeResult {
  files_removed: number;
  bytes_freed: number;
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
