// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { PlaylistMeta } from '../documents/carrier';
import type { EditSegment } from '../documents/editSegment';
import { labelsOfFolder, resetAngleLayout, setAngleLayout, setLabel, audioLabelTemplates } from '../edit/audioLabels';
import type { Transcript } from '../broker/wire';
import { get } from 'svelte/store';
import { pageHostDeps } from './hostCalls';
import { buildWordPlaylist, runHostTool, type HostToolDeps, type WordPlaylistOps } from './hostTools';

const word = (text: string, start: number, end: number) => ({ text, start, end });
const said = (words: ReturnType<typeof word>[], duration?: number): Transcript => ({
  utterances: [{ text: words.map((w) => w.text).join(' '), words }],
  ...(duration !== undefined ? { duration_in_seconds: duration } : {}),
});

/** Broker reads over a table of transcripts (id → transcript and asset), with each call counted. */
function brokerOps(
  table: Record<string, { transcript: Transcript | Error; asset: string | null; status?: string }>,
  variants: Record<string, string[]> = {},
) {
  const calls = { getAsset: [] as string[], getTranscript: [] as string[], saved: [] as { meta: PlaylistMeta; segments: EditSegment[] }[] };
  const ops: WordPlaylistOps = {
    listTranscripts: async () => Object.entries(table).map(([id, t]) => ({ id, status: t.status ?? 'completed' })),
    getTranscript: async (id) => {
      calls.getTranscript.push(id);
      const t = table[id].transcript;
      if (t instanceof Error) throw t;
      return t;
    },
    transcriptAsset: async (id) => (table[id].asset ? { assetId: table[id].asset!, assetName: `${table[id].asset} name` } : null),
    getAsset: async (id) => {
      calls.getAsset.push(id);
      return { asset: { id, name: `Clip ${id}` }, variants: (variants[id] ?? ['variant-h264-gop-fragmented']).map((kind) => ({ kind, props: {} })) };
    },
    pickPlayableVariant: (asset) => asset.variants?.[0]?.kind ?? null,
    savePlaylist: async (meta, segments) => {
      calls.saved.push({ meta, segments });
      return { id: 'pl_1', variantKind: 'variant-playlist-pl_1', name: meta.name, productionName: null, savedBy: meta.savedBy, updatedAtMs: 0, segmentCount: segments.length };
    },
  };
  return { ops, calls };
}

const request = (w: unknown, extra: Partial<Parameters<typeof buildWordPlaylist>[1]> = {}) => ({
  word: w,
  handleSeconds: undefined,
  name: undefined,
  matchVariants: false,
  savedBy: 'ann',
  ...extra,
});

describe('the word playlist', () => {
  it.each([
    [false, 2],
    [true, 3],
  ])('"Hello" with variants %s matches %d of "hello,", "HELLO", "hellos"', async (matchVariants, count) => {
    const { ops } = brokerOps({
      t1: { transcript: said([word('hello,', 10_000, 10_500), word('HELLO', 60_000, 60_400), word('hellos', 120_000, 120_500), word('yellow', 200_000, 200_100)]), asset: 'a1' },
    });
    const out = await buildWordPlaylist(ops, request('Hello', { matchVariants }));
    expect(out).toMatchObject({ ok: true, segment_count: count, asset_count: 1 });
  });

  it.each([
    ['two words a second apart merge', said([word('hello', 10_000, 10_500), word('hello', 11_000, 11_500)]), [[8000, 13500]]],
    ['the end stops at the transcript length', said([word('hello', 10_000, 10_500), word('hello', 11_000, 11_500)], 12), [[8000, 12000]]],
    ['the start stops at 0', said([word('hello', 1000, 1200)]), [[0, 3200]]],
    ['ranges that only touch merge', said([word('hello', 2000, 3000), word('hello', 7000, 8000)]), [[0, 10000]]],
  ])('%s', async (_case, transcript, windows) => {
    const { ops, calls } = brokerOps({ t1: { transcript, asset: 'a1' } });
    await buildWordPlaylist(ops, request('hello'));
    expect(calls.saved[0].segments.map((s) => [s.sourceInTcMs, s.sourceOutTcMs])).toEqual(windows);
  });

  it.each([
    ['non-numeric', 'lots', [8000, 12500]],
    ['numeric text', '1', [9000, 11500]],
    ['negative', -3, [10000, 10500]],
    ['zero', 0, [10000, 10500]],
  ])('a %s handle', async (_case, handleSeconds, window) => {
    const { ops, calls } = brokerOps({ t1: { transcript: said([word('hello', 10_000, 10_500)]), asset: 'a1' } });
    await buildWordPlaylist(ops, request('hello', { handleSeconds }));
    expect([calls.saved[0].segments[0].sourceInTcMs, calls.saved[0].segments[0].sourceOutTcMs]).toEqual(window);
  });

  it('two transcripts of one asset: one variant lookup, one segment each, saved as the word in quotes', async () => {
    const { ops, calls } = brokerOps({
      t1: { transcript: said([word('Hello', 10_000, 10_500)]), asset: 'a1' },
      t2: { transcript: said([word('hello!', 30_250.4, 30_999.6)]), asset: 'a1' },
    });
    const out = await buildWordPlaylist(ops, request(' Hello '));
    expect(out).toEqual({ ok: true, playlist_id: 'pl_1', name: '"Hello"', segment_count: 2, asset_count: 1 });
    expect(calls.getAsset).toEqual(['a1']);
    const base = {
      sourceClipId: 'a1',
      cameraRoll: 'Clip a1',
      sourceName: 'Clip a1',
      sourceClipStartTcMs: 0,
      qrv2AssetId: 'a1',
      qrv2Variant: 'variant-h264-gop-fragmented',
      proxyUrl: null,
      editStartMs: 0,
      editEndMs: 0,
      chosenAltIndex: null,
    };
    expect(calls.saved).toEqual([
      {
        meta: { name: '"Hello"', productionName: null, savedBy: 'ann', frameRate: 25 },
        segments: [
          { ...base, id: 'wp-0', sourceInTcMs: 8000, sourceOutTcMs: 12500, durationMs: 4500 },
          { ...base, id: 'wp-1', sourceInTcMs: 28250, sourceOutTcMs: 33000, durationMs: 4749 },
        ],
      },
    ]);
  });

  it('skips unfinished, unreadable, assetless and unplayable transcripts, and keeps a given name', async () => {
    const hello = said([word('hello', 5000, 5500)]);
    const { ops, calls } = brokerOps(
      {
        running: { transcript: hello, asset: 'a1', status: 'running' },
        done: { transcript: hello, asset: 'a1', status: 'Completed' },
        unstated: { transcript: hello, asset: 'a2', status: '' },
        broken: { transcript: new Error('gone'), asset: 'a3' },
        orphan: { transcript: hello, asset: null },
        silent: { transcript: said([]), asset: 'a4' },
        audioOnly: { transcript: hello, asset: 'a5' },
      },
      { a5: [] },
    );
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const out = await buildWordPlaylist(ops, request('hello', { name: '  Greetings ' }));
    expect(out).toMatchObject({ ok: true, name: 'Greetings', segment_count: 2, asset_count: 2 });
    expect(calls.getTranscript).not.toContain('running');
    expect(calls.saved[0].segments.map((s) => [s.id, s.qrv2AssetId])).toEqual([
      ['wp-0', 'a1'],
      ['wp-1', 'a2'],
    ]);
  });

  it('fetches four transcripts at a time and numbers the segments in listing order whatever order they arrive in', async () => {
    const ids = ['t0', 't1', 't2', 't3', 't4', 't5'];
    const pending = new Map<string, (t: Transcript) => void>();
    let inFlight = 0;
    let most = 0;
    const { ops, calls } = brokerOps(Object.fromEntries(ids.map((id) => [id, { transcript: said([]), asset: `asset-${id}` }])));
    ops.getTranscript = (id) => {
      inFlight += 1;
      most = Math.max(most, inFlight);
      return new Promise((resolve) =>
        pending.set(id, (t) => {
          inFlight -= 1;
          resolve(t);
        }),
      );
    };
    const built = buildWordPlaylist(ops, request('take'));
    const answer = async (id: string) => {
      await vi.waitFor(() => expect(pending.has(id)).toBe(true));
      pending.get(id)!(said([word('take', 1000 * Number(id.slice(1)), 1000 * Number(id.slice(1)) + 100)]));
    };
    for (const id of ['t3', 't1', 't0', 't2', 't5', 't4']) await answer(id);
    await built;
    expect(most).toBe(4);
    expect(calls.saved[0].segments.map((s) => [s.id, s.qrv2AssetId])).toEqual(ids.map((id, i) => [`wp-${i}`, `asset-${id}`]));
  });

  it.each([
    ['Hello', 'No clips found where "Hello" is said.'],
    ['  ', 'A word is required.'],
  ])('fails for %j with its text', async (w, error) => {
    const { ops, calls } = brokerOps({ t1: { transcript: said([word('goodbye', 0, 100)]), asset: 'a1' } });
    await expect(buildWordPlaylist(ops, request(w))).rejects.toThrow(error);
    expect(calls.saved).toEqual([]);
  });
});

describe('the host tools over the page stores', () => {
  // The label stores live as long as the page: each case gets a shoot of its own.
  let shoot = 0;
  let FOLDER = '';
  let session: ReturnType<HostToolDeps['session']>;
  let ops: WordPlaylistOps;
  const deps: HostToolDeps = { ...pageHostDeps, session: () => session, playlistOps: () => ops };

  beforeEach(() => {
    FOLDER = `/shoots/day${++shoot}`;
    session = { token: 'tok', tenantId: 't-1', user: 'ann' };
    ops = brokerOps({ t1: { transcript: said([word('hello', 0, 100)]), asset: 'a1' } }).ops;
    setAngleLayout({ folder: FOLDER, angles: [{ roll: 'A', channels: 4 }, { roll: 'B', channels: 2 }] });
  });

  afterEach(() => resetAngleLayout());

  it('reports the layout with the labels of labelled channels only, numbered from 1', async () => {
    setLabel(FOLDER, 'A', 0, 'Boom');
    setLabel(FOLDER, 'A', 2, 'Lav Anna');
    setLabel('/shoots/other', 'B', 0, 'Elsewhere');
    expect(await runHostTool('get_audio_layout', {}, deps)).toEqual({
      ok: true,
      folder: FOLDER,
      angles: [
        { angle: 'A', channels: 4, labels: { '1': 'Boom', '3': 'Lav Anna' } },
        { angle: 'B', channels: 2, labels: {} },
      ],
    });
  });

  it('applies the labels it can and counts the rest as skipped', async () => {
    const labels = [
      { angle: 'A', track: 1, name: 'Boom' },
      { angle: 'C', track: 1, name: 'x' },
      { angle: 'A', track: 0, name: 'y' },
      { angle: 'B', track: '2', name: ' ' },
      { angle: 'B', track: '2', name: 'Lav' },
    ];
    expect(await runHostTool('apply_audio_labels', { labels, template_name: 'Two mics' }, deps)).toMatchObject({ ok: true, applied: 2, skipped: 3 });
    expect(labelsOfFolder(FOLDER)).toEqual([
      { roll: 'A', ch: 0, label: 'Boom' },
      { roll: 'B', ch: 1, label: 'Lav' },
    ]);
    const [template] = get(audioLabelTemplates);
    expect(template).toMatchObject({ name: 'Two mics', map: { A: { '0': 'Boom' }, B: { '1': 'Lav' } } });
  });

  it('saves no template when the shoot has no labels', async () => {
    const templatesBefore = get(audioLabelTemplates);
    const out = await runHostTool('apply_audio_labels', { labels: [{ angle: 'Z', track: 1, name: 'n' }], template_name: 'Empty' }, deps);
    expect(out).toEqual({ ok: true, applied: 0, skipped: 1, template_id: null });
    expect(get(audioLabelTemplates)).toEqual(templatesBefore);
  });

  it.each([
    ['an unknown tool', () => runHostTool('x', {}, deps), { ok: false, error: 'unknown host tool: x' }],
    [
      'a broker failure',
      () => {
        ops.listTranscripts = () => Promise.reject('socket closed');
        return runHostTool('create_word_playlist', { word: 'hello' }, deps);
      },
      { ok: false, error: 'socket closed' },
    ],
    [
      'no tenant',
      () => {
        session = { token: 'tok', tenantId: null, user: 'ann' };
        return runHostTool('create_word_playlist', { word: 'hello' }, deps);
      },
      { ok: false, error: 'Not signed in to QRV 2.0.' },
    ],
    [
      'no session',
      () => {
        session = null;
        return runHostTool('create_word_playlist', { word: 'hello' }, deps);
      },
      { ok: false, error: 'Not signed in to QRV 2.0.' },
    ],
    ['a missing word', () => runHostTool('create_word_playlist', {}, deps), { ok: false, error: 'A word is required.' }],
  ])('answers %s as a failure, never throwing', async (_case, run, expected) => {
    expect(await run()).toEqual(expected);
  });

  it('builds the playlist as the session user', async () => {
    const built = brokerOps({ t1: { transcript: said([word('hello', 0, 100)]), asset: 'a1' } });
    ops = built.ops;
    expect(await runHostTool('create_word_playlist', { word: 'hello', handle_seconds: 'x', match_variants: true }, deps)).toMatchObject({
      ok: true,
      segment_count: 1,
    });
    expect(built.calls.saved[0].meta.savedBy).toBe('ann');
  });
});
