// The view the multiview workspace hosts without importing it: the local multiview that "Create
// multiview" opens for a picked folder, which itself mounts the workspace. Unbound, it is left out.

import type { Component } from 'svelte';
import type { Track } from '../timeline/types';
import type { Scene } from './scenes';
import type { Corner } from './sessions';

export interface LocalMultiviewProps {
  folderPath: string;
  productionId: string;
  productionName: string;
  sessionId: string | null;
  onClose: () => void;
}

export interface MultiviewSlots {
  localMultiview?: Component<LocalMultiviewProps>;
}
