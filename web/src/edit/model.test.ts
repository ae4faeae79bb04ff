import '../../test/pageGlobals';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Qrv2Session } from '../broker/session';
import { convertFileSrc } from '../core';
import type { Clip } from '../timeline/types';
import {
  addCut,
  angleClipAt,
  angleForDigitKey,
  brokerAssetUrlFetch,
  cueTarget,
  deleteCut,
  FreshUrlCache,
  LocalCopies,
  markIn,
  markOut,
  moveCut,
  neighbourClip,
  NO_MARKS,
  readEditSessionContent,
  segmentIndexAt,
  sequenceSummary,
  updateCut,
  writeEditSessionContent,
  type AngleClipSource,
  type EditSegment,
  type PlatformSource,
} from './model';

const broker = vi.hoisted(() => ({ query: vi.fn() }));
vi.mock('../broker/client', async (real: () => Promise<typeof import('../broker/client')>) => ({
  ...(await real()),
  brokerClient: () => broker,
}));

const HOUR = 3_600_000;
const MIN = 60_000;
const angleClip: AngleClipSource = { path: '/rushes/1.Main A.mov', url: 'asset://localhost/rushes/1.Main%20A.mov', name: '1.Main A.mov', angle: 'Main' };
const platform: PlatformSource = { url: 'https://store.test/a1/proxy.mp4?sig=1', ref: 'qrv://a1', name: 'Interview', assetId: 'a1', variant: 'variant-h264-gop-frag' };

/** A sequence made as a user makes one: cuts of these lengths (ms) from the start of one clip. */
function sequenceOf(...lengths: number[]): EditSegment[] {
  let list: EditSegment[] = [];
  for (const length of lengths) list = addCut(list, { angleClip, platform: null }, { inMs: 0, outMs: length }, 'local').list!;
  return list;
}

const placed = (list: EditSegment[]) => list.map((c) => [c.editStartMs, c.editEndMs]);

describe('sequence', () => {
  it('lays out again after a delete: the new first cut starts at one hour', () => {
    const list = sequenceOf(1000, 2000, 3000);
    const after = deleteCut(list, list[0].id);
    expect(placed(after)).toEqual([
      [3_600_000, 3_602_000],
      [3_602_000, 3_605_000],
    ]);
    expect(sequenceSummary(after)).toBe('2 · 00:00:05:00');
    expect(sequenceSummary([])).toBe('0 · 00:00:00:00');
  });

  it.each([
    ['up on the first', 0, -1 as const],
    ['down on the last', 2, 1 as const],
  ])('moving %s leaves the list unchanged', (_, index, direction) => {
    const list = sequenceOf(1000, 2000, 3000);
    const ids = list.map((c) => c.id);
    expect(moveCut(list, list[index].id, direction)).toBe(list);
    expect(list.map((c) => c.id)).toEqual(ids);
  });

  it('swaps a cut with its neighbour and places both again', () => {
    const list = sequenceOf(1000, 2000, 3000);
    const moved = moveCut(list, list[2].id, -1);
    expect(moved.map((c) => c.durationMs)).toEqual([1000, 3000, 2000]);
    expect(placed(moved)).toEqual([
      [3_600_000, 3_601_000],
      [3_601_000, 3_604_000],
      [3_604_000, 3_606_000],
    ]);
  });

  it('finds the cut under a Sequence position, counted from the first frame', () => {
    const list = sequenceOf(1000, 2000);
    expect([0, 999, 1000, 2999, 3000, -1].map((p) => segmentIndexAt(list, p))).toEqual([0, 0, 1, 1, -1, -1]);
  });
});

describe('marks', () => {
  it.each([
    ['OUT before IN clears IN', markOut({ inMs: 5000, outMs: null }, 4000), { inMs: null, outMs: 4000 }],
    ['OUT at IN clears IN', markOut({ inMs: 5000, outMs: null }, 5000), { inMs: null, outMs: 5000 }],
    ['IN after OUT clears OUT', markIn({ inMs: null, outMs: 4000 }, 6000), { inMs: 6000, outMs: null }],
    ['IN at OUT clears OUT', markIn({ inMs: 1000, outMs: 4000 }, 4000), { inMs: 4000, outMs: null }],
    ['IN before OUT keeps it', markIn({ inMs: null, outMs: 4000 }, 1000), { inMs: 1000, outMs: 4000 }],
  ])('%s', (_, marks, expected) => {
    expect(marks).toEqual(expected);
  });
});

describe('adding and updating cuts', () => {
  it.each([
    ['no source', { angleClip: null, platform: null }, { inMs: 0, outMs: 1000 }, 'No source clip loaded'],
    ['no marks', { angleClip, platform: null }, NO_MARKS, 'Mark IN and OUT first (I / O keys)'],
    ['OUT not after IN', { angleClip: null, platform }, { inMs: 1000, outMs: 1000 }, 'Mark IN and OUT first (I / O keys)'],
    ['an angle clip without a file', { angleClip: { ...angleClip, path: null }, platform: null }, { inMs: 0, outMs: 1000 }, 'Angle clip has no on-disk path'],
  ])('refuses with %s', (_, sources, marks, message) => {
    expect(addCut([], sources, marks, 'cloud')).toEqual({ message });
  });

  it('records an angle clip by its file, angle and rounded marks', () => {
    const { list } = addCut([], { angleClip, platform: null }, { inMs: 1000.4, outMs: 2500.6 }, 'local', 1_700_000_000_000);
    expect(list![0]).toEqual({
      id: expect.stringMatching(/^seg_1700000000000_[0-9a-z]{6}$/),
      sourceClipId: '/rushes/1.Main A.mov',
      cameraRoll: 'Main',
      sourceName: '1.Main A.mov',
      sourceClipStartTcMs: 0,
      sourceInTcMs: 1000,
      sourceOutTcMs: 2501,
      durationMs: 1501,
      proxyUrl: 'asset://localhost/rushes/1.Main%20A.mov',
      editStartMs: HOUR,
      editEndMs: HOUR + 1501,
      chosenAltIndex: null,
    });
  });

  it.each([
    ['cloud', { qrv2AssetId: 'a1', qrv2Variant: 'variant-h264-gop-frag' }],
    ['local', { qrv2AssetId: 'a1' }],
  ] as const)('records the asset shown, and in %s source mode its variant or none', (mode, recorded) => {
    const { list } = addCut([], { angleClip, platform }, { inMs: 0, outMs: 1000 }, mode);
    const cut = list![0];
    expect(cut).toMatchObject({ sourceClipId: 'qrv://a1', cameraRoll: 'Interview', sourceName: 'Interview', proxyUrl: platform.url, ...recorded });
    expect('qrv2Variant' in cut).toBe(mode === 'cloud');
  });

  it('updates the selected cut with the marks and, when previewed, an alternate’s media', () => {
    const list = sequenceOf(1000, 2000);
    list[0].alternates = [
      { sourceMobId: 'm1', sourceName: '1.Main A.mov', cameraRoll: 'Main', sourceClipId: '/rushes/1.Main A.mov', proxyUrl: 'asset://a', sourceInTcMs: 0 },
      { sourceMobId: 'm2', sourceName: '', cameraRoll: 'ISO 2', sourceClipId: '/rushes/2.ISO B.mov', proxyUrl: null, sourceInTcMs: 200 },
    ];
    expect(updateCut(list, null, { inMs: 0, outMs: 1 }, null)).toEqual({ message: 'No segment selected to update.' });
    expect(updateCut(list, list[0].id, NO_MARKS, null)).toEqual({ message: 'Mark IN and OUT first (I / O keys).' });

    const { list: next } = updateCut(list, list[0].id, { inMs: 200, outMs: 3200 }, 1);
    expect(next![0]).toMatchObject({
      sourceInTcMs: 200,
      sourceOutTcMs: 3200,
      durationMs: 3000,
      sourceClipId: '/rushes/2.ISO B.mov',
      cameraRoll: 'ISO 2',
      sourceName: '1.Main A.mov',
      proxyUrl: angleClip.url,
      chosenAltIndex: 1,
    });
    expect(placed(next!)).toEqual([
      [HOUR, HOUR + 3000],
      [HOUR + 3000, HOUR + 5000],
    ]);
  });

  it('cues a cut: the Sequence at its place, the Source on its media and marks', () => {
    const { list } = addCut(sequenceOf(4000), { angleClip: null, platform }, { inMs: 500, outMs: 1500 }, 'cloud');
    expect(cueTarget(list![1])).toEqual({
      sequenceSeekMs: 4000,
      load: { source: platform, marks: { inMs: 500, outMs: 1500 } },
      message: null,
    });
    expect(cueTarget({ ...list![0], proxyUrl: null })).toEqual({ sequenceSeekMs: 0, load: null, message: 'Segment has no proxy URL to load.' });
  });
});

describe('angle clips', () => {
  const tc = (h: number, m: number) => (h * 60 + m) * MIN;
  const clip = (id: string, start: number | null, durationMs = MIN) =>
    ({ assetId: id, tc: start === null ? null : { startTcMs: start, durationMs, fps: 25, tcString: '', dropFrame: false, extractedAt: 0, source: 'extracted' } }) as Clip;
  const clips = [clip('none', null), clip('first', tc(10, 0)), clip('second', tc(10, 5))];

  it.each([
    ['10:03, after the first ends', tc(10, 3), 'first'],
    ['09:00, before every clip', tc(9, 0), 'first'],
    ['11:00, after every clip', tc(11, 0), 'second'],
    ['10:05, the second starts', tc(10, 5), 'second'],
    ['10:00:30, inside the first', tc(10, 0) + 30_000, 'first'],
  ])('at %s picks %s', (_, t, id) => {
    expect(angleClipAt(clips, t)?.assetId).toBe(id);
  });

  it('has no clip for an angle without timecodes', () => {
    expect(angleClipAt([clip('none', null)], 0)).toBeNull();
  });

  it.each([
    ['forward from inside the first', tc(10, 0) + 1, 1 as const, 'second'],
    ['back from inside the second', tc(10, 5) + 1, -1 as const, 'first'],
    ['forward from a gap, counting from the first', tc(10, 3), 1 as const, 'second'],
    ['back from the first', tc(10, 0), -1 as const, undefined],
    ['forward from the last', tc(10, 5), 1 as const, undefined],
  ])('steps %s', (_, t, step, id) => {
    expect(neighbourClip([clips[2], clips[0], clips[1]], t, step)?.assetId).toBe(id);
  });

  it.each([
    ['5 without an ISO 5', '5', 'ISO 2', null],
    ['0 with Main selected', '0', 'Main', null],
    ['9', '9', 'Main', null],
    ['0 with ISO 2 selected', '0', 'ISO 2', 'Main'],
    ['2 with Main selected', '2', 'Main', 'ISO 2'],
  ])('digit %s', (_, key, selected, angle) => {
    expect(angleForDigitKey(key, ['Main', 'ISO 2', 'ISO 3'], selected)).toBe(angle);
  });

  it('digits select nothing while no rushes are loaded', () => {
    expect(angleForDigitKey('0', [], null)).toBeNull();
  });
});

describe('session content', () => {
  beforeEach(() => localStorage.clear());

  it('keeps each session apart and reads its cuts laid out', () => {
    const list = sequenceOf(1000, 2000);
    writeEditSessionContent('s1', { rushesFolder: '/rushes', editSegments: list, selectedVideoRoll: 'ISO 2', audioChannelByRoll: { Main: -1, 'ISO 2': 3 } });
    writeEditSessionContent('s2', { rushesFolder: null, editSegments: [], selectedVideoRoll: null, audioChannelByRoll: {} });
    const read = readEditSessionContent('s1')!;
    expect(read).toEqual({ rushesFolder: '/rushes', editSegments: list, selectedVideoRoll: 'ISO 2', audioChannelByRoll: { Main: -1, 'ISO 2': 3 } });
    expect(readEditSessionContent('s2')!.editSegments).toEqual([]);
    expect(readEditSessionContent('s3')).toBeNull();
  });

  it('reads the parts of a damaged record that hold, and lays the cuts out again', () => {
    const [a, b] = sequenceOf(1000, 2000);
    const stored = {
      s1: { rushesFolder: 7, editSegments: [{ ...b, editStartMs: 0 }, 'junk', { id: 'x' }, { ...a, editStartMs: 9 }], audioChannelByRoll: { Main: 'left', 'ISO 2': -2, 'ISO 3': -7 } },
    };
    localStorage.setItem('velkora-edit-session-content', JSON.stringify(stored));
    const read = readEditSessionContent('s1')!;
    expect(read.rushesFolder).toBeNull();
    expect(read.selectedVideoRoll).toBeNull();
    expect(read.audioChannelByRoll).toEqual({ 'ISO 2': -2 });
    expect(read.editSegments.map((c) => [c.id, c.editStartMs])).toEqual([
      [b.id, HOUR],
      [a.id, HOUR + 2000],
    ]);
  });
});

describe('fresh URLs', () => {
  const session: Qrv2Session = { baseUrl: 'https://broker.test', token: 'tok', user: 'ann', tenantId: 't1', expiresAt: 0, authSource: 'broker' };
  let now = 0;
  const asked = () => broker.query.mock.calls.filter(([method]) => method === 'GetAssetUrl');

  /** Two cuts of the same asset's variant, and one local cut. */
  function cuts(): EditSegment[] {
    const list = addCut([], { angleClip: null, platform }, { inMs: 0, outMs: 1000 }, 'cloud').list!;
    const two = addCut(list, { angleClip: null, platform }, { inMs: 2000, outMs: 3000 }, 'cloud').list!;
    return addCut(two, { angleClip, platform: null }, { inMs: 0, outMs: 500 }, 'cloud').list!;
  }

  beforeEach(() => {
    now = 0;
    broker.query.mockReset().mockImplementation(async (_method: string, _scope: unknown, params: { asset_id: string }) => ({
      url: `https://store.test/${params.asset_id}?fresh=${now}`,
    }));
  });
  afterEach(() => vi.restoreAllMocks());

  it('asks once per asset and variant, not again within 45 minutes, and again after', async () => {
    const cache = new FreshUrlCache(() => now);
    const list = cuts();
    const fetch = brokerAssetUrlFetch(session);
    await Promise.all([cache.refresh(list, fetch), cache.refresh(list, fetch)]);
    expect(asked()).toHaveLength(1);
    expect(asked()[0][2]).toEqual({ tenant_id: 't1', asset_id: 'a1', variant: 'variant-h264-gop-frag', ttl_secs: 3600 });
    expect(list.map((c) => cache.sourceOf(c))).toEqual(['https://store.test/a1?fresh=0', 'https://store.test/a1?fresh=0', angleClip.url]);

    now = 44 * MIN;
    await cache.refresh(list, fetch);
    expect(asked()).toHaveLength(1);
    now = 46 * MIN;
    await cache.refresh(list, fetch);
    expect(asked()).toHaveLength(2);
    expect(cache.sourceOf(list[0])).toBe(`https://store.test/a1?fresh=${46 * MIN}`);
  });

  it('leaves a cut on its proxy URL when the request fails, and asks nothing without a tenant', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const list = cuts();
    const cache = new FreshUrlCache(() => now);
    await cache.refresh(list, brokerAssetUrlFetch({ ...session, tenantId: null }));
    expect(brokerAssetUrlFetch(null)).toBeNull();
    expect(broker.query).not.toHaveBeenCalled();

    broker.query.mockRejectedValue(new Error('asset not found'));
    await cache.refresh(list, brokerAssetUrlFetch(session));
    expect(asked()).toHaveLength(1);
    expect(cache.sourceOf(list[0])).toBe(platform.url);

    broker.query.mockResolvedValue({ url: '' });
    await cache.refresh(list, brokerAssetUrlFetch(session));
    expect(asked()).toHaveLength(2);
    expect(cache.sourceOf(list[0])).toBe(platform.url);
  });
});

describe('local copies for the Sequence monitor', () => {
  const cutOf = (source: { angleClip: AngleClipSource | null; platform: PlatformSource | null }) =>
    addCut([], source, { inMs: 0, outMs: 1000 }, 'cloud').list![0];
  // As the rushes loader gives them: the file's asset URL.
  const local: AngleClipSource = { ...angleClip, url: convertFileSrc(angleClip.path!) };
  const other: AngleClipSource = { ...angleClip, path: '/rushes/2.ISO B.mov', url: convertFileSrc('/rushes/2.ISO B.mov'), angle: 'ISO 2' };

  it('copies each local file once, never twice at once, and leaves platform cuts alone', async () => {
    const made: string[] = [];
    const copies = new LocalCopies(async (path) => {
      made.push(path);
      return `asset://localhost/frag/${made.length}.mp4`;
    });
    const list = [cutOf({ angleClip: local, platform: null }), cutOf({ angleClip: local, platform: null }), cutOf({ angleClip: other, platform: null }), cutOf({ angleClip: null, platform })];
    expect(list.map((c) => copies.pending(c))).toEqual([true, true, true, false]);
    await Promise.all([copies.refresh(list), copies.refresh(list)]);
    await copies.refresh(list);
    expect(made).toEqual([angleClip.path, other.path]);
    expect(list.map((c) => copies.urlOf(c))).toEqual(['asset://localhost/frag/1.mp4', 'asset://localhost/frag/1.mp4', 'asset://localhost/frag/2.mp4', null]);
    expect(list.map((c) => copies.pending(c))).toEqual([false, false, false, false]);
  });

  it('reports a failure, keeps the cut on its own URL, and asks again on the next refresh', async () => {
    let fail = true;
    const copies = new LocalCopies(async () => {
      if (fail) throw 'ffmpeg fragmentation failed (exit 1)';
      return 'asset://localhost/frag/1.mp4';
    });
    const cut = cutOf({ angleClip: local, platform: null });
    const heard: string[] = [];
    const report = { started: (c: EditSegment) => heard.push(`start ${c.cameraRoll}`), failed: (c: EditSegment, m: string) => heard.push(`${c.cameraRoll}: ${m}`) };
    await copies.refresh([cut], report);
    expect([copies.urlOf(cut), copies.pending(cut)]).toEqual([null, false]);
    fail = false;
    await copies.refresh([cut], report);
    expect(copies.urlOf(cut)).toBe('asset://localhost/frag/1.mp4');
    expect(heard).toEqual(['start Main', 'Main: ffmpeg fragmentation failed (exit 1)', 'start Main']);
  });
});
