// The rules of the two media browsers without a screen: the tenant's asset tree (shoot levels,
// the names assets are shown under, the rows of the open collections, what a move takes) and
// the company vault's grid (entries, the tag catalog and filters, folder paths, the thumbnail
// batches, a missing library, duration badges).

import type { ChildScope, CollectionAsset } from '../broker/graph';
import { LIBRARY_DIMENSIONS, type LibraryAsset, type LibraryDimension } from '../broker/library';
import { NODE_KINDS } from '../broker/wire';

// ---- asset tree -----------------------------------------------------------------------------------

/** What one node of the tree was found to hold when it was last loaded. */
export interface TreeNodeEntry {
  collections: ChildScope[];
  assets: CollectionAsset[];
}

export interface CollectionRow {
  kind: 'collection';
  id: string;
  name: string;
  depth: number;
  count: number;
  open: boolean;
  isShootDate: boolean;
}

export interface AssetRow {
  kind: 'asset';
  id: string;
  name: string;
  depth: number;
  size: unknown;
  status: unknown;
  /** The node the asset was listed under: where a move takes it from. */
  parentId: string;
}

export type TreeRow = CollectionRow | AssetRow;

/** The level a shoot date sits at below a "Dailies" collection (dailies / show / date). */
export const SHOOT_DATE_LEVEL = 2;

/**
 * A child scope's shoot level: counted on from a parent that has one, else 0 for a collection
 * named "Dailies" (any case), else none (−1). A "Dailies" deeper in a counted branch is counted,
 * not restarted.
 */
export function childShootLevel(parentLevel: number, name: string): number {
  if (parentLevel >= 0) return parentLevel + 1;
  return name.toLowerCase() === 'dailies' ? 0 : -1;
}

const AS11_MASTER = /^(.*?)\s*\(\s*as-11 master\s*\)\s*$/i;
const THREE_MIN_TEST = /^(.*?)\s*[-—]\s*3min \(test\)\s*$/i;

/** The name an asset is shown, picked and dragged under. */
export function assetDisplayName(name: string): string {
  const master = AS11_MASTER.exec(name);
  if (master) return `${master[1].trim()} — 30min`;
  const test = THREE_MIN_TEST.exec(name);
  if (test) return `${test[1].trim()} — 3min`;
  return name;
}

const byName = new Intl.Collator(undefined, { sensitivity: 'base' });

/**
 * The rows of the tree from the tenant root: each node's child scopes in the order cached (an
 * open one followed by its own rows), then its assets by display name. A node not in the cache
 * adds nothing.
 */
export function buildTreeRows(
  rootId: string,
  cache: ReadonlyMap<string, TreeNodeEntry>,
  open: ReadonlySet<string>,
): TreeRow[] {
  const rows: TreeRow[] = [];
  const walk = (nodeId: string, depth: number, level: number, seen: Set<string>) => {
    const entry = cache.get(nodeId);
    if (!entry) return;
    for (const scope of entry.collections) {
      const scopeLevel = childShootLevel(level, scope.name);
      const isOpen = open.has(scope.id);
      rows.push({
        kind: 'collection',
        id: scope.id,
        name: scope.name,
        depth,
        count: scope.assetCount,
        open: isOpen,
        isShootDate: scopeLevel === SHOOT_DATE_LEVEL,
      });
      // A graph that leads back to a node already on the path would never end.
      if (isOpen && !seen.has(scope.id)) walk(scope.id, depth + 1, scopeLevel, new Set(seen).add(scope.id));
    }
    const assets = entry.assets
      .map((asset) => ({ asset, name: assetDisplayName(asset.name) }))
      .sort((a, b) => byName.compare(a.name, b.name));
    for (const { asset, name } of assets) {
      rows.push({ kind: 'asset', id: asset.id, name, depth, size: asset.size, status: asset.status, parentId: nodeId });
    }
  };
  walk(rootId, 0, -1, new Set([rootId]));
  return rows;
}

/** The selected assets that show in the rows, in row order, each with where it was listed. */
export function movableRows(rows: readonly TreeRow[], selection: ReadonlySet<string>): AssetRow[] {
  return rows.filter((row): row is AssetRow => row.kind === 'asset' && selection.has(row.id));
}

/** Where a move may go: the tenant root's own collections (not packages or tenants). */
export function moveTargets(root: TreeNodeEntry | undefined): ChildScope[] {
  return (root?.collections ?? []).filter((scope) => scope.kind === NODE_KINDS.collection);
}

// ---- vault browser --------------------------------------------------------------------------------

export interface VaultEntry {
  id: string;
  name: string;
  type: 'folder' | 'file';
  assetType: string;
  hasOriginal: boolean;
  coverImage: string | null;
  thumbnails: string | null;
  /** Milliseconds. */
  duration: number | null;
  /** One value per dimension. */
  dimensions: Record<string, string>;
}

const text = (value: unknown): string | null => (typeof value === 'string' ? value : null);

function dimensionsOf(raw: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (raw === null || typeof raw !== 'object') return out;
  for (const [key, value] of Object.entries(raw as Record<string, unknown>)) {
    const one = Array.isArray(value) ? value[0] : value;
    if (typeof one === 'string' && one !== '') out[key] = one;
  }
  return out;
}

/** A library entry as the grid reads it; anything missing or of the wrong type is left out. */
export function toVaultEntry(raw: LibraryAsset): VaultEntry {
  const duration = typeof raw.duration === 'number' && Number.isFinite(raw.duration) ? raw.duration : null;
  return {
    id: text(raw.id) ?? '',
    name: text(raw.name) ?? '',
    type: raw.type === 'folder' ? 'folder' : 'file',
    assetType: text(raw.assetType) ?? '',
    hasOriginal: raw.hasOriginal === true,
    coverImage: text(raw.coverImage) || null,
    thumbnails: text(raw.thumbnails) || null,
    duration,
    dimensions: dimensionsOf(raw.dimensions),
  };
}

export interface TagCatalog {
  values: Record<LibraryDimension, string[]>;
  /** Per dimension, each value's image. */
  tagImages: Record<string, Record<string, string>>;
}

/** The catalog as `getLibraryTags` answers it, each dimension's list of texts (empty when absent). */
export function parseCatalog(raw: Record<string, unknown>): TagCatalog {
  const values = {} as Record<LibraryDimension, string[]>;
  for (const key of LIBRARY_DIMENSIONS) {
    const list = raw[key];
    values[key] = Array.isArray(list) ? list.filter((v): v is string => typeof v === 'string') : [];
  }
  const tagImages: Record<string, Record<string, string>> = {};
  const images = raw.tagImages;
  if (images !== null && typeof images === 'object') {
    for (const [key, map] of Object.entries(images as Record<string, unknown>)) {
      if (map === null || typeof map !== 'object') continue;
      tagImages[key] = Object.fromEntries(
        Object.entries(map as Record<string, unknown>).filter((e): e is [string, string] => typeof e[1] === 'string'),
      );
    }
  }
  return { values, tagImages };
}

export type VaultFilters = Partial<Record<LibraryDimension, string[]>>;

export function filterActive(filters: VaultFilters): boolean {
  return Object.values(filters).some((list) => (list?.length ?? 0) > 0);
}

/** The filter selects: the dimensions with catalog values or a filter, in dimension order, values sorted. */
export function filterChoices(catalog: TagCatalog, filters: VaultFilters): { key: LibraryDimension; values: string[] }[] {
  return LIBRARY_DIMENSIONS.filter((key) => catalog.values[key].length > 0 || (filters[key]?.length ?? 0) > 0).map(
    (key) => ({ key, values: [...catalog.values[key]].sort((a, b) => a.localeCompare(b)) }),
  );
}

/** The filters with one dimension set to `value`, or cleared when `value` is "". */
export function withFilter(filters: VaultFilters, key: LibraryDimension, value: string): VaultFilters {
  const next = { ...filters };
  if (value === '') delete next[key];
  else next[key] = [value];
  return next;
}

/** The non-empty folder names of a library path. */
export function pathSegments(path: string): string[] {
  return path.split('/').filter((s) => s !== '');
}

/** The path of a folder opened from `path`. */
export function folderPath(path: string, folder: string): string {
  return path === '' ? folder : `${path}/${folder}`;
}

/** The path of breadcrumb `i` (the first `i` + 1 segments). */
export function crumbPath(path: string, i: number): string {
  return pathSegments(path)
    .slice(0, i + 1)
    .join('/');
}

const MISSING_LIBRARY = /not enabled|not found|404|notfound|nolibrary|missing library/i;

/** A listing failure that means the company has no library: a state of its own, not an error. */
export function isLibraryMissing(message: string): boolean {
  return MISSING_LIBRARY.test(message);
}

/** The image files that need a thumbnail asked for: no cover, an original, none asked yet. */
export function thumbnailCandidates(entries: readonly VaultEntry[], known: ReadonlyMap<string, string>): VaultEntry[] {
  return entries.filter((e) => e.type === 'file' && e.assetType === 'image' && !e.coverImage && e.hasOriginal && !known.has(e.id));
}

/**
 * Asks for every candidate's address at once and adds those that came back to `known`; one
 * failure keeps none of the batch (the error is thrown, `known` left as it was).
 */
export async function thumbnailBatch(
  candidates: readonly VaultEntry[],
  known: ReadonlyMap<string, string>,
  originalUrl: (id: string) => Promise<string | null>,
): Promise<Map<string, string>> {
  const urls = await Promise.all(candidates.map((entry) => originalUrl(entry.id)));
  const next = new Map(known);
  candidates.forEach((entry, i) => {
    const url = urls[i];
    if (url) next.set(entry.id, url);
  });
  return next;
}
