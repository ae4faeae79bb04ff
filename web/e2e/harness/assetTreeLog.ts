// What the asset tree's test page keeps for the journey to read.
import type { Drop } from '../../src/vault/lanes/dnd';
import type { PickedAsset } from '../../src/vault/layout/slots';
import type { ShootPick } from '../../src/vault/shootLoader';

export type HarnessView = 'tree' | 'browser';

export interface HarnessLog {
  assets: PickedAsset[];
  shootDates: ShootPick[];
  /** Each drop read once per type, as a rail that knew only that type would read it. */
  drops: { type: string; drop: Drop | null }[];
  backs: number;
  /** The file ids each assign request handed over. */
  assigned: string[][];
}
