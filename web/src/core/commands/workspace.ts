// The local workspace and the transcript index: media folders, rushes layouts, relink
// sidecars, the session file, the cache, local files and transcript search.

import { invoke } from '../bridge';
import type { TranscriptIndexUpsertArgs } from '../map/workspace';

export type * from '../map/workspace';

/** Fails with "Not a folder: {path}". */
export function listMediaFiles(folder: string) {
  return invoke('list_media_files', { folder });
}

/** Fails with a text beginning "read_dir ". */
export function listCameraFolders(parent: string) {
  return invoke('list_camera_folders', { parent });
}

/** Fails with the first rushes-layout message met, such as "Not a folder: {path}". */
export function scanLocalRushesFolder(folderPath: string) {
  return invoke('scan_local_rushes_folder', { folderPath });
}

/** The same check and messages as `scanLocalRushesFolder`. */
export function validateRushesStructure(folderPath: string) {
  return invoke('validate_rushes_structure', { folderPath });
}

/** Fails with "Not a folder: {folder}" or "Walk failed: {e}". */
export function scanRelinkIndex(folder: string) {
  return invoke('scan_relink_index', { folder });
}

/**
 * The text of session.json, or null when it cannot be examined. Fails with "Couldn't resolve
 * app data dir: {e}", "Couldn't read session.json: {e}" or "session.json wasn't valid UTF-8: {e}".
 */
export function sessionReadAll() {
  return invoke('session_read_all', {});
}

/**
 * Fails with "Couldn't resolve app data dir: {e}", "Couldn't create app data dir: {e}",
 * "Couldn't write session.json.tmp: {e}" or "Couldn't rename session.json.tmp: {e}".
 */
export function sessionWriteAll(contents: string) {
  return invoke('session_write_all', { contents });
}

export function purgeCacheForFiles(paths: string[]) {
  return invoke('purge_cache_for_files', { paths });
}

export function purgeCacheOlderThan(days: number) {
  return invoke('purge_cache_older_than', { days });
}

/** Fails with "read {path}: {e}". */
export function readTextFile(path: string) {
  return invoke('read_text_file', { path });
}

/** Fails with "Failed to create parent dir: {e}" or "Failed to write {path}: {e}". */
export function saveTextFile(path: string, contents: string) {
  return invoke('save_text_file', { path, contents });
}

/** `src` is a local path or an asset URL. Fails with "stat {path}: {e}". */
export function localFileSize(src: string) {
  return invoke('local_file_size', { src });
}

/**
 * Raw bytes from `start`, at most `length` (64 MiB at the most per call; read larger spans in
 * windows). Fails with "not a local asset url: {src}",
 * "urldecode failed for {src}: {e}", "open {path}: {e}", "seek to {start} in {path}: {e}" or
 * "read {length} bytes from {path}: {e}".
 */
export function readLocalRange(src: string, start: number, length: number) {
  return invoke('read_local_range', { src, start, length });
}

/** Fails with "Empty path" or the failure to start the file manager. */
export function revealInFinder(path: string) {
  return invoke('reveal_in_finder', { path });
}

/** The number of utterances given. */
export function transcriptIndexUpsert(args: TranscriptIndexUpsertArgs) {
  return invoke('transcript_index_upsert', args);
}

export function transcriptIndexedIds() {
  return invoke('transcript_indexed_ids', {});
}

/** Best first; `limit` defaults to 500 in the core and is capped at 2000. */
export function transcriptSearch(query: string, limit?: number) {
  return invoke('transcript_search', limit === undefined ? { query } : { query, limit });
}

export function transcriptSearchClear() {
  return invoke('transcript_search_clear', {});
}
