import '../../test/pageGlobals';
import { readFileSync } from 'node:fs';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore } from '../../test/fakeCore';
import { httpTextHandlers } from '../../test/fakeTextCore.mjs';
import { NodeXhr } from '../../test/nodeXhr';
import { SAMPLE_SEGMENT } from '../../test/editSegment.mjs';
import type { BrokerSeed } from '../../test/platform';
import { useStandIn } from '../../test/platform/standIn';
import { BrokerClient } from '../broker/client';
import { deletePlaylistVariant } from '../broker/graph';
import { msToTimecode } from '../timeline/timecode';
import {
  CARRIER_SOURCE_NAME,
  CARRIER_STUB_PATH,
  deletePlaylist,
  findCarrier,
  listPlaylists,
  loadPlaylist,
  newPlaylistId,
  playlistDocument,
  playlistSegments,
  productionSessionsKind,
  readAudioLabels,
  readEditSessions,
  readProductionSessions,
  savePlaylist,
  writeAudioLabels,
  writeEditSessions,
  writeProductionSessions,
} from './carrier';
import type { EditSegment } from './editSegment';

const standIn = useStandIn();
const T = 't1';
const CARRIER = 'asset:carrier';
const NOW = 1_767_225_600_000;

const SEED: BrokerSeed = {
  tokens: [{ token: 'tok', user: 'ann' }],
  nodes: [{ id: T, kind: 'base:Tenant', name: 'Studio', role: 'editor' }],
  sagaScripts: { register_probe_only: { polls: 1 } },
};

const WITH_CARRIER: BrokerSeed = {
  ...SEED,
  nodes: [...SEED.nodes!, { id: CARRIER, kind: 'qrv:Asset', name: CARRIER_SOURCE_NAME, parent: T }],
};

const STUB = readFileSync(new URL('../../public/playlist-carrier-stub.mp4', import.meta.url));

let client: BrokerClient;
/** The status the page's origin answers for the stub. */
let stubStatus = 200;

beforeEach(() => {
  standIn().broker.state(SEED);
  standIn().store.state({});
  localStorage.clear();
  stubStatus = 200;
  installFakeCore(httpTextHandlers());
  const network = globalThis.fetch;
  vi.stubGlobal('fetch', (url: string, init?: RequestInit) =>
    url === CARRIER_STUB_PATH
      ? Promise.resolve(new Response(stubStatus === 200 ? STUB : 'missing', { status: stubStatus }))
      : network(url, init),
  );
  vi.stubGlobal('XMLHttpRequest', NodeXhr);
  client = new BrokerClient(standIn().urls.broker, 'tok');
});

afterEach(() => client.dispose());

const calls = (method: string) => standIn().broker.log().calls.filter((c) => c.method === method);
const stored = (kind: string, carrier = CARRIER) => standIn().store.get(`${T}/${carrier}/${kind}`)?.bytes.toString('utf8');

function segment(overrides: Partial<EditSegment> = {}): EditSegment {
  return { ...SAMPLE_SEGMENT, proxyUrl: 'https://store.example/proxy.mp4?sig=secret', ...overrides };
}

describe('names and kinds', () => {
  it.each([
    ['Day 2 — Selects!', /^day-2-selects-[0-9a-z]{6}$/],
    ['!!!', /^untitled-[0-9a-z]{6}$/],
    ['x'.repeat(60), new RegExp(`^${'x'.repeat(48)}-[0-9a-z]{6}$`)],
  ])('the playlist %j gets an id like %s', (name, shape) => {
    expect(newPlaylistId(name)).toMatch(shape);
  });

  it('slugs production ids into the sessions kind', () => {
    expect(productionSessionsKind('ABC 123/x')).toBe('variant-sessions-abc-123-x');
  });

  it('writes timecodes with the timeline helper', () => {
    expect(msToTimecode(3_723_040, 25)).toBe('01:02:03:01');
  });
});

describe('playlist documents', () => {
  const meta = { id: 'day-2-abc123', name: 'Day 2', productionName: 'Northlight', savedBy: 'ann', frameRate: 25 };

  it('writes the golden text, keys in order, labels and alternates only when there are some', () => {
    const labelled = segment({
      cameraLabel: 'A cam',
      diskLabel: 'A001',
      clipName: 'C003',
      alternates: [
        { sourceMobId: 'mob-b', sourceName: 'B001C002.mov', cameraRoll: 'B', sourceClipId: 'clip-8', proxyUrl: null, sourceInTcMs: 36_000_040 },
      ],
      chosenAltIndex: 0,
    });
    const bare = segment({ sourceClipId: '', qrv2AssetId: undefined, qrv2Variant: undefined, sourceInTcMs: 3_723_040, sourceOutTcMs: 3_724_040, durationMs: 1000 });
    const text = JSON.stringify(playlistDocument('day-2-abc123', meta, [labelled, bare], NOW), null, 2);
    expect(text).toBe(`{
  "schema": "velkora.playlist",
  "version": 1,
  "id": "day-2-abc123",
  "name": "Day 2",
  "production_name": "Northlight",
  "saved_by": "ann",
  "created_at_ms": ${NOW},
  "updated_at_ms": ${NOW},
  "frame_rate": 25,
  "total_duration_ms": 5000,
  "segments": [
    {
      "asset_id": "asset:7",
      "variant_kind": "variant-h264-gop-fragmented",
      "source_name": "A001C003.mov",
      "camera_roll": "A",
      "in_ms": 36000000,
      "out_ms": 36004000,
      "duration_ms": 4000,
      "source_clip_start_tc_ms": 35990000,
      "source_ref": "clip-7",
      "in_tc": "10:00:00:00",
      "out_tc": "10:00:04:00",
      "labels": {
        "camera": "A cam",
        "disk": "A001",
        "clip": "C003"
      },
      "alternates": [
        {
          "source_mob_id": "mob-b",
          "source_name": "B001C002.mov",
          "camera_roll": "B",
          "source_ref": "clip-8",
          "in_ms": 36000040
        }
      ],
      "chosen_alt_index": 0
    },
    {
      "asset_id": null,
      "variant_kind": null,
      "source_name": "A001C003.mov",
      "camera_roll": "A",
      "in_ms": 3723040,
      "out_ms": 3724040,
      "duration_ms": 1000,
      "source_clip_start_tc_ms": 35990000,
      "source_ref": null,
      "in_tc": "01:02:03:01",
      "out_tc": "01:02:04:01",
      "chosen_alt_index": null
    }
  ]
}`);
  });

  it('falls back to 25 frames per second', () => {
    expect(playlistDocument('p', { ...meta, frameRate: 0 }, [], NOW).frame_rate).toBe(25);
  });

  it.each([
    [{ schema: 'velkora.playlist', version: 2 }, 'playlist version 2 is newer than this app supports (1)'],
    [{ schema: 'x', version: 1 }, 'not a Velkora playlist (schema="x")'],
    [{ schema: 'velkora.playlist', version: 0 }, null],
    [{ schema: 'velkora.playlist', version: 1 }, null],
  ])('loading %j: %s', (doc, failure) => {
    const load = () => playlistSegments({ id: 'p', ...doc });
    if (failure === null) expect(load()).toEqual([]);
    else expect(load).toThrow(failure);
  });

  it('round-trips segments through the carrier', async () => {
    standIn().broker.state(WITH_CARRIER);
    const labelled = segment({
      cameraLabel: 'A cam',
      diskLabel: '',
      clipName: 'C003',
      alternates: [
        { sourceMobId: 'mob-b', sourceName: 'B001C002.mov', cameraRoll: 'B', sourceClipId: null, proxyUrl: null, sourceInTcMs: 36_000_040 },
      ],
      chosenAltIndex: 0,
    });
    const bare = segment({ sourceClipId: '', qrv2AssetId: undefined, qrv2Variant: undefined });
    const summary = await savePlaylist(client, T, { ...meta, id: undefined, name: 'Day 2 — Selects!' }, [labelled, bare]);
    expect(summary).toMatchObject({ name: 'Day 2 — Selects!', productionName: 'Northlight', savedBy: 'ann', segmentCount: 2 });
    expect(summary.variantKind).toBe(`variant-playlist-${summary.id}`);

    const { doc, segments } = await loadPlaylist(client, T, summary.id);
    expect(doc.id).toBe(summary.id);
    const placed = { proxyUrl: null, editStartMs: 0, editEndMs: 0 };
    expect(segments).toEqual([
      { ...labelled, ...placed, id: `pl-${summary.id}-0` },
      { ...bare, ...placed, id: `pl-${summary.id}-1`, sourceClipId: '' },
    ]);
  });

  it('overwrites the variant of a given id with new stamps', async () => {
    standIn().broker.state(WITH_CARRIER);
    const now = vi.spyOn(Date, 'now').mockReturnValue(NOW);
    await savePlaylist(client, T, meta, [segment()]);
    now.mockReturnValue(NOW + 5000);
    const again = await savePlaylist(client, T, { ...meta, name: 'Day 2 v2' }, []);
    expect(again).toMatchObject({ id: meta.id, name: 'Day 2 v2', updatedAtMs: NOW + 5000, segmentCount: 0 });
    const doc = JSON.parse(stored(`variant-playlist-${meta.id}`)!);
    expect([doc.created_at_ms, doc.updated_at_ms]).toEqual([NOW + 5000, NOW + 5000]);
  });

  it('lists the readable playlists newest first, leaving out one that does not parse', async () => {
    const doc = (id: string, at: number) => JSON.stringify({ schema: 'velkora.playlist', version: 1, id, name: id, updated_at_ms: at, segments: [{}] });
    standIn().broker.state({
      ...WITH_CARRIER,
      nodes: [
        SEED.nodes![0],
        {
          id: CARRIER,
          kind: 'qrv:Asset',
          name: CARRIER_SOURCE_NAME,
          parent: T,
          variants: ['old', 'broken', 'new', 'gone'].map((id) => ({ kind: `variant-playlist-${id}`, props: {} })),
        },
      ],
    });
    standIn().store.state({
      objects: {
        [`${T}/${CARRIER}/variant-playlist-old`]: { text: doc('old', 1) },
        [`${T}/${CARRIER}/variant-playlist-new`]: { text: doc('new', 2) },
        [`${T}/${CARRIER}/variant-playlist-broken`]: { text: '{"schema": "velkora.playl' },
      },
    });
    // "gone" has no stored object: the store's stand-in bytes do not parse either.
    const list = await listPlaylists(client, T);
    expect(list.map((p) => [p.id, p.updatedAtMs, p.segmentCount])).toEqual([
      ['new', 2, 1],
      ['old', 1, 1],
    ]);
  });

  it('answers an empty list, and a failing load, without a carrier', async () => {
    expect(await listPlaylists(client, T)).toEqual([]);
    await expect(loadPlaylist(client, T, 'p')).rejects.toThrow('no saved playlists for this tenant');
    await expect(deletePlaylist(client, T, 'p')).resolves.toBeUndefined();
    expect(calls('PrepareUpload')).toEqual([]);
  });

  it('deletes playlist variants only', async () => {
    standIn().broker.state({
      ...WITH_CARRIER,
      nodes: [SEED.nodes![0], { id: CARRIER, kind: 'qrv:Asset', name: CARRIER_SOURCE_NAME, parent: T, variants: [{ kind: 'variant-playlist-p', props: {} }] }],
    });
    await expect(deletePlaylistVariant(client, T, CARRIER, 'variant-sessions-x')).rejects.toThrow(
      'Refusing to delete non-playlist variant kind: variant-sessions-x',
    );
    await deletePlaylist(client, T, 'p');
    expect(calls('DeleteVariant').map((c) => c.params)).toEqual([{ tenant_id: T, asset_id: CARRIER, kind: 'variant-playlist-p' }]);
  });
});

describe('side documents', () => {
  beforeEach(() => standIn().broker.state(WITH_CARRIER));

  it.each([
    ['a playlist JSON', () => savePlaylist(client, T, { name: 'p', productionName: null, savedBy: null, frameRate: 25 }, [])],
    ['a sessions JSON', () => writeProductionSessions(client, T, 'prod', [])],
    ['an edit-sessions JSON', () => writeEditSessions(client, T, [])],
    ['an audio-labels JSON', () => writeAudioLabels(client, T, 'vault:c1', [])],
  ])('a multipart answer fails the write of %s', async (what, write) => {
    standIn().broker.fault({ kind: 'multipart-presign' });
    await expect(write()).rejects.toThrow(`unexpected multipart presign for ${what}`);
    expect(calls('CompleteVariantUpload')).toEqual([]);
  });

  it('writes compact documents that become readable once the upload completes', async () => {
    vi.spyOn(Date, 'now').mockReturnValue(NOW);
    await writeProductionSessions(client, T, 'ABC 123/x', [{ id: 'a' }]);
    await writeEditSessions(client, T, [{ id: 's_1' }]);
    await writeAudioLabels(client, T, 'vault:c1', [{ ch: 1 }]);
    expect(stored('variant-sessions-abc-123-x')).toBe(`{"v":1,"productionId":"ABC 123/x","updatedAtMs":${NOW},"sessions":[{"id":"a"}]}`);
    expect(stored('variant-editsessions')).toBe(`{"v":1,"updatedAtMs":${NOW},"sessions":[{"id":"s_1"}]}`);
    expect(await readProductionSessions(client, T, 'ABC 123/x')).toEqual([{ id: 'a' }]);
    expect(await readEditSessions(client, T)).toEqual([{ id: 's_1' }]);
    expect(await readAudioLabels(client, T, 'vault:c1')).toEqual({ v: 1, folderKey: 'vault:c1', updatedAtMs: NOW, labels: [{ ch: 1 }] });
    expect(calls('PrepareVariantUpload')[0].params).toEqual({
      tenant_id: T,
      asset_id: CARRIER,
      variant_kind: 'variant-sessions-abc-123-x',
      size: stored('variant-sessions-abc-123-x')!.length,
      content_type: 'application/json',
      ext: 'json',
    });
  });

  it('reads none when the carrier has no such variant, or the sessions belong to a production whose slug collides', async () => {
    expect(await readEditSessions(client, T)).toBeNull();
    await writeProductionSessions(client, T, 'A/B', [{ id: 'theirs' }]);
    expect(await readProductionSessions(client, T, 'a b')).toBeNull();
    expect(await readProductionSessions(client, T, 'A/B')).toEqual([{ id: 'theirs' }]);
    // A presigned upload never completed leaves nothing to read.
    standIn().broker.fault({ kind: 'error', method: 'CompleteVariantUpload', code: -32603 });
    await expect(writeEditSessions(client, T, [{ id: 'x' }])).rejects.toThrow();
    expect(await readEditSessions(client, T)).toBeNull();
  });
});

describe('carrier lookups', () => {
  it('shares one walk between concurrent finds and remembers the carrier', async () => {
    standIn().broker.state(WITH_CARRIER);
    expect(await Promise.all([findCarrier(client, T, false), findCarrier(client, T, true)])).toEqual([CARRIER, CARRIER]);
    expect(calls('GraphQuery')).toHaveLength(1);
    expect(localStorage.getItem(`velkora.qrv2.playlistCarrier:${T}`)).toBe(CARRIER);
    expect(await findCarrier(client, T)).toBe(CARRIER);
    expect(calls('GraphQuery')).toHaveLength(1);
  });

  it('searches again when the remembered carrier no longer answers', async () => {
    standIn().broker.state(WITH_CARRIER);
    localStorage.setItem(`velkora.qrv2.playlistCarrier:${T}`, 'asset:deleted');
    expect(await findCarrier(client, T, false)).toBe(CARRIER);
    expect(calls('GetAsset').map((c) => (c.params as { asset_id: string }).asset_id)).toEqual(['asset:deleted']);
    expect(localStorage.getItem(`velkora.qrv2.playlistCarrier:${T}`)).toBe(CARRIER);
  });

  it('creates the carrier once from the stub when none exists, for concurrent writers', async () => {
    await Promise.all([writeEditSessions(client, T, []), writeAudioLabels(client, T, 'f', [])]);
    const prepared = calls('PrepareUpload');
    expect(prepared.map((c) => c.params)).toEqual([
      expect.objectContaining({ filename: `${CARRIER_SOURCE_NAME}.mp4`, source_name: CARRIER_SOURCE_NAME, recipe: 'register_probe_only', mime: 'video/mp4', size: STUB.length }),
    ]);
    const made = localStorage.getItem(`velkora.qrv2.playlistCarrier:${T}`)!;
    expect(await findCarrier(client, T, false)).toBe(made);
    expect(stored('variant-editsessions', made)).toContain('"sessions":[]');
  });

  it.each([
    ['the carrier ingest fails', () => standIn().broker.state({ ...SEED, sagaScripts: { register_probe_only: { polls: 1, status: 'Failed' } } }), 'carrier ingest failed'],
    ['the stub is missing', () => (stubStatus = 404), 'carrier stub fetch failed (404)'],
  ])('a write fails when %s', async (_, arrange, failure) => {
    arrange();
    await expect(writeEditSessions(client, T, [])).rejects.toThrow(failure);
  });
});
