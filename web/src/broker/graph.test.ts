import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { patternBytes, type BrokerSeed, type SeedNode } from '../../test/platform';
import { useStandIn } from '../../test/platform/standIn';
import { BrokerClient } from './client';
import * as graph from './graph';
import { CLUSTER_SCOPE, tenantScope } from './wire';

const standIn = useStandIn();
let client: BrokerClient;

const T = 't1';
const SCOPE = tenantScope(T);
const LEDGER = 'aggregate:tenant:t1';

const NODES: SeedNode[] = [
  { id: 't1', kind: 'base:Tenant', name: 'Studio One', role: 'editor' },
  { id: 't2', kind: 'base:Tenant', name: '', role: 'viewer' },
  { id: 'col:day1', kind: 'base:Collection', name: 'Day 1', parent: 't1' },
  { id: 'col:day2', kind: 'base:Collection', parent: 't1' },
  { id: 'pkg:1', kind: 'base:Package', name: 'Upload 1', parent: 'col:day1' },
  { id: 'src:cam', kind: 'base:Source', name: 'Camera A', parent: 't1' },
  {
    id: 'asset:a',
    kind: 'qrv:Asset',
    name: 'A001.mov',
    parent: 'col:day1',
    props: { size: 4096, status: 'ready', content_hash: 'h-a' },
    variants: [
      { kind: 'variant-h264-gop-fragmented', props: { size: 3000 } },
      { kind: 'export-prores_422', props: { size: 9000 } },
      { kind: 'variant-playlist-pl1', props: {} },
    ],
  },
  { id: 'asset:b', kind: 'qrv:Asset', name: 'B001.mov', parent: 'col:day1', nested: true, props: { size: 10, status: 'new' } },
  { id: 'asset:c', kind: 'qrv:Asset', name: 'C001.mov', parent: 'pkg:1', props: {} },
  { id: 'tr:1', kind: 'qrv:Transcript', parent: 'asset:a', props: { status: 'completed', provider: 'deepgram', language: 'en', word_count: 42 } },
  { id: 'tr:2', kind: 'qrv:Transcript', parent: 'asset:a', nested: true, props: { summary: 'short talk' } },
];

const SEED: BrokerSeed = {
  tokens: [{ token: 'tok', user: 'ann' }],
  nodes: NODES,
  edges: [
    { from: 'asset:c', kind: 'InPackage', to: 'pkg:1' },
    { from: 'asset:b', kind: 'FromSource', to: 'src:cam' },
    { from: 'asset:a', kind: 'HasTranscript', to: 'tr:1' },
    { from: 'asset:a', kind: 'HasTranscript', to: 'tr:2' },
  ],
};

beforeEach(() => {
  standIn().broker.state(SEED);
  client = new BrokerClient(standIn().urls.broker, 'tok');
});

afterEach(() => client.dispose());

const calls = () => standIn().broker.log().calls;
const lastCall = () => calls().at(-1);

describe('every operation sends its method and parameters and reads its answer', () => {
  const cases: [string, () => Promise<unknown>, { method: string; scope: string; params: unknown }, unknown][] = [
    [
      'getAsset',
      () => graph.getAsset(client, T, 'asset:b'),
      { method: 'GetAsset', scope: SCOPE, params: { tenant_id: T, asset_id: 'asset:b' } },
      { asset: { id: 'asset:b', name: 'B001.mov', size: 10, status: 'new' }, variants: [] },
    ],
    [
      'streamUrl',
      async () => new URL(await graph.streamUrl(client, T, 'asset:a', 60)).pathname,
      { method: 'GetStreamUrl', scope: SCOPE, params: { tenant_id: T, asset_id: 'asset:a', ttl_secs: 60 } },
      '/o/t1/asset%3Aa/stream.m3u8',
    ],
    [
      'getProxyUrl',
      async () => new URL(await graph.getProxyUrl(client, T, 'asset:a')).pathname,
      { method: 'GetProxyUrl', scope: SCOPE, params: { tenant_id: T, asset_id: 'asset:a', ttl_secs: 3600 } },
      '/o/t1/asset%3Aa/variant-h264-gop-fragmented',
    ],
    [
      'exportDeliverable',
      () => graph.exportDeliverable(client, T, 'asset:a', 'h264_720p', { in_point: 10, out_point: null, frame_rate: 25 }),
      {
        method: 'TriggerSaga',
        scope: SCOPE,
        params: {
          tenant_id: T,
          asset_id: 'asset:a',
          recipe: 'export_deliverable',
          extra_context: { format: 'h264_720p', in_point: 10, frame_rate: 25 },
        },
      },
      'saga:1',
    ],
    [
      'produceProxyFromVariant',
      () => graph.produceProxyFromVariant(client, T, 'asset:a', 'export-prores_422'),
      {
        method: 'TriggerSaga',
        scope: SCOPE,
        params: {
          tenant_id: T,
          asset_id: 'asset:a',
          recipe: 'produce_proxy_from_variant',
          extra_context: { source_variant: 'export-prores_422' },
        },
      },
      'saga:1',
    ],
    [
      'startTranscription, defaults',
      () => graph.startTranscription(client, T, 'asset:a'),
      {
        method: 'TriggerSaga',
        scope: SCOPE,
        params: { tenant_id: T, asset_id: 'asset:a', recipe: 'transcribe', extra_context: { provider: 'deepgram', audio_track: 0 } },
      },
      'saga:1',
    ],
    [
      'startTranscription, iso mics',
      () =>
        graph.startTranscription(client, T, 'asset:a', {
          mics: [{ track: 2, speaker: 'Ann' }],
          audio_track: 3,
          threshold_db: -35,
          source_variant: 'variant-h265-gop-fragmented',
        }),
      {
        method: 'TriggerSaga',
        scope: SCOPE,
        params: {
          tenant_id: T,
          asset_id: 'asset:a',
          recipe: 'transcribe',
          extra_context: {
            provider: 'deepgram',
            mics: [{ track: 2, speaker: 'Ann' }],
            gate: { threshold_db: -35 },
            source_variant: 'variant-h265-gop-fragmented',
          },
        },
      },
      'saga:1',
    ],
    [
      'startTranscription, empty mics and a threshold',
      () => graph.startTranscription(client, T, 'asset:a', { provider: 'other', mics: [], threshold_db: -20, segment: { from_ms: 0 } }),
      {
        method: 'TriggerSaga',
        scope: SCOPE,
        params: {
          tenant_id: T,
          asset_id: 'asset:a',
          recipe: 'transcribe',
          extra_context: { provider: 'other', audio_track: 0, segment: { from_ms: 0 } },
        },
      },
      'saga:1',
    ],
    [
      'exportConcat',
      () =>
        graph.exportConcat(client, T, [{ asset_id: 'asset:a', in_ms: 0, out_ms: 1000 }], 'h264_720p', {
          output_label: 'Cut 1',
          quality_target: null,
        }),
      {
        method: 'ExportConcat',
        scope: SCOPE,
        params: {
          tenant_id: T,
          segments: [{ asset_id: 'asset:a', in_ms: 0, out_ms: 1000 }],
          output_kind: 'media',
          format_id: 'h264_720p',
          output_label: 'Cut 1',
        },
      },
      { saga_id: 'saga:2', deliverable_asset_id: 'asset:1' },
    ],
    [
      'createCollection under the tenant',
      () => graph.createCollection(client, T, 'Day 3'),
      { method: 'CreateCollection', scope: SCOPE, params: { name: 'Day 3', parent: T } },
      'collection:1',
    ],
    [
      'getTranscript',
      () => graph.getTranscript(client, T, 'tr:1'),
      { method: 'GetTranscript', scope: SCOPE, params: { tenant_id: T, transcript_id: 'tr:1' } },
      { utterances: [] },
    ],
    [
      'setTranscriptSpeakers',
      () => graph.setTranscriptSpeakers(client, T, 'tr:1', ['Ann', 'Bo']),
      { method: 'SetTranscriptSpeakers', scope: SCOPE, params: { tenant_id: T, transcript_id: 'tr:1', speaker_names: ['Ann', 'Bo'] } },
      undefined,
    ],
    [
      'setTranscriptSegments without speakers',
      () => graph.setTranscriptSegments(client, T, 'tr:1', { cuts: [1200] }),
      { method: 'SetTranscriptSegments', scope: SCOPE, params: { tenant_id: T, transcript_id: 'tr:1', cuts: [1200], joins: [] } },
      undefined,
    ],
    [
      'setTranscriptSegments with speakers',
      () => graph.setTranscriptSegments(client, T, 'tr:1', { speakers: [{ from_ms: 0, speaker: 'Ann' }] }),
      {
        method: 'SetTranscriptSegments',
        scope: SCOPE,
        params: { tenant_id: T, transcript_id: 'tr:1', cuts: [], joins: [], speakers: [{ from_ms: 0, speaker: 'Ann' }] },
      },
      undefined,
    ],
    [
      'setTranscriptEdits',
      () => graph.setTranscriptEdits(client, T, 'tr:1', { edits: [{ at_ms: 5, text: 'hi' }], deletes: [7] }),
      {
        method: 'SetTranscriptEdits',
        scope: SCOPE,
        params: { tenant_id: T, transcript_id: 'tr:1', edits: [{ at_ms: 5, text: 'hi' }], deletes: [7] },
      },
      undefined,
    ],
    [
      'listTenants',
      () => graph.listTenants(client),
      { method: 'Discover', scope: CLUSTER_SCOPE, params: { depth: 2 } },
      [
        { id: 't1', name: 'Studio One', role: 'editor' },
        { id: 't2', name: 't2', role: 'viewer' },
      ],
    ],
    [
      'childCollections',
      () => graph.childCollections(client, T, 'col:day1'),
      { method: 'Discover', scope: CLUSTER_SCOPE, params: { depth: 5 } },
      [{ id: 'pkg:1', name: 'Upload 1', assetCount: 1, kind: 'base:Package' }],
    ],
    [
      'childCollections of the tenant',
      () => graph.childCollections(client, T, 't1'),
      { method: 'Discover', scope: CLUSTER_SCOPE, params: { depth: 5 } },
      [
        { id: 'col:day1', name: 'Day 1', assetCount: 2, kind: 'base:Collection' },
        { id: 'col:day2', name: 'col:day2', assetCount: 0, kind: 'base:Collection' },
      ],
    ],
    [
      'collectionAssets of a collection',
      () => graph.collectionAssets(client, T, 'col:day1'),
      {
        method: 'GraphQuery',
        scope: SCOPE,
        params: { ledger: LEDGER, from: 'col:day1', edge: 'ParentScope', direction: 'in', target_kinds: ['qrv:Asset'], limit: 200 },
      },
      [
        { id: 'asset:a', name: 'A001.mov', size: 4096, status: 'ready', content_hash: 'h-a' },
        { id: 'asset:b', name: 'B001.mov', size: 10, status: 'new', content_hash: undefined },
      ],
    ],
    [
      'collectionAssets of a package',
      () => graph.collectionAssets(client, T, 'pkg:1', 'base:Package'),
      {
        method: 'GraphQuery',
        scope: SCOPE,
        params: { ledger: LEDGER, from: 'pkg:1', edge: 'InPackage', direction: 'in', target_kinds: ['qrv:Asset'], limit: 200 },
      },
      [{ id: 'asset:c', name: 'C001.mov', size: undefined, status: undefined, content_hash: undefined }],
    ],
    [
      'collectionAssets of a source',
      async () => (await graph.collectionAssets(client, T, 'src:cam', 'base:Source')).map((a) => a.id),
      {
        method: 'GraphQuery',
        scope: SCOPE,
        params: { ledger: LEDGER, from: 'src:cam', edge: 'FromSource', direction: 'in', target_kinds: ['qrv:Asset'], limit: 200 },
      },
      ['asset:b'],
    ],
    [
      'assetTranscripts',
      () => graph.assetTranscripts(client, T, 'asset:a'),
      { method: 'Neighbours', scope: SCOPE, params: { node_id: 'asset:a', edges: ['HasTranscript'], directions: ['out'] } },
      [
        {
          id: 'tr:1',
          status: 'completed',
          provider: 'deepgram',
          language: 'en',
          word_count: 42,
          duration_in_seconds: undefined,
          summary: undefined,
        },
        {
          id: 'tr:2',
          status: 'running',
          provider: undefined,
          language: undefined,
          word_count: undefined,
          duration_in_seconds: undefined,
          summary: 'short talk',
        },
      ],
    ],
    [
      'transcriptAsset',
      () => graph.transcriptAsset(client, T, 'tr:1'),
      {
        method: 'Neighbours',
        scope: SCOPE,
        params: { node_id: 'tr:1', edges: ['ParentScope'], directions: ['out'], target_kinds: ['qrv:Asset'] },
      },
      { assetId: 'asset:a', assetName: 'A001.mov' },
    ],
    [
      'findAssetByName',
      () => graph.findAssetByName(client, T, 'B001.mov'),
      { method: 'GraphQuery', scope: SCOPE, params: { ledger: LEDGER, kind: 'qrv:Asset', limit: 200, cursor: null } },
      'asset:b',
    ],
    [
      'findAssetByName, none',
      () => graph.findAssetByName(client, T, 'nothing.mov'),
      { method: 'GraphQuery', scope: SCOPE, params: { ledger: LEDGER, kind: 'qrv:Asset', limit: 200, cursor: null } },
      null,
    ],
  ];

  it.each(cases)('%s', async (_name, run, sent, expected) => {
    const result = await run();
    expect(lastCall()).toMatchObject(sent);
    expect(result).toEqual(expected);
  });
});

describe('writes that change the graph', () => {
  it('moves a node: adds the new membership, then removes the old one', async () => {
    await graph.moveToCollection(client, T, 'asset:b', 'col:day2', 'col:day1');
    expect(calls().map((c) => [c.method, c.params])).toEqual([
      ['AddMembership', { node_id: 'asset:b', collection_id: 'col:day2' }],
      ['RemoveMembership', { node_id: 'asset:b', collection_id: 'col:day1' }],
    ]);
    expect((await graph.collectionAssets(client, T, 'col:day2')).map((a) => a.id)).toEqual(['asset:b']);
  });

  it.each([
    ['deleteExportVariant', graph.deleteExportVariant, 'variant-playlist-x', 'Refusing to delete non-export variant kind: variant-playlist-x'],
    ['deleteExportVariant', graph.deleteExportVariant, 'Export-h264_720p', 'Refusing to delete non-export variant kind: Export-h264_720p'],
    ['deletePlaylistVariant', graph.deletePlaylistVariant, 'export-h264_720p', 'Refusing to delete non-playlist variant kind: export-h264_720p'],
  ])('%s refuses %s before anything is sent', async (_name, del, kind, text) => {
    await expect(del(client, T, 'asset:a', kind)).rejects.toThrow(text);
    expect(standIn().broker.log().upgrades).toEqual([]);
  });

  it.each([
    [graph.deleteExportVariant, 'export-prores_422'],
    [graph.deletePlaylistVariant, 'variant-playlist-pl1'],
  ])('deletes the variant %#', async (del, kind) => {
    await del(client, T, 'asset:a', kind);
    expect(lastCall()).toMatchObject({ method: 'DeleteVariant', params: { tenant_id: T, asset_id: 'asset:a', kind } });
    const { variants } = await graph.getAsset(client, T, 'asset:a');
    expect(variants.map((v) => v.kind)).not.toContain(kind);
  });

  it('follows a saga to its end, under `saga` or at the top level of the answer', async () => {
    const sagaId = await graph.exportDeliverable(client, T, 'asset:a', 'h265_360p');
    const seen = [];
    for (let i = 0; i < 3; i++) seen.push((await graph.getSaga(client, T, sagaId)).status);
    expect(seen).toEqual(['pending', 'running', 'completed']);
    const { variants } = await graph.getAsset(client, T, 'asset:a');
    expect(variants.map((v) => v.kind)).toContain('export-h265_360p');

    standIn().broker.state({ ...SEED, sagaReply: 'flat' });
    standIn().broker.fault({ kind: 'saga-fails', recipe: 'transcribe' });
    const failing = await graph.startTranscription(client, T, 'asset:a');
    await graph.getSaga(client, T, failing);
    await graph.getSaga(client, T, failing);
    expect(await graph.getSaga(client, T, failing)).toMatchObject({
      status: 'failed',
      progress: { percent: 100 },
      steps: [{ name: 'transcribe', status: 'failed', error: 'transcribe failed' }],
    });
  });
});

describe('uploads and the object store', () => {
  it('uploads a variant in parts with the ETags the store answered, then reads it back by range', async () => {
    standIn().broker.state({ ...SEED, partSize: 1000 });
    const bytes = patternBytes(2500);
    const plan = await graph.prepareVariantUpload(client, T, 'asset:b', 'variant-h264-gop-fragmented', 2500, 'video/mp4', 'mp4');
    expect(plan).toMatchObject({ mode: 'multipart', part_size: 1000 });
    expect(plan.parts?.map((p) => p.part_number)).toEqual([1, 2, 3]);
    const parts = [];
    for (const part of plan.parts ?? []) {
      const start = (part.part_number - 1) * 1000;
      const res = await fetch(part.url, { method: 'PUT', body: new Uint8Array(bytes.subarray(start, start + 1000)) });
      expect(res.status).toBe(200);
      const etag = res.headers.get('ETag') ?? '';
      expect(etag).toMatch(/^"[0-9a-f]{32}"$/);
      parts.push({ part_number: part.part_number, etag });
    }
    await graph.completeVariantUpload(client, T, plan.upload_ticket, parts);

    const url = await graph.assetUrl(client, T, 'asset:b', 'variant-h264-gop-fragmented', 60, 'B001 proxy.mp4');
    expect(lastCall()?.params).toEqual({
      tenant_id: T,
      asset_id: 'asset:b',
      variant: 'variant-h264-gop-fragmented',
      ttl_secs: 60,
      filename: 'B001 proxy.mp4',
    });
    const ranged = await fetch(url, { headers: { Range: 'bytes=1000-1009' } });
    expect(ranged.status).toBe(206);
    expect(ranged.headers.get('Content-Range')).toBe('bytes 1000-1009/2500');
    expect(Buffer.from(await ranged.arrayBuffer())).toEqual(bytes.subarray(1000, 1010));
    const whole = await fetch(url, { method: 'HEAD' });
    expect([whole.status, whole.headers.get('Content-Length')]).toEqual([200, '2500']);
    const past = await fetch(url, { headers: { Range: 'bytes=2500-' } });
    expect([past.status, past.headers.get('Content-Range')]).toEqual([416, 'bytes */2500']);
  });

  it('refuses a completion whose part ETags do not match, and an address whose signature was altered', async () => {
    standIn().broker.state({ ...SEED, partSize: 10 });
    const plan = await graph.prepareVariantUpload(client, T, 'asset:b', 'variant-x', 15, 'video/mp4', null);
    for (const part of plan.parts ?? []) await fetch(part.url, { method: 'PUT', body: 'abcdefghij' });
    await expect(
      graph.completeVariantUpload(client, T, plan.upload_ticket, [
        { part_number: 1, etag: 'nope' },
        { part_number: 2, etag: 'nope' },
      ]),
    ).rejects.toMatchObject({ kind: 'precondition_failed' });

    const url = new URL(await graph.assetUrl(client, T, 'asset:a', 'export-prores_422'));
    url.searchParams.set('expires', String(Number(url.searchParams.get('expires')) + 1));
    expect((await fetch(url)).status).toBe(403);
  });

  it('answers a single upload with its quoted ETag, or none when the store is told to leave it out', async () => {
    const plan = await graph.prepareVariantUpload(client, T, 'asset:b', 'variant-y', 3, 'video/mp4', 'mp4');
    expect(plan.mode).toBe('single');
    const first = await fetch(plan.single_url ?? '', { method: 'PUT', body: 'abc', headers: { Origin: 'app://localhost' } });
    expect(first.headers.get('ETag')).toBe('"900150983cd24fb0d6963f7d28e17f72"');
    expect(first.headers.get('Access-Control-Expose-Headers')).toBe('ETag, Content-Range, Content-Length');
    standIn().store.fault({ kind: 'no-etag' });
    const second = await fetch(plan.single_url ?? '', { method: 'PUT', body: 'abc' });
    expect([second.status, second.headers.get('ETag')]).toEqual([200, null]);
  });
});

describe('paged queries', () => {
  function transcripts(n: number): SeedNode[] {
    return Array.from({ length: n }, (_, i) => ({
      id: `tr:${i}`,
      kind: 'qrv:Transcript',
      parent: 't1',
      props: { status: i % 2 ? 'completed' : 'running' },
    }));
  }

  it('reads 450 transcripts in pages of 200 with the cursor of the page before', async () => {
    standIn().broker.state({ tokens: SEED.tokens, nodes: [NODES[0], ...transcripts(450)] });
    const all = await graph.listTranscripts(client, T);
    expect(all).toHaveLength(450);
    expect(all[449]).toEqual({ id: 'tr:449', status: 'completed' });
    expect(calls().map((c) => (c.params as { cursor: unknown }).cursor)).toEqual([null, '200', '400']);
  });

  it('stops after 1000 pages of a broker that always names a next page', async () => {
    standIn().broker.state({ tokens: SEED.tokens, nodes: [NODES[0], ...transcripts(3)] });
    standIn().broker.fault({ kind: 'always-next' });
    await graph.listTranscripts(client, T);
    expect(calls()).toHaveLength(1000);
  });

  it('stops at the first page that holds the name it looks for', async () => {
    const assets: SeedNode[] = Array.from({ length: 450 }, (_, i) => ({
      id: `asset:n${i}`,
      kind: 'qrv:Asset',
      parent: 't1',
      // The name of a nested node is read from its properties when the summary has none.
      ...(i === 250 ? { nested: true, props: { name: 'wanted.mov' } } : { name: `clip ${i}` }),
    }));
    standIn().broker.state({ tokens: SEED.tokens, nodes: [NODES[0], ...assets] });
    expect(await graph.findAssetByName(client, T, 'wanted.mov')).toBe('asset:n250');
    expect(calls()).toHaveLength(2);
  });
});

describe('breadcrumbs', () => {
  function chain(depth: number, tenantAt: number | null): SeedNode[] {
    // node 0 is the leaf; node i's parent is node i + 1.
    return Array.from({ length: depth + 1 }, (_, i) => ({
      id: `n${i}`,
      kind: i === tenantAt ? 'base:Tenant' : i === 0 ? 'qrv:Asset' : 'base:Collection',
      name: i === 0 ? undefined : `Level ${i}`,
      parent: i < depth ? `n${i + 1}` : undefined,
    }));
  }

  it('walks at most 12 steps up a 14-deep chain', async () => {
    standIn().broker.state({ tokens: SEED.tokens, nodes: chain(14, null) });
    const crumbs = await graph.breadcrumbs(client, T, 'n0');
    expect(calls()).toHaveLength(12);
    expect(crumbs.map((c) => c.id)).toEqual(['n12', 'n11', 'n10', 'n9', 'n8', 'n7', 'n6', 'n5', 'n4', 'n3', 'n2', 'n1', 'n0']);
    expect(crumbs.at(-1)).toEqual({ id: 'n0', name: 'n0', kind: 'qrv:Asset' });
  });

  it('stops at the tenant three levels up, root first', async () => {
    standIn().broker.state({ tokens: SEED.tokens, nodes: chain(5, 3) });
    const crumbs = await graph.breadcrumbs(client, T, 'n0');
    expect(calls()).toHaveLength(3);
    expect(crumbs).toEqual([
      { id: 'n3', name: 'Level 3', kind: 'base:Tenant' },
      { id: 'n2', name: 'Level 2', kind: 'base:Collection' },
      { id: 'n1', name: 'Level 1', kind: 'base:Collection' },
      { id: 'n0', name: 'n0', kind: 'qrv:Asset' },
    ]);
  });

  it('is the node alone when it has no parent', async () => {
    expect(await graph.breadcrumbs(client, T, 't1')).toEqual([{ id: 't1', name: 'Studio One', kind: 'base:Tenant' }]);
  });
});

describe('playableUrl', () => {
  async function playable(kinds: string[]) {
    standIn().broker.state({
      tokens: SEED.tokens,
      nodes: [NODES[0], { id: 'asset:p', kind: 'qrv:Asset', parent: 't1', variants: kinds.map((kind) => ({ kind, props: {} })) }],
    });
    const url = await graph.playableUrl(client, T, 'asset:p');
    const sent = calls().at(-1);
    return { path: url && decodeURIComponent(new URL(url).pathname), method: sent?.method, params: sent?.params };
  }

  it.each([
    [['variant-h265-intra-fragmented', 'EXPORT-H264_720p'], '/o/t1/asset:p/EXPORT-H264_720p'],
    [['variant-h265-gop-fragmented', 'variant-h264-intra-fragmented'], '/o/t1/asset:p/variant-h265-gop-fragmented'],
    [['export-prores_422', 'export-dnxhd_36', 'export-aaf', 'export-xdcam_50', 'export-mpeg2-x'], '/o/t1/asset:p/export-mpeg2-x'],
  ])('downloads the first fitting kind of %j', async (kinds, path) => {
    const got = await playable(kinds);
    expect(got).toMatchObject({ path, method: 'GetAssetUrl', params: { ttl_secs: 3600 } });
  });

  it.each([['Velkora_Proxy'], ['hls-master'], ['STREAMING'], ['velkora-proxy-1080']])(
    'falls back to the stream for %s',
    async (kind) => {
      expect(await playable([kind, 'export-prores_lt'])).toMatchObject({ path: '/o/t1/asset:p/stream.m3u8', method: 'GetStreamUrl' });
    },
  );

  it('is null for an asset with nothing to play', async () => {
    expect(await playable(['export-prores_lt', 'source'])).toMatchObject({ path: null, method: 'GetAsset' });
  });
});
