import '../../../test/pageGlobals';
import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  AUDIENCE_PAIR,
  buildDefaultChips,
  channelMenuPlacement,
  chipForText,
  findPair,
  labelledChannels,
  mappingColumns,
  MIX_PAIR,
  movedChip,
  readSoloFavourites,
  soloClipFor,
  traceUrl,
  type LabelOf,
  type SoloClipContext,
  type SoloSelection,
} from './soloLogic';
import { settings } from '../../settings';
import { SOLO_FAVOURITES_KEY } from './soloFavourites';

const labelsFrom =
  (table: Record<string, string>): LabelOf =>
  (roll, ch) =>
    table[`${roll}/${ch}`] ?? '';

describe('which clip of the solo angle plays', () => {
  const clip = (assetId: string) => ({ assetId, proxyUrl: `https://store/${assetId}.mp4` });
  const HOUR = 3_600_000;
  // The Source shows clip 1 of angle A (start 10:00:00:00, 60 s long).
  const starts: Record<string, number> = { a0: 9 * HOUR, a1: 10 * HOUR };
  const lengths: Record<string, number> = { a0: 30_000, a1: 60_000 };
  const base = (b: { starts?: Record<string, number>; lengths?: Record<string, number>; sourceMs?: number }) =>
    ({
      angles: [
        { cameraRoll: 'A', playableClips: [clip('a0'), clip('a1')] },
        { cameraRoll: 'B', playableClips: [clip('b0'), clip('b1'), clip('b2')] },
        { cameraRoll: 'C', playableClips: [clip('c0')] },
      ],
      currentAngle: 0,
      currentClip: 1,
      startTcMs: (id: string) => ({ ...starts, ...b.starts })[id],
      measuredMs: (id: string) => ({ ...lengths, ...b.lengths })[id],
      sourceDurationMs: b.sourceMs ?? 60_000,
    }) satisfies SoloClipContext<ReturnType<typeof clip>>;
  const mono = (roll: string): SoloSelection => ({ roll, ch: 2, chR: null });

  it.each([
    ['same roll: the Source clip itself, whatever the timecodes', mono('A'), {}, 'a1'],
    ['start 1.9 s off: that clip, not the same index', mono('B'), { starts: { b2: 10 * HOUR + 1_900, b1: 11 * HOUR } }, 'b2'],
    ['start 1.9 s early counts too', mono('B'), { starts: { b0: 10 * HOUR - 1_900 } }, 'b0'],
    [
      '2.0 s off is another take; length 1.4 s off chooses',
      mono('B'),
      { starts: { b1: 10 * HOUR + 2_000 }, lengths: { b0: 61_400, b1: 60_000 } },
      'b0',
    ],
    ['by length, the Source duration first', mono('B'), { lengths: { b2: 45_000, b1: 60_000 }, sourceMs: 45_500 }, 'b2'],
    ['by length, the measured clip while the Source knows none', mono('B'), { lengths: { b2: 59_000 }, sourceMs: 0 }, 'b2'],
    ['length 1.5 s off is no match: the same index', mono('B'), { lengths: { b0: 61_500, b2: 58_500 } }, 'b1'],
    ['nothing known: the same index', mono('B'), { lengths: { a1: undefined as unknown as number }, sourceMs: 0 }, 'b1'],
    ['the solo angle has fewer clips: none', mono('C'), {}, null],
    ['no angle with that roll: none', mono('Z'), {}, null],
    ['no solo: none', null, {}, null],
  ] as const)('%s', (_name, solo, b, expected) => {
    expect(soloClipFor(solo, base(b))?.value.assetId ?? null).toBe(expected);
  });
});

describe('stereo pairs, labelled channels and default chips', () => {
  const angles = [
    { roll: 'A', channels: 2 },
    { roll: 'B', channels: 6 },
    { roll: 'C', channels: 4 },
  ];

  it.each([
    ['TX L / TX R on tracks 3 and 4', { 'B/2': 'TX L', 'B/3': 'TX R' }, MIX_PAIR, { roll: 'B', ch: 2, chR: 3, name: 'Mix L/R' }],
    ['either order, the first of each side', { 'B/5': 'tx l 2', 'B/1': 'Tx R', 'B/3': 'TX L', 'B/4': 'tx r' }, MIX_PAIR, { roll: 'B', ch: 3, chR: 1, name: 'Mix L/R' }],
    ['both sides within one angle', { 'A/0': 'TX L', 'C/1': 'TX R', 'C/0': 'TX L' }, MIX_PAIR, { roll: 'C', ch: 0, chR: 1, name: 'Mix L/R' }],
    ['one side only: no pair', { 'B/2': 'TX L' }, MIX_PAIR, null],
    ['a label beyond the channel count is not a track', { 'A/0': 'TX L', 'A/2': 'TX R' }, MIX_PAIR, null],
    ['Audience Post L/R', { 'C/2': 'Audience Post L', 'C/3': 'Audience Post R' }, AUDIENCE_PAIR, { roll: 'C', ch: 2, chR: 3, name: 'Audience L/R' }],
  ])('%s', (_name, table, pair, expected) => {
    expect(findPair(angles, labelsFrom(table), pair)).toEqual(expected);
  });

  it('lists labelled channels within each roll’s channel count, sorted by label', () => {
    const labelOf = labelsFrom({ 'A/1': ' boom ', 'A/5': 'beyond', 'C/0': 'Ann lav', 'B/0': '  ', 'B/4': 'Zed' });
    expect(labelledChannels(angles, labelOf)).toEqual([
      { label: 'Ann lav', ref: { roll: 'C', ch: 0 } },
      { label: 'boom', ref: { roll: 'A', ch: 1 } },
      { label: 'Zed', ref: { roll: 'B', ch: 4 } },
    ]);
  });

  it('builds a chip per default name that a label contains, in name order and shoot order', () => {
    const labelOf = labelsFrom({ 'C/0': 'BEN lav', 'B/3': 'ben boom', 'A/1': 'Guest 2 handheld', 'B/0': 'Ann' });
    expect(buildDefaultChips(angles, labelOf, ['Ann', 'Ben', 'Cleo', 'Guest 1', 'Guest 2'])).toEqual([
      { roll: 'B', ch: 0 },
      { roll: 'B', ch: 3 },
      { roll: 'A', ch: 1 },
    ]);
  });

  it('finds a typed chip by exact label before a containing one', () => {
    const labelled = labelledChannels(angles, labelsFrom({ 'A/0': 'Ann lav', 'B/1': 'ann', 'C/1': 'Boom' }));
    expect(chipForText(labelled, '  ANN ')).toEqual({ roll: 'B', ch: 1 });
    expect(chipForText(labelled, 'oo')).toEqual({ roll: 'C', ch: 1 });
    expect(chipForText(labelled, 'nobody')).toBeNull();
    expect(chipForText(labelled, '   ')).toBeNull();
  });
});

describe('stored chips', () => {
  it.each([
    ['one invalid entry beside a valid one: the valid one', { F: [{ roll: 'A', ch: 1 }, { roll: 3, ch: 'x' }] }, { F: [{ roll: 'A', ch: 1 }] }],
    ['only an invalid entry: the folder is dropped', { F: [{ roll: 3, ch: 'x' }], G: [{ roll: 'B', ch: 0, extra: 1 }] }, { G: [{ roll: 'B', ch: 0 }] }],
    ['an empty list stays', { F: [] }, { F: [] }],
    ['a folder whose value is not a list is dropped', { F: { roll: 'A', ch: 1 }, G: null }, {}],
    ['not an object', [{ roll: 'A', ch: 1 }], {}],
  ])('%s', (_name, raw, expected) => {
    expect(readSoloFavourites(raw)).toEqual(expected);
  });

  describe('at page start', () => {
    const angles = [{ roll: 'A', channels: 4 }];
    const labelOf = labelsFrom({ 'A/0': 'Guest 3', 'A/2': 'Ann lav', 'A/3': 'Cleo' });

    beforeEach(() => localStorage.clear());

    it('takes the personal names from the settings', () => {
      expect(settings.defaultChipNames).toEqual(['Ann', 'Ben', 'Cleo']);
    });

    async function fresh() {
      vi.resetModules();
      return import('./soloFavourites');
    }

    it.each([
      ['[{A,1},{3,"x"}]: the valid chip, no defaults', [{ roll: 'A', ch: 1 }, { roll: 3, ch: 'x' }], [{ roll: 'A', ch: 1 }]],
      ['[{3,"x"}]: the defaults built again', [{ roll: 3, ch: 'x' }], [{ roll: 'A', ch: 2 }, { roll: 'A', ch: 3 }, { roll: 'A', ch: 0 }]],
      ['[]: kept empty', [], []],
    ])('%s', async (_name, stored, expected) => {
      localStorage.setItem(SOLO_FAVOURITES_KEY, JSON.stringify({ 'vault:c1': stored }));
      const chips = await fresh();
      chips.ensureDefaultChips('vault:c1', angles, labelOf, settings.defaultChipNames);
      expect(get(chips.soloFavourites)['vault:c1']).toEqual(expected);
    });

    it('builds no defaults before a label exists, and once only', async () => {
      const chips = await fresh();
      chips.ensureDefaultChips('vault:c1', angles, labelsFrom({}), ['Ann']);
      expect(get(chips.soloFavourites)).toEqual({});
      chips.ensureDefaultChips('vault:c1', angles, labelOf, ['Ann']);
      chips.removeSoloChip('vault:c1', { roll: 'A', ch: 2 });
      chips.ensureDefaultChips('vault:c1', angles, labelOf, ['Ann']);
      expect(get(chips.soloFavourites)['vault:c1']).toEqual([{ roll: 'A', ch: 0 }]);
      chips.addSoloChip('vault:c1', { roll: 'A', ch: 3 });
      chips.addSoloChip('vault:c1', { roll: 'A', ch: 0 });
      chips.addSoloChip('vault:c1', { roll: 'A', ch: 1 });
      // What the next page start reads back.
      expect(get((await fresh()).soloFavourites)).toEqual({
        'vault:c1': [
          { roll: 'A', ch: 0 },
          { roll: 'A', ch: 3 },
          { roll: 'A', ch: 1 },
        ],
      });
    });
  });

  it.each([
    ['down', 0, 2, ['b', 'c', 'a']],
    ['up', 2, 0, ['c', 'a', 'b']],
    ['onto itself', 1, 1, ['a', 'b', 'c']],
    ['out of range', 3, 0, ['a', 'b', 'c']],
  ])('drags a chip %s onto another', (_name, from, to, expected) => {
    const list = ['a', 'b', 'c'].map((roll) => ({ roll, ch: 0 }));
    expect(movedChip(list, from, to).map((c) => c.roll)).toEqual(expected);
  });
});

describe('screen rules', () => {
  it.each([
    ['under its button', { left: 100, bottom: 200 }, 4, { left: 100, top: 204 }],
    ['kept off the right edge', { left: 1200, bottom: 20 }, 2, { left: 1012, top: 24 }],
    ['lifted off the bottom edge by its height', { left: 10, bottom: 700 }, 8, { left: 10, top: 800 - (64 + 240) - 12 }],
    ['never above or left of 8 px', { left: -50, bottom: 0 }, 30, { left: 8, top: 8 }],
  ])('places the channel menu %s', (_name, button, channels, expected) => {
    expect(channelMenuPlacement(button, channels, { width: 1280, height: 800 })).toEqual(expected);
  });

  it.each([
    ['the widest angle', [2, 6, 4], [0, 3], 6],
    ['a label beyond every angle', [2, 2], [7], 8],
    ['no angles or labels: one column', [], [], 1],
  ])('counts mapping columns: %s', (_name, counts, labelled, expected) => {
    expect(mappingColumns(counts.map((channels, i) => ({ roll: `R${i}`, channels })), labelled)).toBe(expected);
  });

  it('traces the last 40 characters of an address without its query', () => {
    const url = `https://store.example/tenant/proxies/${'x'.repeat(30)}/clip-0042.mp4?X-Amz-Signature=secret`;
    expect(traceUrl(url)).toBe(`${'x'.repeat(26)}/clip-0042.mp4`);
    expect(traceUrl(url)).toHaveLength(40);
    expect(traceUrl('https://s/a.mp4')).toBe('https://s/a.mp4');
  });
});
