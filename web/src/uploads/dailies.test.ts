import '../../test/pageGlobals';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createFile, MP4BoxBuffer, type Movie } from 'mp4box';
import { get } from 'svelte/store';
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { folderCommands } from '../../test/fakeFolderCore.mjs';
import { installFakeCore } from '../../test/fakeCore';
import { patternBytes, type BrokerSeed } from '../../test/platform';
import { useUploadsStandIn } from '../../test/platform/uploadsStandIn';
import { advanceUntil, until } from '../../test/platform/until';
import { disposeBrokerClient } from '../broker/client';
import {
  CARRIER_CONTENT_TYPE,
  CARRIER_VARIANT_KIND,
  dailiesUpload,
  runDailiesIngest,
  runReviewUpload,
  type DailiesRunResult,
} from './dailies';
import { leavingWouldLoseUploads } from './leaveGuard';
import { stubMasterBytes } from './stubMaster';

const standIn = useUploadsStandIn();
const T = 't1';
const roots: string[] = [];
afterAll(() => roots.forEach((r) => rmSync(r, { recursive: true, force: true })));

/** A folder of files of distinct bytes, by relative path. */
function folderOf(...names: string[]): string {
  const root = mkdtempSync(join(tmpdir(), 'velkora-dailies-'));
  roots.push(root);
  names.forEach((name, i) => {
    mkdirSync(dirname(join(root, name)), { recursive: true });
    writeFileSync(join(root, name), patternBytes(1500 + i * 7));
  });
  return root;
}

const SEED: BrokerSeed = {
  tokens: [{ token: 'tok', user: 'ann' }],
  nodes: [{ id: T, kind: 'base:Tenant', name: 'Studio', role: 'editor' }],
  sagaScripts: { register_probe_only: { polls: 1 } },
};

/** The core over generated folders; files named in `refused` cannot be opened. */
function useCore(refused: string[] = []) {
  return installFakeCore(
    folderCommands({
      put: async (url, init) => {
        const res = await fetch(url, { ...init, body: new Uint8Array(init.body) });
        return { status: res.status, text: await res.text() };
      },
      refused: new Set(refused),
    }),
  );
}

const graph = () => standIn().broker.graph.dump();
const nodeNamed = (name: string, parent?: string) =>
  graph().nodes.find((n) => n.name === name && (parent === undefined || n.parent === parent));
const methods = () => standIn().broker.log().calls.map((c) => c.method);
const assetsUnder = (collectionId: string) =>
  graph().nodes.filter((n) => n.kind === 'qrv:Asset' && n.parent === collectionId);
const carrierOf = (assetId: string) =>
  graph().nodes.find((n) => n.id === assetId)?.variants.find((v) => v.kind === CARRIER_VARIANT_KIND);
const storedBytes = (assetId: string, kind: string) => standIn().store.get(`${T}/${assetId}/${kind}`)?.bytes;

beforeEach(() => {
  standIn().broker.state(SEED);
  localStorage.clear();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  disposeBrokerClient();
});

describe('the stub master', () => {
  it('is one 16×16 H.264 frame of 40 ms in an MP4 that mp4box reads', () => {
    const bytes = stubMasterBytes();
    expect(bytes.length).toBeLessThan(1536);
    let movie: Movie | null = null;
    const file = createFile();
    file.onReady = (info) => (movie = info);
    const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
    file.appendBuffer(MP4BoxBuffer.fromArrayBuffer(buffer, 0));
    file.flush();
    const info = movie as Movie | null;
    expect(info).not.toBeNull();
    expect(new Set(info!.brands)).toEqual(new Set(['isom', 'iso2', 'avc1', 'mp41']));
    expect(info!.timescale).toBe(1000);
    expect(info!.tracks).toHaveLength(1);
    const [track] = info!.videoTracks;
    expect(track.codec).toMatch(/^avc1\./);
    expect([track.track_width, track.track_height]).toEqual([16, 16]);
    expect(track.nb_samples).toBe(1);
    expect(track.duration / track.timescale).toBe(0.04);
  });
});

describe('dailies ingest', () => {
  it('takes the MP4 files of any case in name order into Dailies / show / shoot, each on a stub master', async () => {
    useCore();
    const folder = folderOf('B.MP4', 'a.mp4', 'c.mov', 'sub/.hidden.mp4');
    const result = await runDailiesIngest('tok', T, folder, 'ShowA', 'Day01');

    const top = nodeNamed('Dailies', T);
    const show = nodeNamed('ShowA', top?.id);
    const shoot = nodeNamed('Day01', show?.id);
    expect(shoot).toBeDefined();
    expect(result?.shootCollectionId).toBe(shoot!.id);
    expect(result?.uploaded.map((u) => u.name)).toEqual(['a.mp4', 'B.MP4']);
    expect(result?.skipped).toEqual([]);
    expect(result?.failed).toEqual([]);
    expect(assetsUnder(shoot!.id).map((a) => a.name)).toEqual(['a.mp4', 'B.MP4']);
    for (const { name, assetId } of result!.uploaded) {
      expect(carrierOf(assetId)?.props.content_type).toBe(CARRIER_CONTENT_TYPE);
      expect(carrierOf(assetId)?.props.ext).toBe('mp4');
      expect(storedBytes(assetId, CARRIER_VARIANT_KIND)).toEqual(readFileSync(join(folder, name)));
      expect(new Uint8Array(storedBytes(assetId, 'master')!)).toEqual(stubMasterBytes());
    }
    const prepared = standIn()
      .broker.log()
      .calls.filter((c) => c.method === 'PrepareUpload')
      .map((c) => c.params as Record<string, unknown>);
    expect(prepared.map((p) => [p.filename, p.source_name, p.placement, p.recipe, p.mime])).toEqual([
      ['a.mp4', 'a.mp4', shoot!.id, 'register_probe_only', 'video/mp4'],
      ['B.MP4', 'B.MP4', shoot!.id, 'register_probe_only', 'video/mp4'],
    ]);
    expect(get(dailiesUpload)).toMatchObject({
      active: false,
      folder,
      show: 'ShowA',
      shoot: 'Day01',
      total: 2,
      uploaded: 2,
      skipped: 0,
      failed: 0,
      lastError: '',
    });
  });

  it('goes on past a failing file, then a second run skips what is done and reuses the asset that failed', async () => {
    const folder = folderOf('a.mp4', 'b.mp4', 'c.mp4');
    useCore(['b.mp4']);
    const first = await runDailiesIngest('tok', T, folder, 'S', 'D');
    expect(first?.uploaded.map((u) => u.name)).toEqual(['a.mp4', 'c.mp4']);
    expect(first?.failed).toEqual([{ name: 'b.mp4', error: `open ${join(folder, 'b.mp4')}: Permission denied` }]);
    expect(get(dailiesUpload)).toMatchObject({ active: false, uploaded: 2, skipped: 0, failed: 1, lastError: '' });
    const failedAsset = assetsUnder(first!.shootCollectionId).find((a) => a.name === 'b.mp4');
    expect(failedAsset && carrierOf(failedAsset.id)).toBeUndefined();

    vi.unstubAllGlobals();
    useCore();
    const mastersBefore = methods().filter((m) => m === 'PrepareUpload').length;
    const collectionsBefore = methods().filter((m) => m === 'CreateCollection').length;
    const second = await runDailiesIngest('tok', T, folder, 'S', 'D');
    expect(second).toEqual<DailiesRunResult>({
      shootCollectionId: first!.shootCollectionId,
      uploaded: [{ name: 'b.mp4', assetId: failedAsset!.id }],
      skipped: ['a.mp4', 'c.mp4'],
      failed: [],
    });
    expect(methods().filter((m) => m === 'PrepareUpload').length).toBe(mastersBefore);
    expect(methods().filter((m) => m === 'CreateCollection').length).toBe(collectionsBefore);
    expect(assetsUnder(first!.shootCollectionId)).toHaveLength(3);
    expect(get(dailiesUpload)).toMatchObject({ uploaded: 1, skipped: 2, failed: 0 });
  });

  it('takes only the first files by name under a limit', async () => {
    useCore();
    const folder = folderOf('e.mp4', 'd.mp4', 'c.mp4', 'b.mp4', 'a.mp4');
    const result = await runDailiesIngest('tok', T, folder, 'S', 'D', 2);
    expect(result?.uploaded.map((u) => u.name)).toEqual(['a.mp4', 'b.mp4']);
    expect(get(dailiesUpload).total).toBe(2);
  });

  it('skips a file when any same-named asset has the proxy, while a review looks only at the first of them', async () => {
    useCore();
    const seed = (parent: string) => [
      { id: `${parent}-x1`, kind: 'qrv:Asset', name: 'x.mp4', parent, variants: [{ kind: 'master', props: {} }] },
      { id: `${parent}-x2`, kind: 'qrv:Asset', name: 'x.mp4', parent, variants: [{ kind: CARRIER_VARIANT_KIND, props: {} }] },
    ];
    standIn().broker.state({
      ...SEED,
      nodes: [
        ...SEED.nodes!,
        { id: 'top', kind: 'base:Collection', name: 'Dailies', parent: T },
        { id: 'show', kind: 'base:Collection', name: 'S', parent: 'top' },
        { id: 'shoot', kind: 'base:Collection', name: 'D', parent: 'show' },
        { id: 'review', kind: 'base:Collection', name: 'Review', parent: T },
        ...seed('shoot'),
        ...seed('review'),
      ],
    });
    const folder = folderOf('x.mp4');

    const dailies = await runDailiesIngest('tok', T, folder, 'S', 'D');
    expect(dailies).toEqual({ shootCollectionId: 'shoot', uploaded: [], skipped: ['x.mp4'], failed: [] });

    const review = await runReviewUpload('tok', T, join(folder, 'x.mp4'));
    expect(review).toEqual({ assetId: 'review-x1', name: 'x.mp4' });
    expect(storedBytes('review-x1', CARRIER_VARIANT_KIND)).toEqual(readFileSync(join(folder, 'x.mp4')));
    expect(methods()).not.toContain('PrepareUpload');
    expect(methods()).not.toContain('CreateCollection');
    expect(get(dailiesUpload)).toMatchObject({
      show: 'Review',
      shoot: 'x.mp4',
      uploaded: 1,
      skipped: 0,
      result: { shootCollectionId: 'review', uploaded: [{ name: 'x.mp4', assetId: 'review-x1' }], skipped: [], failed: [] },
    });
  });

  it('counts a review whose asset already has the proxy as skipped, not uploaded', async () => {
    useCore();
    const folder = folderOf('r.mp4');
    await runReviewUpload('tok', T, join(folder, 'r.mp4'));
    const again = await runReviewUpload('tok', T, join(folder, 'r.mp4'));
    expect(again?.name).toBe('r.mp4');
    expect(get(dailiesUpload)).toMatchObject({ uploaded: 0, skipped: 1, result: { uploaded: [], skipped: ['r.mp4'] } });
    expect(assetsUnder(nodeNamed('Review', T)!.id)).toHaveLength(1);
  });

  it.each([
    { readableAfter: 3, reads: 4 },
    { readableAfter: 'never' as const, reads: 40 },
  ])('waits for a new asset readable after $readableAfter reads, 750 ms apart, then sends its proxy', async (row) => {
    useCore();
    standIn().broker.state({ ...SEED, readableAfter: row.readableAfter });
    vi.useFakeTimers({ toFake: ['setTimeout', 'Date'] });
    const folder = folderOf('a.mp4');
    let result: DailiesRunResult | null | undefined;
    void runDailiesIngest('tok', T, folder, 'S', 'D').then((r) => (result = r));
    await advanceUntil(
      async () => {
        if (vi.getTimerCount() > 0) await vi.advanceTimersToNextTimerAsync();
      },
      () => result !== undefined,
      'the run',
    );
    expect(result?.uploaded.map((u) => u.name)).toEqual(['a.mp4']);
    expect(carrierOf(result!.uploaded[0].assetId)).toBeDefined();
    // The broker's log stamps calls with the same (fake) clock; other timers may move it further.
    const at = (method: string) => standIn().broker.log().calls.filter((c) => c.method === method).map((c) => c.at);
    const reads = at('GetAsset');
    expect(reads).toHaveLength(row.reads);
    reads.slice(1).forEach((t, i) => expect(t - reads[i]).toBeGreaterThanOrEqual(750));
    if (row.readableAfter === 'never') expect(at('PrepareVariantUpload')[0] - reads.at(-1)!).toBeGreaterThanOrEqual(750);
  });

  it('answers null to any start while a run is under way, leaves its store alone and guards the page meanwhile', async () => {
    useCore();
    const folder = folderOf('a.mp4', 'b.mp4');
    standIn().broker.fault({ kind: 'hold', method: 'PrepareVariantUpload' });
    const running = runDailiesIngest('tok', T, folder, 'S', 'D');
    await until(() => methods().includes('PrepareVariantUpload'), 'the held variant upload');
    const during = get(dailiesUpload);
    expect(during).toMatchObject({ active: true, phase: 'uploading-variant', name: 'a.mp4', index: 0, total: 2 });
    const callsBefore = methods().length;

    expect(await runReviewUpload('tok', T, join(folder, 'b.mp4'))).toBeNull();
    expect(await runDailiesIngest('tok', T, folder, 'Other', 'Day')).toBeNull();
    expect(get(dailiesUpload)).toEqual(during);
    expect(methods()).toHaveLength(callsBefore);
    expect(leavingWouldLoseUploads()).toBe(true);

    standIn().broker.fault({ kind: 'release' });
    expect((await running)?.uploaded.map((u) => u.name)).toEqual(['a.mp4', 'b.mp4']);
    expect(leavingWouldLoseUploads()).toBe(false);
  });

  it('fails the whole run when its folder cannot be listed', async () => {
    useCore();
    const missing = join(tmpdir(), 'velkora-no-such-folder');
    expect(await runDailiesIngest('tok', T, missing, 'S', 'D')).toBeNull();
    expect(get(dailiesUpload)).toMatchObject({ active: false, lastError: `Not a folder: ${missing}`, result: null });
  });
});
