// The platform API v1's wire: every call is a JSON POST to <apiV1Base>/<path>
// (`services/platformPost.ts`), with `authorization: <ID token>` (the raw token, no scheme)
// unless it needs no credential. Only the fields the page relies on are fixed here.

// ---- rushes listing -----------------------------------------------------------------------------

/** A shoot or camera: its id as a text, or an object carrying it. */
export type RushesListEntry = string | { id?: string | number | null };

/** POST /listRushesShoots {productionId} */
export interface ListRushesShootsReply {
  shoots?: RushesListEntry[];
}

/** POST /listRushesCameras {productionId, shootId} */
export interface ListRushesCamerasReply {
  cameras?: RushesListEntry[];
}

export interface RushesMediaRef {
  url?: string;
  name?: string;
}

/** One file of a camera, under its key "HH-MM-SS-FF_HH-MM-SS-FF_fps". */
export interface RushesFileEntry {
  video?: RushesMediaRef[];
  audio?: RushesMediaRef[];
  url?: string;
  name?: string;
  diskLabel?: string;
  thumbnails?: string;
}

/** POST /listRushesFiles {productionId, shootId, cameraId} */
export interface ListRushesFilesReply {
  files?: Record<string, RushesFileEntry>;
}

// ---- uploads ------------------------------------------------------------------------------------

/** POST /getRushesPresignedUrl {productionId, uploadId, fileName, proxiedRushes} */
export interface RushesPresignedUrlReply {
  url?: unknown;
}
