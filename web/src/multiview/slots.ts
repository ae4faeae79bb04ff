// Views the multiview workspace hosts once they exist: the multicam export panel, and the local
// multiview that "Create multiview" opens for a picked folder. An unbound one is left out.

import type { Component } from 'svelte';
import type { Track } from '../timeline/types';
import type { Scene } from './scenes';
import type { Corner } from './sessions';

export interface MulticamExportProps {
  productionId: string;
  productionName: string;
  tracks: Track[];
  /** The ticked rolls in pane order. */
  selectedRolls: string[];
  playheadMs: number;
  /** The first pane's frame rate (25 when unknown). */
  fps: number;
  activeLutId: string | null;
  audioPaneIndex: number;
  /** The player's per-pane timecode texts and the rolls of its panes (local mode). */
  paneTcDisplays: string[];
  paneRolls: string[];
  /** The chosen scene's range and name. */
  inTcMs: number;
  outTcMs: number;
  sceneName: string;
  scenes: Scene[];
  cameraCorner: Corner;
  tcCorner: Corner;
  mode: 'remote' | 'local';
  onClose: () => void;
}

export interface LocalMultiviewProps {
  folderPath: string;
  productionId: string;
  productionName: string;
  sessionId: string | null;
  onClose: () => void;
}

export interface MultiviewSlots {
  multicamExport?: Component<MulticamExportProps>;
  localMultiview?: Component<LocalMultiviewProps>;
}
