// What the player harness page offers its journeys.

export interface HarnessState {
  playing: boolean;
  currentTimeMs: number;
  durationMs: number;
  startTcMs: number;
  preparing: boolean;
  paneTcDisplays: string[];
  ready: { paneCount: number; durationMs: number }[];
  errors: { paneIdx: number; message: string }[];
  reorders: [number, number][];
}

export interface HarnessApi {
  play(): void;
  pause(): void;
  togglePlay(): void;
  seekMs(ms: number): void;
  frameStep(direction: number): void;
  grabThumbnail(showMs: number, paneIdx?: number): Promise<string | null>;
  setSources(sources: string[]): void;
  state(): HarnessState;
  /** The fingerprint of the picture pane `i` shows, read back from its canvas. */
  paneFingerprint(i: number): string | null;
  /** Whether pane `i`'s canvas is black all over. */
  paneIsBlack(i: number): boolean;
}
