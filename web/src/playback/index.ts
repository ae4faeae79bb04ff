// The page's playback engine, which every workspace embeds.

export { frameToJpeg } from './frameImage';
export { FrameDecoder, fragmentIndexAt, type DecodeOptions, type FrameDecoderDeps } from './frameDecoder';
export { frameFingerprint, lumaFingerprint } from './fingerprint';
export {
  isRunGap,
  probeSource,
  probeSourceRun,
  type AudioTrackInfo,
  type ClipConfig,
  type FragmentRecord,
  type ProbeStage,
  type ProbeStageCallback,
  type RunSegment,
  type SourceManifest,
  type VideoTrackInfo,
} from './probe';
export { isAssetUrl, rangeFetch, type RangeFetch, type RangeReadResult } from './rangeFetch';
export { shortUrl } from './urls';
export { ShowClock, type ClockContext, type ClockSource, type ShowClockOptions } from './showClock';
export * as traceNames from './traceNames';
export { RemoteAudioMse } from './audio/remoteAudioMse';
export {
  fragmentAudioConfig,
  FragmentAudioPlayer,
  RunFragmentAudioPlayer,
  runAudioClips,
  type FragmentAudioConfig,
} from './audio/fragmentAudio';
export {
  PlayerAudio,
  RunAudioWindowCache,
  realStartTcMs,
  runWindowIdentity,
  type AudioReadiness,
  type AudioWays,
  type PlayerAudioHost,
  type PlayerAudioOptions,
  type PlayerRuns,
  type RunLists,
} from './audio/playerAudio';
export { ChannelListeningEngine, type ChannelListeningOptions } from './audio/listeningEngine';
export {
  clearPlaybackDiagnostics,
  clearRemoteAudioLog,
  paintCadence,
  playbackDiagnostics,
  playbackEvents,
  recordPlaybackEvent,
  remoteAudioEvents,
  startPlaybackDiagnostics,
  type PaintCadence,
  type PlaybackEvent,
} from './diagnostics';
