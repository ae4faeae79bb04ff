// Shapes of a shoot day: clips on camera-roll tracks, and the panes the grid plays.

export interface ClipTiming {
  startTcMs: number;
  fps: number;
  tcString: string;
  durationMs: number;
  dropFrame: boolean;
  extractedAt: number;
  source: 'extracted';
}

export interface Clip {
  assetId: string;
  name: string;
  cameraRoll: string;
  proxyUrl: string | null;
  tc: ClipTiming | null;
  transcoding: boolean;
  tcError: string | null;
  vaultFile: unknown;
  /** The rushes file the clip came from; null for a clip that has none (a vault shoot's). */
  rushFileId?: string | null;
  diskLabel?: string;
  thumbnailsUrl?: string | null;
}

export interface Track<C extends Clip = Clip> {
  cameraRoll: string;
  clips: C[];
  playableClips: C[];
  totalCount: number;
  withTcCount: number;
  transcodingCount: number;
  trackStartMs: number;
  trackEndMs: number;
}

export type Offsets = Readonly<Record<string, number>>;

export interface SyncSettings {
  trackOffsets: Record<string, number>;
  clipOffsets: Record<string, number>;
  trackOrder?: string[];
}

export interface Pane {
  roll: string;
  clipAssetId: string | null;
  proxyUrl: string | null;
  clipStartTcMs: number;
  isEmpty: boolean;
}

export interface PaneRect {
  xPct: number;
  yPct: number;
  wPct: number;
  hPct: number;
}
