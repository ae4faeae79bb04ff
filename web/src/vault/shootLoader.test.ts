import '../../test/pageGlobals';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ShootAsset, ShootSeed } from '../../test/platform';
import { useStandIn } from '../../test/platform/standIn';
import { advanceUntil, until } from '../../test/platform/until';
import { BrokerClient } from '../broker/client';
import { collectionAssets } from '../broker/graph';
import { SHOOT_PROXY_VARIANTS } from '../broker/variants';
import { createEditSession, currentSessionId, editSessions } from '../documents/editStores';
import { errorText } from '../services/errorText';
import { createShootLoads, loadShoot, refreshClipUrl, type ShootRecord } from './shootLoader';
import type { VaultShoot } from './workspaceModel';

const [H265_INTRA, H264_INTRA, H265_GOP] = SHOOT_PROXY_VARIANTS;
const T = 't1';
const standIn = useStandIn();
const broker = () => standIn().broker;
let client: BrokerClient;
let asks: { method: string; params: Record<string, unknown> }[];

function seed(...shoots: ShootSeed[]): void {
  broker().state({
    tokens: [{ token: 'tok', user: 'ann' }],
    nodes: [{ id: T, kind: 'base:Tenant', name: 'Studio' }],
    shoots,
  });
}

const shoot = (id: string, name: string, assets: ShootAsset[]): ShootSeed => ({ parent: T, id, name, assets });

beforeEach(async () => {
  seed();
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'], now: 1_000_000 });
  client = new BrokerClient(standIn().urls.broker, 'tok');
  // The socket opens before any load, so fake time passes only while a load waits on it.
  await collectionAssets(client, T, 'col:none');
  asks = [];
  const query = client.query.bind(client);
  vi.spyOn(client, 'query').mockImplementation((method, scope, params) => {
    asks.push({ method, params: params as Record<string, unknown> });
    return query(method, scope, params);
  });
});

afterEach(() => {
  vi.useRealTimers();
  client.dispose();
});

/** The outcome of some work, readable before it settles. */
function watch<V>(work: Promise<V>) {
  const seen: { settled: boolean; value?: V; error?: string } = { settled: false };
  work.then(
    (value) => Object.assign(seen, { settled: true, value }),
    (err: unknown) => Object.assign(seen, { settled: true, error: errorText(err) }),
  );
  return seen;
}

function load(collectionId: string, shootName: string) {
  const trail: string[] = [];
  const work = loadShoot({ client, tenantId: T, collectionId, shootName, trace: (line) => trail.push(line) });
  return { work, trail };
}

/** The proxy variants the loader asked for of one asset, in order. */
const variantsAsked = (assetId: string) =>
  asks.filter((a) => a.method === 'GetAssetUrl' && a.params.asset_id === assetId).map((a) => a.params.variant);

const clipsOf = (record: ShootRecord) =>
  record.tracks.map((t) => [t.cameraRoll, t.playableClips.map((c) => [c.name, c.tc.startTcMs]), t.trackStartMs, t.trackEndMs]);

describe('loading a shoot', () => {
  it('makes one track per angle, clips chained from 0 in name order, angles in order', async () => {
    seed(shoot('col:1', 'Day 1', ['B 001', 'A 002', 'A 001']));
    const { work, trail } = load('col:1', 'Day 1');
    const record = await work;
    // The record is what the vault workspace takes, as it is.
    const shown: VaultShoot = record;
    expect(clipsOf(record)).toEqual([
      ['A', [['A 001', 0], ['A 002', 1_800_000]], 0, 3_600_000],
      ['B', [['B 001', 0]], 0, 1_800_000],
    ]);
    const a001 = record.tracks[0].clips[0];
    expect(a001).toMatchObject({ assetId: 'col:1/2', cameraRoll: 'A', diskLabel: 'A', rushFileId: null, transcoding: false });
    expect(a001.tc).toMatchObject({ fps: 25, tcString: '00:00:00:00', durationMs: 1_800_000, source: 'extracted' });
    expect(record.tracks[0]).toMatchObject({ totalCount: 2, withTcCount: 2, transcodingCount: 0 });
    expect(Object.keys(record.urlByAssetId).sort()).toEqual(['col:1/0', 'col:1/1', 'col:1/2']);
    expect(a001.proxyUrl).toBe(record.urlByAssetId['col:1/2']);
    expect(a001.proxyUrl).toContain(H265_INTRA);
    expect(variantsAsked('col:1/2')).toEqual([H265_INTRA]);
    expect(shown).toMatchObject({ shootName: 'Day 1', shootCollectionId: 'col:1', skipped: [] });
    expect(trail[0]).toBe('[vault] loading shoot “Day 1” (collection col:1, tenant t1)');
    expect(trail.at(-1)).toBe('[vault] shoot “Day 1”: 2 angle(s), 3 clip(s), 0 skipped');
  });

  it('plays a clip that has only the long-GOP proxy, and says so', async () => {
    seed(shoot('col:1', 'Day 1', ['A 001', { name: 'A 003', proxies: 'gop' }]));
    const { work, trail } = load('col:1', 'Day 1');
    const record = await work;
    expect(clipsOf(record)).toEqual([['A', [['A 001', 0], ['A 003', 1_800_000]], 0, 3_600_000]]);
    expect(record.tracks[0].clips[1].proxyUrl).toContain(H265_GOP);
    expect(variantsAsked('col:1/1')).toEqual([H265_INTRA, H264_INTRA, H265_GOP]);
    expect(trail).toContain('[vault] A 003: only long-GOP proxy available — playback will be slow (no all-intra variant)');
    expect(trail.filter((l) => l.includes('long-GOP'))).toHaveLength(1);
  });

  it('goes on to the next variant when one fails', async () => {
    seed(shoot('col:1', 'Day 1', ['A 001']));
    broker().fault({ kind: 'error', code: -32603, message: 'signing failed', method: 'GetAssetUrl', params: { variant: H265_INTRA } });
    const record = await load('col:1', 'Day 1').work;
    expect(record.tracks[0].clips[0].proxyUrl).toContain(H264_INTRA);
    expect(variantsAsked('col:1/0')).toEqual([H265_INTRA, H264_INTRA]);
  });

  it('waits 15 s for a silent variant, then goes on to the next', async () => {
    seed(shoot('col:1', 'Day 1', ['A 001']));
    broker().fault({ kind: 'hold', method: 'GetAssetUrl', params: { variant: H265_INTRA } });
    const seen = watch(load('col:1', 'Day 1').work);
    await until(() => variantsAsked('col:1/0').length === 1, 'the first variant asked for');
    await vi.advanceTimersByTimeAsync(14_999);
    expect(variantsAsked('col:1/0')).toEqual([H265_INTRA]);
    await vi.advanceTimersByTimeAsync(1);
    expect(variantsAsked('col:1/0')).toEqual([H265_INTRA, H264_INTRA]);
    await until(() => seen.settled, 'the load');
    expect(seen.value!.tracks[0].clips[0].proxyUrl).toContain(H264_INTRA);
  });

  it('skips assets no variant answers for, and fails when no camera is left', async () => {
    seed(shoot('col:3', 'Day 3', ['A 001', { name: 'B 001', proxies: 'none' }]));
    broker().fault({ kind: 'hold', method: 'GetAssetUrl', params: { asset_id: 'col:3/0' }, times: 'always' });
    const { work, trail } = load('col:3', 'Day 3');
    const seen = watch(work);
    // Each variant of the silent asset is given its full 15 s.
    for (let asked = 1; asked <= 3; asked++) {
      await until(() => variantsAsked('col:3/0').length === asked, `variant ${asked} asked for`);
      await vi.advanceTimersByTimeAsync(14_999);
      expect(variantsAsked('col:3/0')).toHaveLength(asked);
      await vi.advanceTimersByTimeAsync(1);
    }
    await until(() => seen.settled, 'the load');
    expect(seen.error).toBe('No playable cameras found in “Day 3”.');
    expect(variantsAsked('col:3/0')).toEqual([H265_INTRA, H264_INTRA, H265_GOP]);
    expect(trail).toEqual(
      expect.arrayContaining([
        '[vault] skipped A 001: no playable proxy variant (orphan?)',
        '[vault] skipped B 001: no playable proxy variant (orphan?)',
        '[vault] shoot “Day 3”: 0 angle(s), 0 clip(s), 2 skipped',
      ]),
    );
  });

  it('gives up on a listing that is not answered within 20 s', async () => {
    seed(shoot('col:1', 'Day 1', ['A 001']));
    broker().fault({ kind: 'hold', method: 'GraphQuery' });
    const seen = watch(load('col:1', 'Day 1').work);
    await vi.advanceTimersByTimeAsync(19_999);
    expect(seen.settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(seen.error).toBe('timeout: listAssetsInCollection');
    expect(variantsAsked('col:1/0')).toEqual([]);
  });

  it('asks for at most 8 addresses at once and keeps the listing order', async () => {
    // Names run backwards against the listing; every fifth asset has no proxy.
    const assets: ShootAsset[] = Array.from({ length: 40 }, (_, i) => ({
      name: `${'ABCD'[i % 4]} ${String(40 - i).padStart(3, '0')}`,
      proxies: i % 5 === 0 ? 'none' : i % 3 === 0 ? 'gop' : 'intra',
    }));
    seed(shoot('col:1', 'Day 1', assets));
    broker().fault({ kind: 'late', method: 'GetAssetUrl', ms: 10, spreadMs: 190, times: 'always' });
    const { work } = load('col:1', 'Day 1');
    const peak = () => broker().log().peakInFlight.GetAssetUrl ?? 0;
    await until(() => peak() >= 8, 'eight look-ups at the broker');
    const seen = watch(work);
    // The broker's late answers come as fake time passes.
    await advanceUntil(vi.advanceTimersByTimeAsync, () => seen.settled, 'the load');
    const record = seen.value;
    expect(peak()).toBe(8);

    const listed = assets.map((a, i) => ({ id: `col:1/${i}`, ...(a as { name: string; proxies: string }) }));
    expect(record!.skipped.map((s) => s.assetId)).toEqual(listed.filter((a) => a.proxies === 'none').map((a) => a.id));
    expect(record!.skipped[0]).toEqual({ cameraRoll: 'A', assetId: 'col:1/0', name: 'A 040', reason: 'no playable proxy variant (orphan?)' });
    expect(Object.keys(record!.urlByAssetId)).toEqual(listed.filter((a) => a.proxies !== 'none').map((a) => a.id));
    for (const track of record!.tracks) {
      const names = track.clips.map((c) => c.name);
      expect(names).toEqual([...names].sort());
      expect(track.clips.map((c) => c.tc.startTcMs)).toEqual(names.map((_, i) => i * 1_800_000));
    }
    expect(record!.tracks.map((t) => [t.cameraRoll, t.clips.length])).toEqual([
      ['A', 8],
      ['B', 8],
      ['C', 8],
      ['D', 8],
    ]);
  });
});

describe('shoot loads on one screen', () => {
  const X = shoot('col:x', 'Day 1', ['A 001']);
  const Y = shoot('col:y', 'Day 2', ['B 001']);
  const args = (collectionId: string, shootName: string) => ({ collectionId, shootName });
  const signedIn = () => ({ client, tenantId: T });
  const listingOf = (id: string) => () =>
    broker()
      .log()
      .calls.some((c) => c.method === 'GraphQuery' && (c.params as { from?: string }).from === id);
  const recordedShoot = (sessionId: string) => get(editSessions).find((s) => s.id === sessionId)?.shootCollectionId;

  beforeEach(() => {
    seed(X, Y);
    vi.spyOn(console, 'info').mockImplementation(() => {});
  });
  afterEach(() => currentSessionId.set(null));

  it.each([
    ['answers', () => broker().fault({ kind: 'release' })],
    ['times out', () => vi.advanceTimersByTimeAsync(20_000)],
  ])('keeps the newer shoot when an older load %s after it', async (_, endOlder) => {
    const sessionId = createEditSession('Dailies', 'ann');
    broker().fault({ kind: 'hold', method: 'GraphQuery', params: { from: 'col:x' } });
    const loads = createShootLoads(signedIn);
    const older = loads.load(args('col:x', 'Day 1'));
    await until(listingOf('col:x'), 'the older listing');
    await loads.load(args('col:y', 'Day 2'));
    expect(get(loads.state)).toMatchObject({ shoot: { shootCollectionId: 'col:y' }, loading: false, error: null });

    await endOlder();
    await older;
    expect(get(loads.state)).toMatchObject({ shoot: { shootCollectionId: 'col:y' }, loading: false, error: null });
    expect(recordedShoot(sessionId)).toBe('col:y');
  });

  it('starts nothing without a signed-in tenant, and keeps the shoot shown', async () => {
    let source: ReturnType<typeof signedIn> | null = signedIn();
    const loads = createShootLoads(() => source);
    await loads.load(args('col:x', 'Day 1'));
    source = null;
    await loads.load(args('col:y', 'Day 2'));
    expect(get(loads.state)).toMatchObject({ shoot: { shootCollectionId: 'col:x' }, loading: false, error: null });
  });

  it('stays loading when an older load finishes first', async () => {
    const sessionId = createEditSession('Dailies', 'ann');
    broker().fault({ kind: 'hold', method: 'GraphQuery', params: { from: 'col:y' } });
    const loads = createShootLoads(signedIn);
    const older = loads.load(args('col:x', 'Day 1'));
    const newer = loads.load(args('col:y', 'Day 2'));
    await older;
    expect(get(loads.state)).toEqual({ shoot: null, loading: true, error: null });
    expect(recordedShoot(sessionId)).toBeUndefined();

    await until(listingOf('col:y'), 'the newer listing held');
    broker().fault({ kind: 'release' });
    await newer;
    expect(get(loads.state)).toMatchObject({ shoot: { shootName: 'Day 2' }, loading: false, error: null });
    expect(recordedShoot(sessionId)).toBe('col:y');
  });

  it('shows a failed load until its error is cleared, and drops a load that Back left behind', async () => {
    const loads = createShootLoads(signedIn);
    await loads.load(args('col:none', 'Day 9'));
    expect(get(loads.state)).toEqual({ shoot: null, loading: false, error: 'No playable cameras found in “Day 9”.' });
    loads.clearError();
    expect(get(loads.state).error).toBeNull();

    broker().fault({ kind: 'hold', method: 'GraphQuery' });
    const left = loads.load(args('col:x', 'Day 1'));
    expect(get(loads.state).loading).toBe(true);
    loads.clear();
    await until(listingOf('col:x'), 'the listing held');
    broker().fault({ kind: 'release' });
    await left;
    expect(get(loads.state)).toEqual({ shoot: null, loading: false, error: null });
  });
});

describe('a fresh clip address', () => {
  it.each([
    ['the first proxy there is', 'intra', H265_INTRA],
    ['the long-GOP proxy when it is the only one', 'gop', H265_GOP],
  ] as const)('is %s', async (_, proxies, variant) => {
    seed(shoot('col:1', 'Day 1', [{ name: 'A 001', proxies }]));
    const url = await refreshClipUrl({ client, tenantId: T, assetId: 'col:1/0' });
    expect(url).toContain(variant);
    expect(url).toContain('expires=');
  });

  it.each([
    ['without a client', { client: null, tenantId: T }, 'Not signed in'],
    ['without a tenant', { tenantId: null }, 'Not signed in'],
    ['of an asset without proxies', { tenantId: T, assetId: 'col:1/1' }, 'no playable proxy variant for this asset'],
  ])('fails %s', async (_, given, message) => {
    seed(shoot('col:1', 'Day 1', ['A 001', { name: 'A 002', proxies: 'none' }]));
    await expect(refreshClipUrl({ client, assetId: 'col:1/0', ...given } as Parameters<typeof refreshClipUrl>[0])).rejects.toThrow(
      message,
    );
  });
});
