import type { AudioMode } from '../../src/timeline/gridAudio';
import type { Track } from '../../src/timeline/types';

export interface GridProps {
  tracks: Track[];
  selectedRolls: string[];
  tcMs: number;
  playing: boolean;
  audioPaneIndex: number;
  audioChannels: number[];
  volume: number;
}

/** What the harness page lets a journey change and read of the grid's properties. */
export interface Controls {
  set(next: Partial<GridProps>): void;
  get(): GridProps & { audioMode: AudioMode };
}
