// Ready-made review media onto the platform without a server-side transcode: each local proxy
// becomes an asset whose master is a tiny stub and whose playable variant is the proxy itself.
// A dailies run takes a shoot folder into "Dailies" / show / shoot; a review upload takes one
// file into the tenant's "Review" collection. One run at a time, under `dailiesUpload`.

import { get, writable, type Readable } from 'svelte/store';
import { brokerClient, type BrokerClient } from '../broker/client';
import { childCollections, collectionAssets, createCollection, getAsset } from '../broker/graph';
import { NODE_KINDS } from '../broker/wire';
import { listMediaFiles } from '../core';
import { errorText } from '../services/errorText';
import { lastSegment } from '../services/paths';
import { desktopUploadsPackage, localFileSize, uploadToPackage, uploadVariantFile } from './broker';
import { guardLeaving } from './leaveGuard';
import { stubMasterBytes } from './stubMaster';

// ---- constants ------------------------------------------------------------------------------------

export const CARRIER_VARIANT_KIND = 'variant-h265-gop-fragmented';
/** The platform's players and the vault's loader read the variant by this type. */
export const CARRIER_CONTENT_TYPE = 'video/mp4; codecs="hvc1.1.6.L63.B0"';
export const CARRIER_EXTENSION = 'mp4';
export const STUB_MASTER_MIME = 'video/mp4';
export const DEFAULT_TOP_COLLECTION = 'Dailies';
export const DEFAULT_REVIEW_COLLECTION = 'Review';
/** The store's `show` while the run is a review upload. */
export const REVIEW_SHOW = 'Review';
export const NO_ASSET_ID = 'no asset id resolved';

/** A new asset is registered by a saga; its reads are tried this many times, this far apart. */
const ASSET_READS = 40;
const ASSET_READ_GAP_MS = 750;

// ---- types ----------------------------------------------------------------------------------------

export type DailiesPhase =
  | 'indexing'
  | 'skipped'
  | 'reusing-asset'
  | 'creating-asset'
  | 'uploading-variant'
  | 'uploading'
  | 'registering'
  | 'done'
  | 'error';

export interface DailiesProgress {
  index: number;
  total: number;
  name: string;
  phase: DailiesPhase;
  pct?: number;
  error?: string;
}

export type DailiesProgressHandler = (report: DailiesProgress) => void;

export interface DailiesRunResult {
  shootCollectionId: string;
  uploaded: { name: string; assetId: string }[];
  skipped: string[];
  failed: { name: string; error: string }[];
}

export interface DailiesUploadState {
  active: boolean;
  folder: string;
  show: string;
  shoot: string;
  total: number;
  index: number;
  name: string;
  phase: DailiesPhase | '';
  pct: number;
  uploaded: number;
  skipped: number;
  failed: number;
  lastError: string;
  result: DailiesRunResult | null;
}

export interface ReviewUploadResult {
  reviewCollectionId: string;
  assetId: string;
  name: string;
  /** The asset already had its variant: nothing was sent. */
  skipped: boolean;
}

// ---- collections ----------------------------------------------------------------------------------

/** The child collection of that name under `parentId` (the tenant itself, or a collection), made when missing. */
export async function ensureChildCollection(
  client: BrokerClient,
  tenantId: string,
  parentId: string,
  name: string,
): Promise<string> {
  const children = await childCollections(client, tenantId, parentId);
  const found = children.find(
    (c) => c.name === name && (c.kind === NODE_KINDS.collection || c.kind === NODE_KINDS.tenant),
  );
  if (found) return found.id;
  return createCollection(client, tenantId, name, parentId === tenantId ? null : parentId);
}

/** The shoot collection top / show / shoot, each made when missing. */
export async function ensureDailiesCollection(
  client: BrokerClient,
  tenantId: string,
  show: string,
  shoot: string,
  topName: string = DEFAULT_TOP_COLLECTION,
): Promise<string> {
  const top = await ensureChildCollection(client, tenantId, tenantId, topName);
  const showId = await ensureChildCollection(client, tenantId, top, show);
  return ensureChildCollection(client, tenantId, showId, shoot);
}

// ---- one asset ------------------------------------------------------------------------------------

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function hasCarrier(client: BrokerClient, tenantId: string, assetId: string): Promise<boolean> {
  try {
    const { variants } = await getAsset(client, tenantId, assetId);
    return (variants ?? []).some((v) => v.kind === CARRIER_VARIANT_KIND);
  } catch {
    return false;
  }
}

/** Waits until the asset can be read; a registration that never shows is no reason to stop. */
async function waitForAsset(client: BrokerClient, tenantId: string, assetId: string): Promise<void> {
  for (let read = 0; read < ASSET_READS; read++) {
    try {
      const reply = await getAsset(client, tenantId, assetId);
      if (reply?.asset?.id) return;
    } catch {
      // Not registered yet.
    }
    await sleep(ASSET_READ_GAP_MS);
  }
}

/** A new asset of that name in the collection, its master the stub; its id once readable. */
async function createStubAsset(
  client: BrokerClient,
  tenantId: string,
  packageId: string,
  collectionId: string,
  name: string,
): Promise<string> {
  const stub = new File([stubMasterBytes() as BlobPart], name, { type: STUB_MASTER_MIME });
  const completed = await uploadToPackage(client, stub, {
    tenant_id: tenantId,
    package_id: packageId,
    placement: collectionId,
    recipe: 'register_probe_only',
    source_name: name,
    mime: STUB_MASTER_MIME,
  });
  const assetId = completed?.asset_id;
  if (!assetId) throw new Error(NO_ASSET_ID);
  await waitForAsset(client, tenantId, assetId);
  return assetId;
}

/** The proxy as the asset's carrier variant, its reports passed on (its own "done" is not the file's). */
async function uploadCarrier(
  client: BrokerClient,
  tenantId: string,
  assetId: string,
  path: string,
  progressId: string,
  report: (phase: DailiesPhase, pct?: number) => void,
): Promise<void> {
  const size = await localFileSize(path);
  report('uploading-variant', 0);
  await uploadVariantFile(
    client,
    tenantId,
    assetId,
    CARRIER_VARIANT_KIND,
    path,
    CARRIER_CONTENT_TYPE,
    CARRIER_EXTENSION,
    size,
    progressId,
    (phase, pct) => report(phase === 'done' ? 'uploading-variant' : (phase as DailiesPhase), pct),
  );
}

function idsByName(assets: { id: string; name: string }[]): Map<string, string[]> {
  const map = new Map<string, string[]>();
  for (const a of assets) {
    const ids = map.get(a.name);
    if (ids) ids.push(a.id);
    else map.set(a.name, [a.id]);
  }
  return map;
}

// ---- the two flows --------------------------------------------------------------------------------

export interface IngestOptions {
  topName?: string;
  limit?: number | null;
  onProgress?: DailiesProgressHandler;
}

/** Every ".mp4" of the folder into the shoot collection; a failing file is listed and the run goes on. */
export async function ingestDailiesFolder(
  client: BrokerClient,
  tenantId: string,
  folder: string,
  show: string,
  shoot: string,
  options: IngestOptions = {},
): Promise<DailiesRunResult> {
  const shootCollectionId = await ensureDailiesCollection(client, tenantId, show, shoot, options.topName);
  const packageId = await desktopUploadsPackage(client, tenantId);
  let files = (await listMediaFiles(folder))
    .filter((f) => f.name.toLowerCase().endsWith('.mp4'))
    .sort((a, b) => a.name.localeCompare(b.name));
  if (options.limit !== undefined && options.limit !== null) files = files.slice(0, options.limit);
  const total = files.length;
  options.onProgress?.({ index: 0, total, name: '', phase: 'indexing' });
  const existing = idsByName(await collectionAssets(client, tenantId, shootCollectionId));

  const result: DailiesRunResult = { shootCollectionId, uploaded: [], skipped: [], failed: [] };
  for (const [index, file] of files.entries()) {
    const report = (phase: DailiesPhase, pct?: number, error?: string) =>
      options.onProgress?.({ index, total, name: file.name, phase, pct, ...(error !== undefined ? { error } : {}) });
    try {
      const sameName = existing.get(file.name) ?? [];
      let assetId: string | null = null;
      if (sameName.length > 0) {
        let done = false;
        for (const id of sameName) {
          if (await hasCarrier(client, tenantId, id)) {
            done = true;
            break;
          }
        }
        if (done) {
          result.skipped.push(file.name);
          report('skipped');
          continue;
        }
        assetId = sameName[0];
        report('reusing-asset');
      } else {
        report('creating-asset');
        assetId = await createStubAsset(client, tenantId, packageId, shootCollectionId, file.name);
      }
      if (!assetId) throw new Error(NO_ASSET_ID);
      await uploadCarrier(client, tenantId, assetId, file.path, `dailies-${index}`, report);
      result.uploaded.push({ name: file.name, assetId });
      report('done');
    } catch (err) {
      const error = errorText(err);
      result.failed.push({ name: file.name, error });
      console.warn(`[dailies] ${file.name} failed`);
      report('error', undefined, error);
    }
  }
  return result;
}

export interface ReviewOptions {
  collectionName?: string;
  onProgress?: DailiesProgressHandler;
}

/** One file into the review collection: its first same-named asset reused, or skipped when it has its variant. */
export async function uploadReviewProxy(
  client: BrokerClient,
  tenantId: string,
  path: string,
  options: ReviewOptions = {},
): Promise<ReviewUploadResult> {
  const name = lastSegment(path) || REVIEW_SHOW;
  const report = (phase: DailiesPhase, pct?: number) => options.onProgress?.({ index: 0, total: 1, name, phase, pct });
  const reviewCollectionId = await ensureChildCollection(
    client,
    tenantId,
    tenantId,
    options.collectionName ?? DEFAULT_REVIEW_COLLECTION,
  );
  const packageId = await desktopUploadsPackage(client, tenantId);
  const first = (await collectionAssets(client, tenantId, reviewCollectionId)).find((a) => a.name === name);
  let assetId: string;
  if (first) {
    if (await hasCarrier(client, tenantId, first.id)) {
      report('skipped');
      return { reviewCollectionId, assetId: first.id, name, skipped: true };
    }
    assetId = first.id;
    report('reusing-asset');
  } else {
    report('creating-asset');
    assetId = await createStubAsset(client, tenantId, packageId, reviewCollectionId, name);
  }
  await uploadCarrier(client, tenantId, assetId, path, 'review', report);
  report('done');
  return { reviewCollectionId, assetId, name, skipped: false };
}

// ---- the run store --------------------------------------------------------------------------------

/** The store before any run, and at the start of each. */
export const DAILIES_IDLE: Readonly<DailiesUploadState> = {
  active: false,
  folder: '',
  show: '',
  shoot: '',
  total: 0,
  index: 0,
  name: '',
  phase: '',
  pct: 0,
  uploaded: 0,
  skipped: 0,
  failed: 0,
  lastError: '',
  result: null,
};

const store = writable<DailiesUploadState>({ ...DAILIES_IDLE });

/** The run under way, or the last one's outcome. */
export const dailiesUpload: Readable<DailiesUploadState> = { subscribe: store.subscribe };

guardLeaving(() => get(store).active);

function follow(report: DailiesProgress): void {
  store.update((s) => ({
    ...s,
    index: report.index,
    total: report.total,
    name: report.name,
    phase: report.phase,
    pct: report.pct ?? s.pct,
  }));
}

/** Starts a run from the start values; false when one is under way. */
function begin(folder: string, show: string, shoot: string): boolean {
  if (get(store).active) return false;
  store.set({ ...DAILIES_IDLE, active: true, folder, show, shoot });
  return true;
}

function fail(err: unknown): null {
  store.update((s) => ({ ...s, active: false, lastError: errorText(err) }));
  return null;
}

function finish(result: DailiesRunResult): void {
  store.update((s) => ({
    ...s,
    active: false,
    result,
    uploaded: result.uploaded.length,
    skipped: result.skipped.length,
    failed: result.failed.length,
  }));
  console.info(
    `[dailies] ${result.uploaded.length} uploaded · ${result.skipped.length} skipped · ${result.failed.length} failed`,
  );
}

/** A dailies run; null when a run was already under way or the run failed (`lastError`). */
export async function runDailiesIngest(
  token: string,
  tenantId: string,
  folder: string,
  show: string,
  shoot: string,
  limit?: number | null,
): Promise<DailiesRunResult | null> {
  if (!begin(folder, show, shoot)) return null;
  try {
    const result = await ingestDailiesFolder(brokerClient(token), tenantId, folder, show, shoot, {
      topName: DEFAULT_TOP_COLLECTION,
      limit,
      onProgress: follow,
    });
    finish(result);
    return result;
  } catch (err) {
    return fail(err);
  }
}

/** A review upload under the same store; null when a run was already under way or it failed. */
export async function runReviewUpload(
  token: string,
  tenantId: string,
  path: string,
): Promise<{ assetId: string; name: string } | null> {
  if (!begin('', REVIEW_SHOW, lastSegment(path) || REVIEW_SHOW)) return null;
  try {
    const review = await uploadReviewProxy(brokerClient(token), tenantId, path, { onProgress: follow });
    const entry = { name: review.name, assetId: review.assetId };
    finish({
      shootCollectionId: review.reviewCollectionId,
      uploaded: review.skipped ? [] : [entry],
      skipped: review.skipped ? [review.name] : [],
      failed: [],
    });
    return entry;
  } catch (err) {
    return fail(err);
  }
}
