// What the single-clip harness offers its journeys.

import type { FlatRushes } from '../../src/playback/flatRushes';
import type { AudioTrackInfo } from '../../src/playback/singleClip';

export interface SingleClipState {
  playing: boolean;
  currentTimeMs: number;
  durationMs: number;
  ready: { durationMs: number; videoWidth: number; videoHeight: number }[];
  errors: string[];
}

/** What the journeys may change; a key left out keeps its value. */
export interface SingleClipProps {
  src?: string;
  inMs?: number | null;
  outMs?: number | null;
  playing?: boolean;
  currentTimeMs?: number;
  audioOverrideSrc?: string | null;
  volume?: number;
  playbackSpeed?: number;
}

export interface RailCall {
  callback: string;
  args: unknown[];
}

export interface SingleClipApi {
  play(): void;
  pause(): void;
  togglePlay(): void;
  seekMs(ms: number): void;
  frameStep(direction: 1 | -1): void;
  listAudioTracks(): AudioTrackInfo[];
  soloAudioTrack(index: number): number;
  frameRate(): number;
  set(props: SingleClipProps): void;
  state(): SingleClipState;
  video(): HTMLVideoElement | null;
  audio(): HTMLAudioElement | null;
  /** Loads a flat rushes folder into the angle rail; answers what the loader gave. */
  loadRushes(folder: string): Promise<FlatRushes>;
  /** The rail's callbacks so far. */
  railCalls(): RailCall[];
}
