// The names of the playback trace records that more than one module reads: the players write
// them, and the diagnostics recorder sorts and rate-limits by them. Kept in one place so that a
// renamed record cannot leave a reader listening for the old name.

/** Every record of the Media Source audio player begins with this. */
export const REMOTE_AUDIO_MSE_PREFIX = 'remote_audio_mse_';

/** The records of the Media Source audio player and of its mount by the player's audio. */
export const REMOTE_AUDIO_MSE = {
  initFed: 'remote_audio_mse_init_fed',
  feedInitThrew: 'remote_audio_mse_feed_init_threw',
  initFailed: 'remote_audio_mse_init_failed',
  fragmentFed: 'remote_audio_mse_fragment_fed',
  fragmentFeedFailed: 'remote_audio_mse_fragment_feed_failed',
  parserError: 'remote_audio_mse_parser_error',
  noAudioTrack: 'remote_audio_mse_no_audio_track',
  audioTrack: 'remote_audio_mse_audio_track',
  mimeUnsupported: 'remote_audio_mse_mime_unsupported',
  sbError: 'remote_audio_mse_sb_error',
  sourceBufferOpen: 'remote_audio_mse_source_buffer_open',
  openSbFailed: 'remote_audio_mse_open_sb_failed',
  audioInitBuilt: 'remote_audio_mse_audio_init_built',
  audioInitMissing: 'remote_audio_mse_audio_init_missing',
  startFailed: 'remote_audio_mse_start_failed',
  segmentEmitted: 'remote_audio_mse_segment_emitted',
  fragmentAppended: 'remote_audio_mse_fragment_appended',
  evicted: 'remote_audio_mse_evicted',
  evictFailed: 'remote_audio_mse_evict_failed',
  quotaEvict: 'remote_audio_mse_quota_evict',
  appendFailed: 'remote_audio_mse_append_failed',
  seqPumpStart: 'remote_audio_mse_seq_pump_start',
  seqPumpProgress: 'remote_audio_mse_seq_pump_progress',
  seqPumpFailed: 'remote_audio_mse_seq_pump_failed',
  seqPumpDone: 'remote_audio_mse_seq_pump_done',
  mountStart: 'remote_audio_mse_mount_start',
  mountGaveUp: 'remote_audio_mse_mount_gave_up',
  mountReady: 'remote_audio_mse_mount_ready',
  ctorThrew: 'remote_audio_mse_ctor_threw',
  mountComplete: 'remote_audio_mse_mount_complete',
} as const;

/** The media events of a pane's audio element, each traced as "audio_el_" + the event name. */
export const AUDIO_ELEMENT_EVENTS = [
  'loadstart',
  'loadedmetadata',
  'loadeddata',
  'canplay',
  'canplaythrough',
  'playing',
  'waiting',
  'stalled',
  'suspend',
  'pause',
  'ended',
  'error',
] as const;

export type AudioElementEvent = (typeof AUDIO_ELEMENT_EVENTS)[number];

export const AUDIO_ELEMENT_PREFIX = 'audio_el_';
export const AUDIO_ELEMENT_HEARTBEAT = 'audio_el_heartbeat';
export const AUDIO_PANE_CONNECTED = 'audio_pane_connected';

/** The clock's record of the time source it follows ("context" or "wall"). */
export const CLOCK_SOURCE = 'clock_source';
