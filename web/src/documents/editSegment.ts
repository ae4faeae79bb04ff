// One cut of an edit: a span of a source clip placed on the edit timeline. Saved playlists
// carry these, so the documents kept on the platform and the edit workspace share the shape.

export interface SegmentAlternate {
  sourceMobId: string;
  sourceName: string;
  cameraRoll: string;
  sourceClipId: string | null;
  proxyUrl: string | null;
  /** Timecode milliseconds. */
  sourceInTcMs: number;
}

export interface EditSegment {
  id: string;
  sourceClipId: string;
  cameraRoll: string;
  sourceName: string;
  /** Source in and out points, timecode milliseconds. */
  sourceInTcMs: number;
  sourceOutTcMs: number;
  durationMs: number;
  sourceClipStartTcMs: number;
  /** The platform asset the segment plays, and which of its variants. */
  qrv2AssetId?: string;
  qrv2Variant?: string;
  proxyUrl: string | null;
  editStartMs: number;
  editEndMs: number;
  cameraLabel?: string;
  diskLabel?: string;
  clipName?: string;
  alternates?: SegmentAlternate[];
  chosenAltIndex: number | null;
}
