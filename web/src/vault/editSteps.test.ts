import { describe, expect, it } from 'vitest';
import {
  addSnip,
  DURATION_LOADING,
  insertionIndex,
  pendingClip,
  snipListFileName,
  snipListText,
  snipRows,
  snipUserName,
  splitPoint,
  splitRanges,
  UndoHistory,
  withKnownDuration,
} from './editSteps';
import { recordTimeOfDay, vaultTimecode } from './recordTime';
import type { SequenceClip } from './sessionEdits';

const clip = (over: Partial<SequenceClip> = {}): SequenceClip => ({
  id: 'clip_x',
  assetId: 'a',
  name: 'A',
  url: '',
  inMs: 0,
  outMs: 0,
  durMs: 0,
  ...over,
});

describe('snips', () => {
  it.each([
    ['overlapping', [{ inMs: 1000, outMs: 3000 }], [2500, 4000], [{ inMs: 1000, outMs: 4000 }]],
    ['touching', [{ inMs: 1000, outMs: 3000 }], [3000, 5000], [{ inMs: 1000, outMs: 5000 }]],
    ['one ms apart', [{ inMs: 1000, outMs: 2000 }], [2001, 3000], [{ inMs: 1000, outMs: 2000 }, { inMs: 2001, outMs: 3000 }]],
    ['marks set backwards, earlier than the rest', [{ inMs: 5000, outMs: 6000 }], [2000, 1000], [{ inMs: 1000, outMs: 2000 }, { inMs: 5000, outMs: 6000 }]],
    ['bridging two snips', [{ inMs: 1000, outMs: 2000 }, { inMs: 3000, outMs: 4000 }], [1500, 3500], [{ inMs: 1000, outMs: 4000 }]],
    ['inside a longer one', [{ inMs: 1000, outMs: 9000 }], [2000, 3000], [{ inMs: 1000, outMs: 9000 }]],
  ])('%s', (_case, before, [a, b], after) => {
    const kept = structuredClone(before);
    expect(addSnip(before, a, b)).toEqual(after);
    expect(before).toEqual(kept);
  });

  it('undo keeps the newest thirty lists, newest first', () => {
    const history = new UndoHistory();
    let snips: { inMs: number; outMs: number }[] = [];
    for (let i = 0; i < 31; i += 1) {
      history.push(snips);
      snips = addSnip(snips, i * 1000, i * 1000 + 500);
    }
    const lengths: number[] = [];
    for (let i = 0; i < 31; i += 1) {
      const earlier = history.undo();
      if (earlier === null) break;
      lengths.push(earlier.length);
    }
    expect(lengths).toEqual(Array.from({ length: 30 }, (_, i) => 30 - i));
    expect(history.undo()).toBeNull();
  });
});

describe('placing clips on the Record', () => {
  it.each([
    ['no duration anywhere', pendingClip({ assetId: 'a' }), null, null],
    ['measured 8000, in 2000', pendingClip({ assetId: 'a', inMs: 2000 }), 8000, { inMs: 2000, outMs: 10000, durMs: 8000 }],
    ['a marked range, nothing measured', pendingClip({ inMs: 1000, outMs: 4000 }), null, { inMs: 1000, outMs: 4000, durMs: 3000 }],
    ['its own duration wins', pendingClip({ durMs: 5000 }), 8000, { inMs: 0, outMs: 0, durMs: 5000 }],
  ])('%s', (_case, pending, measured, expected) => {
    const ready = withKnownDuration(pending, measured);
    if (expected === null) expect(ready).toBeNull();
    else expect(ready).toMatchObject(expected);
  });

  it('reads a drop payload with defaults and has the words for a clip not ready yet', () => {
    expect(pendingClip({ assetId: 'a', inMs: 'x', name: '' })).toEqual({ assetId: 'a', name: 'Clip', url: '', inMs: 0, outMs: 0, durMs: 0 });
    expect(DURATION_LOADING).toBe("Can't add this clip yet — its duration is still loading. Try again in a moment.");
  });

  it.each([
    [12_000, 1],
    [16_000, 2],
    [4_000, 0],
    [5_000, 1],
  ])('inserts at %i ms into two 10 s clips at index %i', (t, index) => {
    const clips = [clip({ durMs: 10_000 }), clip({ inMs: 2000, outMs: 12_000, durMs: 99_000 })];
    expect(insertionIndex(clips, t)).toBe(index);
  });

  it.each([
    ['whole asset, in 0', clip({ durMs: 60_000 }), 20_000, [{ inMs: 0, outMs: 20_000 }, { inMs: 20_000, outMs: 60_000 }]],
    ['whole asset with a stale in 5000', clip({ inMs: 5000, durMs: 60_000 }), 20_000, [{ inMs: 0, outMs: 20_000 }, { inMs: 20_000, outMs: 60_000 }]],
    ['marked range', clip({ inMs: 5000, outMs: 9000 }), 1000, [{ inMs: 5000, outMs: 6000 }, { inMs: 6000, outMs: 9000 }]],
    ['offset 0', clip({ durMs: 60_000 }), 0, null],
    ['offset at the end', clip({ durMs: 60_000 }), 60_000, null],
  ])('split: %s', (_case, c, offset, expected) => {
    expect(splitRanges(c, offset)).toEqual(expected);
  });

  it('finds the clip the Record In falls in', () => {
    const clips = [clip({ durMs: 10_000 }), clip({ durMs: 10_000 })];
    expect(splitPoint(clips, 10_000)).toEqual({ index: 1, offsetMs: 0 });
    expect(splitPoint(clips, 12_500)).toEqual({ index: 1, offsetMs: 2500 });
    expect(splitPoint(clips, 20_000)).toBeNull();
  });
});

describe('the snip list', () => {
  // The first clip's asset starts at 10:00:04:00, the second's at 10:00:00:00.
  const clips = [clip({ assetId: 'late', durMs: 10_000 }), clip({ assetId: 'early', inMs: 500, outMs: 20_500 })];
  const starts: Record<string, number> = { late: 36_004_000, early: 36_000_000 };
  const timeOfDay = (t: number) => recordTimeOfDay(t, clips, (id) => starts[id]);
  const snips = [
    { inMs: 1000, outMs: 2000 },
    { inMs: 10_500, outMs: 12_500 },
  ];

  it('lists snips by time of day, numbered as the panel numbers them', () => {
    const rows = snipRows(snips, clips, timeOfDay, '');
    expect(rows.map((r) => [r.n, vaultTimecode(r.inTod), r.assetId, r.srcMs])).toEqual([
      [1, '10:00:05:00', 'late', 1000],
      [2, '10:00:01:00', 'early', 1000],
    ]);
    const text = snipListText(rows, 'Ann\tB');
    expect(text).toBe(
      'Ann B\t10:00:01:00\tV1\tred\tSnip 2 — out 10:00:03:00\t1\n' + 'Ann B\t10:00:05:00\tV1\tred\tSnip 1 — out 10:00:06:00\t1\n',
    );
  });

  it.each([
    ['a line break', 'Ann\r\nB', 'Ann B'],
    ['a lone return and a tab', 'A\rB\tC', 'A B C'],
  ])('keeps one line per snip whatever the name holds: %s', (_case, name, written) => {
    const text = snipListText(snipRows(snips, clips, timeOfDay, ''), name);
    expect(text.split('\n')).toHaveLength(3);
    expect(text.split('\n').every((line) => line === '' || (line.startsWith(`${written}\t`) && line.split('\t').length === 6))).toBe(true);
  });

  it('takes times beyond the end from the last clip, and the review without clips', () => {
    expect(snipRows([{ inMs: 35_000, outMs: 36_000 }], clips, timeOfDay, 'review')[0]).toMatchObject({ assetId: 'early', srcMs: 25_500 });
    expect(snipRows([{ inMs: 3000, outMs: 4000 }], [], (t) => t, 'review')[0]).toMatchObject({ assetId: 'review', srcMs: 3000 });
  });

  it.each([
    [['Day 1.mov'], 'Day_1_sniplist.txt'],
    [['a/b:c'], 'a_b_c_sniplist.txt'],
    [[], 'snip-list_sniplist.txt'],
    [['', 'Review.MP4', 'Src'], 'Review_sniplist.txt'],
    [['', '', 'A · clip 2'], 'A_clip_2_sniplist.txt'],
    [['cut.v2.final'], 'cut.v2_sniplist.txt'],
  ])('names the file of %j %s', (names, fileName) => {
    expect(snipListFileName(...names)).toBe(fileName);
  });

  it.each([
    [{ firstName: ' Ann ', lastName: 'Lee' }, null, 'Ann Lee'],
    [{ lastName: 'Lee', name: 'Other' }, null, 'Lee'],
    [{ firstName: ' ', name: 'Ann L.' }, { displayName: 'Shown' }, 'Ann L.'],
    [null, { displayName: 'Shown', email: 'ann@x.io' }, 'Shown'],
    [{}, { displayName: '', email: 'ann@x.io' }, 'ann'],
    [null, null, 'Velkora'],
  ])('names the author from %j and %j', (profile, identity, name) => {
    expect(snipUserName(profile, identity)).toBe(name);
  });
});
