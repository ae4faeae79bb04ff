// Shoot collections for the stand-in broker: a collection of camera assets whose proxies are
// all-intra (with the long-GOP carrier beside them), long-GOP only, or missing: as dailies
// uploads leave them once the proxy pipeline has run, before it has, and when nothing arrived.

import { SHOOT_PROXY_VARIANTS } from '../../src/broker/variants';
import { NODE_KINDS } from '../../src/broker/wire';
import type { SeedNode } from './brokerGraph';

const [H265_INTRA, H264_INTRA, H265_GOP] = SHOOT_PROXY_VARIANTS;

/** "intra": every proxy, all-intra ones first; "gop": the long-GOP one only; "none": no proxy. */
export type ShootProxies = 'intra' | 'gop' | 'none';

const KINDS: Record<ShootProxies, string[]> = {
  intra: [H265_INTRA, H264_INTRA, H265_GOP],
  gop: [H265_GOP],
  none: [],
};

/** An asset by its name (all-intra proxies), or with the proxies it has. */
export type ShootAsset = string | { name: string; proxies: ShootProxies };

/** A shoot collection as a seed gives it: the collection `id` named `name` under `parent`. */
export interface ShootSeed {
  parent: string;
  id: string;
  name: string;
  assets: ShootAsset[];
}

/**
 * The collection `id` named `name` under `parent` (a tenant or a collection) and its assets,
 * listed in the given order, with ids "<id>/<index>".
 */
export function shootNodes(parent: string, id: string, name: string, assets: readonly ShootAsset[]): SeedNode[] {
  return [
    { id, kind: NODE_KINDS.collection, name, parent },
    ...assets.map((asset, i): SeedNode => {
      const { name: assetName, proxies } = typeof asset === 'string' ? { name: asset, proxies: 'intra' as const } : asset;
      return {
        id: `${id}/${i}`,
        kind: NODE_KINDS.asset,
        name: assetName,
        parent: id,
        variants: KINDS[proxies].map((kind) => ({ kind, props: { size: 4096, content_type: 'video/mp4' } })),
      };
    }),
  ];
}
