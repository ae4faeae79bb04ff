// Turns a shoot collection of the broker into the angle tracks the vault workspace plays: every
// asset's proxy address asked for (eight at a time), the clips grouped by angle and chained at a
// nominal half hour each, since the broker knows no timecodes. Also the fresh address of one clip
// when a signed one has expired.

import { get, writable, type Readable } from 'svelte/store';
import type { BrokerClient } from '../broker/client';
import { assetUrl, collectionAssets } from '../broker/graph';
import { SHOOT_PROXY_VARIANTS } from '../broker/variants';
import { currentSessionId, setEditSessionShoot } from '../documents/editStores';
import { concurrencyLimiter } from '../playback/limiter';
import { errorText } from '../services/errorText';
import { buildTrack } from '../timeline/placement';
import type { Clip, ClipTiming, Track } from '../timeline/types';
import { VAULT_FPS } from './recordTime';

const LONG_GOP_VARIANT = SHOOT_PROXY_VARIANTS[2];

export const LISTING_LIMIT_MS = 20_000;
export const ADDRESS_LIMIT_MS = 15_000;
/** Address look-ups in flight at once: enough to hide the broker's latency, few enough not to flood it. */
export const LOOKUPS_AT_ONCE = 8;
/** The broker knows no clip durations; each clip takes this much room on its angle's line. */
export const NOMINAL_CLIP_MS = 1_800_000;
const ADDRESS_TTL_SECS = 3600;

export const NO_PROXY = 'no playable proxy variant (orphan?)';

export interface ShootClip extends Clip {
  proxyUrl: string;
  tc: ClipTiming;
  transcoding: false;
  tcError: null;
  vaultFile: null;
  rushFileId: null;
  /** The angle. */
  diskLabel: string;
  thumbnailsUrl: null;
}

export type ShootTrack = Track<ShootClip>;

export interface SkippedAsset {
  cameraRoll: string;
  assetId: string;
  name: string;
  reason: string;
}

export interface ShootRecord {
  shootName: string;
  shootCollectionId: string;
  tracks: ShootTrack[];
  urlByAssetId: Record<string, string>;
  skipped: SkippedAsset[];
}

export interface LoadShootArgs {
  client: BrokerClient;
  tenantId: string;
  collectionId: string;
  shootName: string;
  /** Where the loader's diagnostic trail goes; the console when absent. */
  trace?: (line: string) => void;
}

// Angles and clip names sort as the user's locale sorts them; one collator serves every comparison.
const collator = new Intl.Collator();

/** Fails with "timeout: <what>" when `work` has not settled within `ms`; `work` itself runs on. */
function withinLimit<T>(work: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timeout: ${what}`)), ms);
  });
  return Promise.race([work, limit]).finally(() => clearTimeout(timer));
}

/** The first word of the trimmed name, or the whole name when it has none. */
export function angleOf(name: string): string {
  return name.trim().split(/\s+/)[0] || name;
}

/** The first proxy variant whose address the broker gives, each asked for once; null when none does. */
async function firstProxy(
  client: BrokerClient,
  tenantId: string,
  assetId: string,
): Promise<{ url: string; variant: string } | null> {
  for (const variant of SHOOT_PROXY_VARIANTS) {
    try {
      const url = await withinLimit(assetUrl(client, tenantId, assetId, variant, ADDRESS_TTL_SECS), ADDRESS_LIMIT_MS, 'getInlinePlayUrl');
      if (url) return { url, variant };
    } catch {
      // A variant the asset lacks, or one the broker did not answer for: the next may play.
    }
  }
  return null;
}

function shootClip(assetId: string, name: string, cameraRoll: string, proxyUrl: string, startTcMs: number, now: number): ShootClip {
  return {
    assetId,
    name,
    cameraRoll,
    proxyUrl,
    tc: {
      startTcMs,
      fps: VAULT_FPS,
      tcString: '00:00:00:00',
      durationMs: NOMINAL_CLIP_MS,
      dropFrame: false,
      extractedAt: now,
      source: 'extracted',
    },
    transcoding: false,
    tcError: null,
    vaultFile: null,
    rushFileId: null,
    diskLabel: cameraRoll,
    thumbnailsUrl: null,
  };
}

type Looked =
  | { kind: 'clip'; assetId: string; name: string; cameraRoll: string; url: string }
  | { kind: 'skipped'; skipped: SkippedAsset };

/** The shoot collection as angle tracks; rejects with the text a user is shown. */
export async function loadShoot(args: LoadShootArgs): Promise<ShootRecord> {
  const { client, tenantId, collectionId, shootName } = args;
  const trace = args.trace ?? ((line: string) => console.info(line));
  trace(`[vault] loading shoot “${shootName}” (collection ${collectionId}, tenant ${tenantId})`);

  const assets = await withinLimit(collectionAssets(client, tenantId, collectionId), LISTING_LIMIT_MS, 'listAssetsInCollection');
  trace(`[vault] listed ${assets.length} asset(s)`);

  const run = concurrencyLimiter(LOOKUPS_AT_ONCE);
  const looked = await Promise.all(
    assets.map((asset) =>
      run(async (): Promise<Looked> => {
        const cameraRoll = angleOf(asset.name);
        const skip = (reason: string): Looked => ({ kind: 'skipped', skipped: { cameraRoll, assetId: asset.id, name: asset.name, reason } });
        try {
          const proxy = await firstProxy(client, tenantId, asset.id);
          if (!proxy) return skip(NO_PROXY);
          if (proxy.variant === LONG_GOP_VARIANT) {
            trace(`[vault] ${asset.name}: only long-GOP proxy available — playback will be slow (no all-intra variant)`);
          }
          return { kind: 'clip', assetId: asset.id, name: asset.name, cameraRoll, url: proxy.url };
        } catch (err) {
          return skip(errorText(err));
        }
      }),
    ),
  );

  const byAngle = new Map<string, Extract<Looked, { kind: 'clip' }>[]>();
  const urlByAssetId: Record<string, string> = {};
  const skipped: SkippedAsset[] = [];
  for (const item of looked) {
    if (item.kind === 'skipped') {
      skipped.push(item.skipped);
      trace(`[vault] skipped ${item.skipped.name}: ${item.skipped.reason}`);
      continue;
    }
    urlByAssetId[item.assetId] = item.url;
    const list = byAngle.get(item.cameraRoll);
    if (list) list.push(item);
    else byAngle.set(item.cameraRoll, [item]);
  }

  const now = Date.now();
  const tracks = [...byAngle].map(([cameraRoll, found]) => {
    found.sort((a, b) => collator.compare(a.name, b.name));
    const clips = found.map((c, i) => shootClip(c.assetId, c.name, cameraRoll, c.url, i * NOMINAL_CLIP_MS, now));
    return buildTrack(cameraRoll, clips, () => true);
  });
  tracks.sort((a, b) => collator.compare(a.cameraRoll, b.cameraRoll));

  const clipCount = tracks.reduce((n, t) => n + t.clips.length, 0);
  trace(`[vault] shoot “${shootName}”: ${tracks.length} angle(s), ${clipCount} clip(s), ${skipped.length} skipped`);
  if (tracks.length === 0) throw new Error(`No playable cameras found in “${shootName}”.`);
  return { shootName, shootCollectionId: collectionId, tracks, urlByAssetId, skipped };
}

export interface ShootLoadState {
  shoot: ShootRecord | null;
  loading: boolean;
  error: string | null;
}

/** A shoot collection picked in the directory tree or the set-up dialog. */
export interface ShootPick {
  collectionId: string;
  shootName: string;
}

/** Where loads reach the broker: the signed-in session's client and tenant, or null. */
export type ShootSource = () => { client: BrokerClient; tenantId: string } | null;

export interface ShootLoads {
  state: Readable<ShootLoadState>;
  /**
   * Loads a shoot; a load started later wins, whichever of them finishes last. Without a
   * signed-in tenant nothing happens.
   */
  load(pick: ShootPick): Promise<void>;
  /** No shoot, no error, not loading; a load still under way is dropped when it finishes. */
  clear(): void;
  clearError(): void;
}

const IDLE: ShootLoadState = { shoot: null, loading: false, error: null };

/**
 * The loaded shoot of one screen. Loads are not cancelled (the broker has no way to), so each
 * carries a generation and only the newest may set the shoot, the error or the end of loading:
 * else a slow earlier pick would replace the shoot just picked.
 */
export function createShootLoads(source: ShootSource): ShootLoads {
  const state = writable<ShootLoadState>(IDLE);
  let generation = 0;

  return {
    state: { subscribe: state.subscribe },
    async load(pick) {
      const signedIn = source();
      if (!signedIn) return;
      const args = { ...signedIn, ...pick };
      const mine = ++generation;
      state.set({ shoot: null, loading: true, error: null });
      try {
        const shoot = await loadShoot(args);
        if (mine !== generation) return;
        state.set({ shoot, loading: false, error: null });
        const sessionId = get(currentSessionId);
        if (sessionId) setEditSessionShoot(sessionId, args.collectionId, args.shootName);
      } catch (err) {
        if (mine !== generation) return;
        state.set({ shoot: null, loading: false, error: errorText(err) });
      }
    },
    clear() {
      generation++;
      state.set(IDLE);
    },
    clearError() {
      state.update((s) => ({ ...s, error: null }));
    },
  };
}

export interface RefreshClipUrlArgs {
  client: BrokerClient | null;
  tenantId: string | null;
  assetId: string;
}

/** A fresh address of the clip's best proxy. */
export async function refreshClipUrl({ client, tenantId, assetId }: RefreshClipUrlArgs): Promise<string> {
  if (!client || !tenantId) throw new Error('Not signed in');
  const proxy = await firstProxy(client, tenantId, assetId);
  if (!proxy) throw new Error('no playable proxy variant for this asset');
  return proxy.url;
}
