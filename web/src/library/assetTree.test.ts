import { describe, expect, it } from 'vitest';
import type { ChildScope, CollectionAsset } from '../broker/graph';
import {
  assetDisplayName,
  buildTreeRows,
  crumbPath,
  filterChoices,
  isLibraryMissing,
  movableRows,
  moveTargets,
  parseCatalog,
  thumbnailBatch,
  thumbnailCandidates,
  toVaultEntry,
  type TreeNodeEntry,
} from './assetTree';

const scope = (id: string, name: string, kind = 'base:Collection'): ChildScope => ({ id, name, assetCount: 0, kind });
const asset = (id: string, name: string): CollectionAsset => ({ id, name, size: undefined, status: undefined, content_hash: undefined });

function tree(entries: Record<string, [ChildScope[], CollectionAsset[]]>): Map<string, TreeNodeEntry> {
  return new Map(Object.entries(entries).map(([id, [collections, assets]]) => [id, { collections, assets }]));
}

describe('the asset tree rows', () => {
  const cache = tree({
    T: [[scope('d', 'dailies'), scope('misc', 'Misc'), scope('pkg', 'Desktop Uploads', 'base:Package')], [asset('r', 'Root clip')]],
    d: [[scope('show', 'Show A')], []],
    show: [[scope('day', '2026-03-01'), scope('inner', 'Dailies')], []],
    misc: [[scope('m2', 'Dailies')], [asset('x', 'x')]],
    m2: [[scope('m3', 'Sub')], []],
    m3: [[scope('m4', 'Date')], []],
    inner: [[], [asset('z', 'Zulu'), asset('b', 'beta'), asset('e', 'Éclair'), asset('p', 'Pilot (AS-11 master)'), asset('a1', 'alpha')]],
  });

  it('counts shoot levels from a top-level "Dailies" in any case and keeps counting through a deeper one', () => {
    const rows = buildTreeRows('T', cache, new Set(['d', 'show', 'misc', 'm2', 'm3']));
    const shootDates = rows.filter((r) => r.kind === 'collection' && r.isShootDate).map((r) => r.id);
    // dailies(0) → Show A(1) → the date and a nested "Dailies" (2); a "Dailies" under an uncounted
    // collection starts its own count: m2(0) → m3(1) → m4(2).
    expect(shootDates).toEqual(['day', 'inner', 'm4']);
  });

  it('walks only open collections, child scopes before assets, assets by display name ignoring case and accents', () => {
    const rows = buildTreeRows('T', cache, new Set(['d', 'show', 'inner']));
    expect(rows.map((r) => [r.kind === 'collection' ? `+${r.name}` : r.name, r.depth])).toEqual([
      ['+dailies', 0],
      ['+Show A', 1],
      ['+2026-03-01', 2],
      ['+Dailies', 2],
      ['alpha', 3],
      ['beta', 3],
      ['Éclair', 3],
      ['Pilot — 30min', 3],
      ['Zulu', 3],
      ['+Misc', 0],
      ['+Desktop Uploads', 0],
      ['Root clip', 0],
    ]);
    const pilot = rows.find((r) => r.id === 'p');
    expect(pilot).toMatchObject({ kind: 'asset', parentId: 'inner' });
  });

  it('moves only the selected assets that show, in row order; targets are the root’s collections', () => {
    const rows = buildTreeRows('T', cache, new Set(['d', 'show', 'inner']));
    const moving = movableRows(rows, new Set(['x', 'b', 'r', 'a1']));
    expect(moving.map((r) => [r.id, r.parentId])).toEqual([
      ['a1', 'inner'],
      ['b', 'inner'],
      ['r', 'T'],
    ]);
    expect(moveTargets(cache.get('T')).map((s) => s.id)).toEqual(['d', 'misc']);
  });

  it.each([
    ['Pilot (AS-11 master)', 'Pilot — 30min'],
    ['Pilot  ( as-11 MASTER )  ', 'Pilot — 30min'],
    ['Pilot - 3min (test)', 'Pilot — 3min'],
    ['Pilot—3min (test)', 'Pilot — 3min'],
    ['Pilot 3min (test)', 'Pilot 3min (test)'],
    ['AS-11 master notes', 'AS-11 master notes'],
  ])('shows %j as %j', (name, shown) => {
    expect(assetDisplayName(name)).toBe(shown);
  });
});

describe('the vault browser', () => {
  it.each([
    ['web-api2 company.library.listAssets failed: 404', true],
    ['listVaultAssets failed: NotFound', true],
    ['listVaultAssets failed: noLibrary', true],
    ['Library not enabled for this company', true],
    ['boom', false],
    ['web-api2 company.library.listAssets failed: 500', false],
  ])('%j means a missing library: %s', (message, missing) => {
    expect(isLibraryMissing(message)).toBe(missing);
  });

  const image = (id: string, extra: Record<string, unknown> = {}) =>
    toVaultEntry({ id, name: `${id}.jpg`, type: 'file', assetType: 'image', hasOriginal: true, ...extra });

  it('keeps none of a thumbnail batch with one failure, and the earlier batches’ addresses', async () => {
    const entries = [image('i1'), image('i2'), image('i3', { coverImage: 'https://c/3.jpg' }), image('i4', { hasOriginal: false }), image('i5')];
    const known = new Map([['i5', 'https://s/5.jpg']]);
    const candidates = thumbnailCandidates(entries, known);
    expect(candidates.map((e) => e.id)).toEqual(['i1', 'i2']);

    const failing = (id: string) => (id === 'i2' ? Promise.reject(new Error('denied')) : Promise.resolve(`https://s/${id}.jpg`));
    await expect(thumbnailBatch(candidates, known, failing)).rejects.toThrow('denied');
    expect([...known]).toEqual([['i5', 'https://s/5.jpg']]);

    const some = (id: string) => Promise.resolve(id === 'i2' ? null : `https://s/${id}.jpg`);
    expect([...(await thumbnailBatch(candidates, known, some))]).toEqual([
      ['i5', 'https://s/5.jpg'],
      ['i1', 'https://s/i1.jpg'],
    ]);
  });

  it('offers the dimensions with catalog values or a filter, in dimension order, values sorted', () => {
    const catalog = parseCatalog({ camera: ['B', 'a', 7], project: ['Zed', 'Alpha'], season: [], tagImages: { project: { Zed: 'https://i/z.png', bad: 3 } } });
    expect(filterChoices(catalog, { location: ['Harbour'] })).toEqual([
      { key: 'project', values: ['Alpha', 'Zed'] },
      { key: 'camera', values: ['a', 'B'] },
      { key: 'location', values: [] },
    ]);
    expect(catalog.tagImages).toEqual({ project: { Zed: 'https://i/z.png' } });
  });

  it('reads entries defensively and keeps the first segments of a path per breadcrumb', () => {
    expect(toVaultEntry({ id: 'f', name: 7, type: 'folder', dimensions: { camera: ['A'], season: '', x: 3 } })).toMatchObject({
      name: '',
      type: 'folder',
      duration: null,
      dimensions: { camera: 'A' },
    });
    expect([crumbPath('Show/Day 1/Cam A', 0), crumbPath('Show/Day 1/Cam A', 1)]).toEqual(['Show', 'Show/Day 1']);
  });
});
