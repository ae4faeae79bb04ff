// What the local panes harness offers its journeys.

export interface LocalPanesState {
  playing: boolean;
  currentTimeMs: number;
  durationMs: number;
  startTcMs: number;
  paneTcDisplays: string[];
  ready: { paneCount: number; durationMs: number }[];
  errors: { paneIdx: number; message: string }[];
}

export interface LocalPanesApi {
  seekMs(ms: number): void;
  state(): LocalPanesState;
  /** The fingerprint of the picture pane `i` shows, read back from its canvas. */
  paneFingerprint(i: number): string | null;
  /** Whether pane `i`'s canvas is black all over. */
  paneIsBlack(i: number): boolean;
}
