// The multicam player's sound: one Web Audio context per player, and one of three ways of
// producing sound from it: the page's own decode of pane 0's audio track (fragment audio), the
// core's 30-second mixes of a run's camera files (run audio windows), or one audio element per
// pane (local files through the context, remote ones through Media Source). Only the active pane
// is heard. The player is seen only through `PlayerAudioHost`.

import type { SourceManifest } from '../probe';
import type { ShowClock } from '../showClock';

/** One run of camera files as the player's properties give it; empty lists when not given. */
export interface RunLists {
  /** The proxy URLs the pictures come from. */
  sources: string[];
  /** The original camera files, whose sound the core mixes. */
  originalPaths: string[];
  startTcMs: number[];
  clipDurMs: number[];
  sourceStartMs: number[];
  sourceDurationMs: number[];
}

export interface PlayerRuns {
  /** `runSources`, `runOriginalPaths`, … */
  single: RunLists;
  /** `runSourcesPerPane`, `runOriginalPathsPerPane`, …: one entry per pane, or none. */
  perPane: RunLists[];
}

export interface AudioReadiness {
  audioPaneTotal: number;
  audioPreparedCount: number;
  audioReady: boolean;
}

/** What the player's audio reads of the player, and the one thing it writes back. */
export interface PlayerAudioHost {
  /** The player's clock; the audio attaches its context to it. */
  readonly clock: ShowClock;
  paneCount(): number;
  /** The pane's manifest once configured, else null. */
  paneManifest(paneIdx: number): SourceManifest | null;
  /** Whether the pane's frame decoder is configured. */
  paneHasDecoder(paneIdx: number): boolean;
  /** The pane's offset on the show timeline (ms). */
  paneOffsetMs(paneIdx: number): number;
  /** The pane's duration on the show timeline (ms). */
  paneDurationMs(paneIdx: number): number;
  /** The pane's audio URL ("" for none): its run's first file, its source, or its first clip. */
  paneAudioUrl(paneIdx: number): string;
  /** With `preserveAudioOnVideoSwap`: the pane's `audioIdentityPerPane` entry, else null. */
  paneAudioIdentity(paneIdx: number): string | null;
  preserveAudioOnVideoSwap(): boolean;
  /** Timecode of show time 0 (ms): the player's `startTcMs`. */
  showZeroMs(): number;
  /** The first configured pane's frame rate, or null when none is configured. */
  frameRate(): number | null;
  /** The player's `currentTimeMs`. */
  currentTimeMs(): number;
  /** The show time now: the clock while playing, else `currentTimeMs`. */
  showTimeMs(): number;
  playing(): boolean;
  /** `playbackSpeed`. */
  speed(): number;
  runs(): PlayerRuns;
  /** `activeAudioPaneIdx`. */
  activePane(): number;
  volume(): number;
  multiClipFragmentAudio(): boolean;
  scrubAudioEnabled(): boolean;
  /** `engineLabel`, added as `mon` to some records. */
  engineLabel(): string;
  /** Writes the bound `audioPaneTotal`, `audioPreparedCount` and `audioReady`. */
  setAudioReadiness(readiness: AudioReadiness): void;
}
