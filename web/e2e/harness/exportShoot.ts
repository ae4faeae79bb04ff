// A local shoot day as the multicam export journey describes it to its harness page.

export interface HarnessShoot {
  productionId: string;
  productionName: string;
  shootId: string;
  folderPath: string;
  /** Each clip's camera, file, start timecode and length (milliseconds) and rate. */
  clips: { roll: string; path: string; startTcMs: number; durationMs: number; fps: number }[];
  sceneName: string;
  inTcMs: number;
  outTcMs: number;
}
