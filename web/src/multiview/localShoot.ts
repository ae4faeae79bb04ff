// A shoot day found on the local disk, as the local multiview hands it to the workspace.

import type { Track } from '../timeline/types';

export interface LocalShoot {
  /** The shoot-day folder's name; also the shoot key of its saved track order. */
  shootName: string;
  tracks: Track[];
  /** Clip asset id → the clip's full local path. */
  pathByAssetId: Readonly<Record<string, string>>;
  /** The rushes folder that was walked. */
  folderPath: string;
  /** Walks the folder again. */
  rescan?: () => void | Promise<void>;
}
