// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import {
  clipAt,
  clipStartWithOffsets,
  gridLayout,
  layoutSequence,
  loadSyncSettings,
  nearestClip,
  orderTracks,
  panesAt,
  saveSyncSettings,
  segmentLabels,
  tracksFromClips,
} from './placement';
import type { Clip } from './types';

function clip(roll: string, id: string, startTcMs: number | null, durationMs = 10_000, extra: Partial<Clip> = {}): Clip {
  return {
    assetId: id,
    name: `${id}.mov`,
    cameraRoll: roll,
    proxyUrl: `https://media.test/${id}.mp4`,
    tc:
      startTcMs === null
        ? null
        : { startTcMs, fps: 25, tcString: '', durationMs, dropFrame: false, extractedAt: 0, source: 'extracted' },
    transcoding: false,
    tcError: null,
    vaultFile: null,
    ...extra,
  };
}

describe('gridLayout', () => {
  const r = (xPct: number, yPct: number, wPct: number, hPct: number) => ({ xPct, yPct, wPct, hPct });
  it.each([
    [0, []],
    [-1, []],
    [1, [r(0, 0, 100, 100)]],
    [2, [r(0, 0, 50, 100), r(50, 0, 50, 100)]],
    [3, [r(0, 0, 50, 100), r(50, 0, 50, 50), r(50, 50, 50, 50)]],
    [4, [r(0, 0, 50, 50), r(50, 0, 50, 50), r(0, 50, 50, 50), r(50, 50, 50, 50)]],
  ])('%s panes', (n, rects) => {
    expect(gridLayout(n)).toEqual(rects);
  });

  it('puts the fifth of five panes in the middle of the second row of a 3 × 2 grid', () => {
    const rects = gridLayout(5);
    expect(rects).toHaveLength(5);
    expect(rects[4].xPct).toBeCloseTo(100 / 3);
    expect(rects[4].yPct).toBe(50);
    expect(rects[4].wPct).toBeCloseTo(100 / 3);
    expect(rects[4].hPct).toBe(50);
  });

  it('lays ten panes on 4 columns and 3 rows', () => {
    const rects = gridLayout(10);
    expect(rects.map((x) => [x.xPct, x.yPct])).toEqual([
      [0, 0], [25, 0], [50, 0], [75, 0],
      [0, 100 / 3], [25, 100 / 3], [50, 100 / 3], [75, 100 / 3],
      [0, 200 / 3], [25, 200 / 3],
    ]);
    expect(new Set(rects.map((x) => `${x.wPct}x${x.hPct}`))).toEqual(new Set([`25x${100 / 3}`]));
  });
});

describe('tracksFromClips', () => {
  it('keeps given rolls, adds unknown ones, orders clips and rolls, and counts', () => {
    const tracks = tracksFromClips(
      ['C', 'A'],
      [
        clip('B', 'b2', 20_000),
        clip('B', 'b1', 5_000, 2_000),
        clip('B', 'b0', null, 0, { transcoding: true }),
        clip('A', 'a1', 1_000),
      ],
    );
    expect(tracks.map((t) => t.cameraRoll)).toEqual(['A', 'B', 'C']);
    const b = tracks[1];
    expect(b.playableClips.map((c) => c.assetId)).toEqual(['b1', 'b2']);
    expect(b).toMatchObject({ totalCount: 3, withTcCount: 2, transcodingCount: 1, trackStartMs: 5_000, trackEndMs: 30_000 });
    expect(tracks[2]).toMatchObject({ clips: [], totalCount: 0, trackStartMs: 0, trackEndMs: 0 });
  });
});

describe('clip choice at a timecode', () => {
  // a1 [0, 10 s), a2 [20 s, 30 s), a3 [30 s, 40 s)
  const [track] = tracksFromClips(['A'], [clip('A', 'a1', 0), clip('A', 'a2', 20_000), clip('A', 'a3', 30_000)]);

  it.each([
    ['inside a clip', 5_000, 'a1', 'a1'],
    ['between two clips, nearer the earlier', 13_000, null, 'a1'],
    ['between two clips, nearer the later', 18_000, null, 'a2'],
    ['a tie between two clips', 15_000, null, 'a1'],
    ["exactly at a clip's end where the next one starts", 30_000, 'a3', 'a2'],
    ['after the last clip', 99_000, null, 'a3'],
    ['before the first clip', -4_000, null, 'a1'],
  ])('%s', (_, t, at, nearest) => {
    expect(clipAt(track, t, {}, {})?.assetId ?? null).toBe(at);
    expect(nearestClip(track, t, {}, {})?.assetId).toBe(nearest);
    expect(panesAt(['A'], [track], t, {}, {})[0].clipAssetId).toBe(at ?? nearest);
  });

  it('moves clips by their track and clip offsets', () => {
    const trackOffsets = { A: 1_000 };
    const clipOffsets = { a2: -500 };
    expect(clipStartWithOffsets(track.playableClips[1], 'A', trackOffsets, clipOffsets)).toBe(20_500);
    expect(clipAt(track, 20_400, trackOffsets, clipOffsets)?.assetId ?? null).toBe(null);
    expect(clipAt(track, 10_500, trackOffsets, clipOffsets)?.assetId).toBe('a1');
    expect(panesAt(['A'], [track], 25_000, trackOffsets, clipOffsets)[0]).toEqual({
      roll: 'A',
      clipAssetId: 'a2',
      proxyUrl: 'https://media.test/a2.mp4',
      clipStartTcMs: 20_500,
      isEmpty: false,
    });
    expect(clipStartWithOffsets(clip('A', 'x', null), 'A', trackOffsets, clipOffsets)).toBe(0);
  });

  it('follows clip offsets changed in place between calls', () => {
    const clipOffsets: Record<string, number> = { a2: 0 };
    expect(panesAt(['A'], [track], 16_000, {}, clipOffsets)[0].clipAssetId).toBe('a2');
    clipOffsets.a2 = 5_000;
    expect(panesAt(['A'], [track], 16_000, {}, clipOffsets)[0].clipAssetId).toBe('a1');
    expect(clipAt(track, 24_000, {}, clipOffsets)).toBeNull();
    clipOffsets.a2 = -2_000;
    expect(clipAt(track, 18_500, {}, clipOffsets)?.assetId).toBe('a2');
  });

  it('gives an empty pane for a roll without a track and for a clip without a proxy', () => {
    const [noProxy] = tracksFromClips(['B'], [clip('B', 'b1', 0, 10_000, { proxyUrl: null })]);
    const empty = (roll: string) => ({ roll, clipAssetId: null, proxyUrl: null, clipStartTcMs: 0, isEmpty: true });
    expect(panesAt(['Z', 'B', 'A'], [track, noProxy], 1_000, {}, {})).toEqual([
      empty('Z'),
      empty('B'),
      expect.objectContaining({ roll: 'A', clipAssetId: 'a1', isEmpty: false }),
    ]);
  });

  it('finds nothing on a track without playable clips', () => {
    const [bare] = tracksFromClips(['A'], [clip('A', 'x', null)]);
    expect(clipAt(bare, 0, {}, {})).toBeNull();
    expect(nearestClip(bare, 0, {}, {})).toBeNull();
  });
});

describe('sync settings', () => {
  const KEY = 'velkora-vault-multicam-sync:vault:shoot-1';
  beforeEach(() => localStorage.clear());

  it('round-trips offsets and order under the scoped key', () => {
    saveSyncSettings('vault', 'shoot-1', { trackOffsets: { A: 40 }, clipOffsets: {}, trackOrder: ['B', 'A'] });
    expect(JSON.parse(localStorage.getItem(KEY)!)).toEqual({ trackOffsets: { A: 40 }, clipOffsets: {}, trackOrder: ['B', 'A'] });
    expect(loadSyncSettings('vault', 'shoot-1')).toEqual({ trackOffsets: { A: 40 }, clipOffsets: {}, trackOrder: ['B', 'A'] });
  });

  it.each([
    ['all-zero offsets, no order', { trackOffsets: { A: 0 }, clipOffsets: { x: 0 } }],
    ['an empty order', { trackOffsets: {}, clipOffsets: {}, trackOrder: [] }],
  ])('removes the key for %s', (_, sync) => {
    localStorage.setItem(KEY, '{"trackOffsets":{"A":5},"clipOffsets":{}}');
    saveSyncSettings('vault', 'shoot-1', sync);
    expect(localStorage.getItem(KEY)).toBeNull();
  });

  it.each([
    ['missing', null],
    ['unparsable', '{'],
    ['not an object', '7'],
    ['without offsets, with a non-list order', '{"trackOrder":"A"}'],
  ])('reads a %s record as empty', (_, text) => {
    if (text !== null) localStorage.setItem(KEY, text);
    expect(loadSyncSettings('vault', 'shoot-1')).toEqual({ trackOffsets: {}, clipOffsets: {} });
  });
});

describe('orderTracks', () => {
  const tracks = ['D', 'b', 'A', 'C'].map((cameraRoll) => ({ cameraRoll }));
  it.each<[string[] | undefined, string[]]>([
    [undefined, ['D', 'b', 'A', 'C']],
    [['C', 'X', 'C', 'D'], ['C', 'D', 'A', 'b']],
  ])('order %j', (order, rolls) => {
    expect(orderTracks(tracks, order).map((t) => t.cameraRoll)).toEqual(rolls);
  });
});

describe('edit timeline helpers', () => {
  it('lays segments end to end from one hour, in place', () => {
    const segments = [{ durationMs: 2_000 }, { durationMs: 500 }];
    expect(layoutSequence(segments)).toBe(segments);
    expect(segments).toEqual([
      { durationMs: 2_000, editStartMs: 3_600_000, editEndMs: 3_602_000 },
      { durationMs: 500, editStartMs: 3_602_000, editEndMs: 3_602_500 },
    ]);
  });

  it.each([
    [{ cameraLabel: 'Cam A', cameraRoll: 'A001', diskLabel: 'D1', clipName: 'c', sourceName: 's' }, ['Cam A', 'D1', 'c']],
    [{ cameraRoll: 'A001', sourceName: 's' }, ['A001', 'A001', 's']],
  ])('labels %j', (segment, [trackLabel, diskLabel, clipName]) => {
    expect(segmentLabels(segment)).toEqual({ trackLabel, diskLabel, clipName });
  });
});
