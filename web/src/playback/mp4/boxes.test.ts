import { describe, expect, it } from 'vitest';
import {
  aacAudioSpecificConfig,
  boxHeader,
  cutTrackFragment,
  listTrackFragment,
  mfraSizeFromMfro,
  moovEnd,
  moveMoof,
  placeCut,
  readMfra,
  readTfra,
  scanForMfra,
  topLevelBoxes,
  trexSampleSize,
} from './boxes';

function box(type: string, body: Uint8Array | number[] = []): Uint8Array {
  const out = new Uint8Array(8 + body.length);
  new DataView(out.buffer).setUint32(0, out.length);
  for (let i = 0; i < 4; i++) out[4 + i] = type.charCodeAt(i);
  out.set(body, 8);
  return out;
}

function concat(...parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

/** A tfra body: version, track, the three number lengths (1–4 bytes), entries of [time, offset]. */
function tfraBody(version: 0 | 1, trackId: number, lengths: [number, number, number], entries: [number, number][]) {
  const width = version === 1 ? 8 : 4;
  const skipped = lengths[0] + lengths[1] + lengths[2];
  const out = new Uint8Array(16 + entries.length * (2 * width + skipped));
  const view = new DataView(out.buffer);
  out[0] = version;
  view.setUint32(4, trackId);
  view.setUint32(8, ((lengths[0] - 1) << 4) | ((lengths[1] - 1) << 2) | (lengths[2] - 1));
  view.setUint32(12, entries.length);
  entries.forEach(([time, offset], i) => {
    const at = 16 + i * (2 * width + skipped);
    if (width === 8) {
      view.setBigUint64(at, BigInt(time));
      view.setBigUint64(at + 8, BigInt(offset));
    } else {
      view.setUint32(at, time);
      view.setUint32(at + 4, offset);
    }
    out.fill(0xee, at + 2 * width, at + 2 * width + skipped);
  });
  return out;
}

describe('aacAudioSpecificConfig', () => {
  it.each([
    [48000, 2, [0x11, 0x90]],
    [44100, 1, [0x12, 0x08]],
    [48000, 9, [0x11, 0xb8]],
    [12345, 0, [0x11, 0x90]],
    [96000, 6, [0x10, 0x30]],
    [7350, 2, [0x16, 0x10]],
    [null, null, [0x11, 0x90]],
  ])('%s Hz, %s channels → %j', (rate, channels, bytes) => {
    expect([...aacAudioSpecificConfig(rate, channels)]).toEqual(bytes);
  });
});

describe('tfra', () => {
  it.each([
    ['version 1, one-byte numbers', 1, [1, 1, 1]],
    ['version 0, one-byte numbers', 0, [1, 1, 1]],
    ['version 0, numbers of 2, 3 and 4 bytes', 0, [2, 3, 4]],
    ['version 1, four-byte numbers', 1, [4, 4, 4]],
  ] as const)('reads %s', (_, version, lengths) => {
    const entries: [number, number][] = [
      [0, 1663],
      [12800, 13207],
      [25600, version === 1 ? 2 ** 40 + 7 : 23676],
    ];
    expect(readTfra(tfraBody(version, 7, [...lengths], entries))).toEqual({
      trackId: 7,
      entries: entries.map(([time, moofOffset]) => ({ time, moofOffset })),
    });
  });

  it('drops entries that would run past the box, and reads a short body as track 0', () => {
    const body = tfraBody(1, 1, [1, 1, 1], [
      [0, 100],
      [1, 200],
    ]);
    expect(readTfra(body.subarray(0, body.length - 1)).entries).toEqual([{ time: 0, moofOffset: 100 }]);
    expect(readTfra(body.subarray(0, 15))).toEqual({ trackId: 0, entries: [] });
  });
});

describe('mfra', () => {
  const video = box('tfra', tfraBody(1, 1, [1, 1, 1], [[0, 100]]));
  const audio = box('tfra', tfraBody(0, 2, [1, 1, 1], [[0, 90]]));
  const mfro = box('mfro', [0, 0, 0, 0, 0, 0, 0, 0]);

  it('walks its child boxes and keeps every tfra in order', () => {
    const mfra = box('mfra', concat(video, audio, mfro));
    expect(readMfra(mfra).map((t) => t.trackId)).toEqual([1, 2]);
    // A child that reaches past the declared size ends the walk.
    const broken = box('mfra', concat(video, audio.subarray(0, audio.length - 1)));
    expect(readMfra(broken).map((t) => t.trackId)).toEqual([1]);
  });

  it.each([
    [new Uint8Array(7), 'mfra buffer too small: 7 bytes'],
    [box('moof', [1, 2, 3]), "Expected mfra header at start of buffer, got 'moof'"],
    [box('mfra', concat(video, audio)).subarray(0, 40), /^mfra declares size \d+ but buffer only has 40 bytes$/],
  ])('refuses a bad buffer', (bytes, message) => {
    expect(() => readMfra(bytes)).toThrow(message);
  });

  it('finds its size in a closing mfro, and nowhere else', () => {
    const last16 = concat(box('mfro', [0, 0, 0, 0]), new Uint8Array([0, 0, 1, 11]));
    last16.set([0, 0, 0, 16], 0);
    expect(mfraSizeFromMfro(last16)).toBe(267);
    expect(mfraSizeFromMfro(box('free', new Uint8Array(8)))).toBeNull();
    expect(mfraSizeFromMfro(new Uint8Array(15))).toBeNull();
  });

  it('is found by the scan when it ends at the end of the file or 16 bytes before it', () => {
    const mfra = box('mfra', concat(video, mfro));
    const before = concat(box('mdat', new Uint8Array(40)), new Uint8Array([0x6d, 0x66, 0x72, 0x61]));
    expect(scanForMfra(concat(before, mfra))).toBe(before.length);
    expect(scanForMfra(concat(before, mfra, box('free', new Uint8Array(8))))).toBe(before.length);
    expect(scanForMfra(concat(before, mfra, new Uint8Array(15)))).toBe(-1);
    expect(scanForMfra(concat(before, mfra, new Uint8Array(17)))).toBe(-1);
  });
});

describe('top-level boxes', () => {
  it('walk until a box is too small or runs past the head', () => {
    const head = concat(box('ftyp', [1, 2, 3, 4]), box('moov', new Uint8Array(20)), box('moof', new Uint8Array(30)));
    expect(topLevelBoxes(head).map((b) => [b.type, b.start, b.size])).toEqual([
      ['ftyp', 0, 12],
      ['moov', 12, 28],
      ['moof', 40, 38],
    ]);
    expect(moovEnd(head)).toBe(40);
    expect(topLevelBoxes(head.subarray(0, 77)).map((b) => b.type)).toEqual(['ftyp', 'moov']);
    const sized64 = concat(box('ftyp', [1, 2, 3, 4]), new Uint8Array([0, 0, 0, 1, 0x6d, 0x6f, 0x6f, 0x76]));
    expect(() => moovEnd(sized64)).toThrow('moov box not found in head bytes');
  });
});

/** 32-bit big-endian words as bytes. */
function words(...values: number[]): Uint8Array {
  const out = new Uint8Array(values.length * 4);
  values.forEach((v, i) => new DataView(out.buffer).setUint32(i * 4, v >>> 0));
  return out;
}

interface TrafSpec {
  trackId: number;
  tfhdFlags: number;
  /** Absolute base data offset, written when flag 0x1 is set. */
  base?: number;
  defaultSize?: number;
  /** Per-sample sizes, or a sample count that takes the default size. */
  sizes: number[] | number;
  dataOffset: number | null;
}

function traf({ trackId, tfhdFlags, base = 0, defaultSize, sizes, dataOffset }: TrafSpec): Uint8Array {
  const tfhd = box('tfhd', concat(words(tfhdFlags, trackId), tfhdFlags & 1 ? words(0, base) : new Uint8Array(), defaultSize === undefined ? new Uint8Array() : words(defaultSize)));
  const perSample = Array.isArray(sizes);
  const trunFlags = (dataOffset === null ? 0 : 1) | 0x100 | (perSample ? 0x200 : 0);
  const count = perSample ? sizes.length : sizes;
  const samples = Array.from({ length: count }, (_, i) => (perSample ? words(1024, sizes[i]) : words(1024)));
  const trun = box('trun', concat(words(trunFlags, count), dataOffset === null ? new Uint8Array() : words(dataOffset), ...samples));
  return box('traf', concat(tfhd, box('tfdt', concat(words(0x01000000), words(0, 96000))), trun));
}

function moofOf(...trafs: Uint8Array[]): Uint8Array {
  return box('moof', concat(box('mfhd', words(0, 7)), ...trafs));
}

describe('cutting one track out of a movie fragment', () => {
  const video = traf({ trackId: 1, tfhdFlags: 0x20000, sizes: [5000, 4000], dataOffset: 300 });
  const AT = 10_000;

  it.each([
    ['a base at the moof', { trackId: 2, tfhdFlags: 0x20000, sizes: [300, 200], dataOffset: 9300 }, [{ start: AT + 9300, size: 500 }]],
    ['an absolute base', { trackId: 2, tfhdFlags: 0x1, base: 50_000, sizes: [300, 200], dataOffset: 8 }, [{ start: 50_008, size: 500 }]],
    ['a tfhd default size', { trackId: 2, tfhdFlags: 0x20010, defaultSize: 371, sizes: 3, dataOffset: 9300 }, [{ start: AT + 9300, size: 1113 }]],
    ['the trex default size', { trackId: 2, tfhdFlags: 0x20000, sizes: 2, dataOffset: 9300 }, [{ start: AT + 9300, size: 2 * 417 }]],
  ] as [string, TrafSpec, object][])('finds the runs through %s, and aims them after the new moof', (_how, audio, runs) => {
    const cut = cutTrackFragment(moofOf(video, traf(audio)), AT, 2, 417);
    if (cut === null || cut === 'absent') throw new Error(`no cut: ${cut}`);
    expect(cut.runs).toEqual(runs);
    expect(cut.decodeTime).toBe(96000);
    const placed = placeCut(cut, 777);
    expect(topLevelBoxes(placed).map((b) => b.type)).toEqual(['moof']);
    // mfhd, then the audio traf unchanged but for its offsets.
    const expected = traf({ ...audio, base: 777, dataOffset: placed.length + 8 });
    expect(placed.subarray(8)).toEqual(concat(box('mfhd', words(0, 7)), expected));
  });

  it.each([
    ['a run without its data offset', { trackId: 2, tfhdFlags: 0x20000, sizes: [300], dataOffset: null }],
    ['a base that is the end of the other track\'s data', { trackId: 2, tfhdFlags: 0, sizes: [300], dataOffset: 9300 }],
  ] as [string, TrafSpec][])('leaves alone %s', (_what, audio) => {
    expect(cutTrackFragment(moofOf(video, traf(audio)), AT, 2, 0)).toBeNull();
  });

  it('tells a fragment without the track', () => {
    expect(cutTrackFragment(moofOf(video), AT, 2, 0)).toBe('absent');
  });

  it('moves absolute bases with the moof and leaves relative ones', () => {
    const moof = moofOf(video, traf({ trackId: 2, tfhdFlags: 0x1, base: 50_000, sizes: [300], dataOffset: 8 }));
    const moved = moveMoof(moof, 40_000, 1_000);
    expect(moved).toEqual(moofOf(video, traf({ trackId: 2, tfhdFlags: 0x1, base: 11_000, sizes: [300], dataOffset: 8 })));
  });

  it('reads the trex default size of a track', () => {
    const trex = (id: number, size: number) => box('trex', words(0, id, 1, 1024, size, 0));
    const init = concat(box('ftyp', words(0)), box('moov', box('mvex', concat(trex(1, 9), trex(2, 417)))));
    expect([trexSampleSize(init, 2), trexSampleSize(init, 1), trexSampleSize(init, 3)]).toEqual([417, 9, 0]);
  });

  it.each([
    ['a 32-bit size', words(0x1000, 0x6d646174), { type: 'mdat', size: 0x1000 }],
    ['a 64-bit size', words(1, 0x6d646174, 1, 16), { type: 'mdat', size: 2 ** 32 + 16 }],
    ['a size to the end', words(0, 0x6d646174), { type: 'mdat', size: 999 }],
    ['a size below its header', words(7, 0x6d646174), null],
    ['a 64-bit size cut short', words(1, 0x6d646174), null],
  ])('reads a box header with %s', (_what, bytes, header) => {
    expect(boxHeader(bytes, 999)).toEqual(header);
  });
});

describe('listing a track fragment\'s samples', () => {
  const AT = 10_000;
  const trex = { duration: 512, size: 417, flags: 0x10000 };
  const trun = (version: number, flags: number, count: number, ...fields: number[]) =>
    box('trun', concat(words(((version << 24) | flags) >>> 0, count), words(...fields)));
  const trafOf = (trackId: number, tfhdFlags: number, tfhdFields: number[], ...runs: Uint8Array[]) =>
    box('traf', concat(box('tfhd', words(tfhdFlags, trackId, ...tfhdFields)), ...runs));
  const sample = (offset: number, size: number, isSync: boolean, ctsOffset = 0, duration = 512) => ({ offset, size, duration, isSync, ctsOffset });
  // Data offset 300, the first sample's flags (a sync sample), then each sample's size and signed composition offset.
  const video = trafOf(1, 0x20000, [], trun(1, 0x1 | 0x4 | 0x200 | 0x800, 3, 300, 0x02000000, 5000, 1024, 4000, -512, 3000, 0));

  it.each([
    [
      'sizes and composition offsets of each sample, flags of the first, the rest from the trex',
      moofOf(video),
      1,
      [sample(AT + 300, 5000, true, 1024), sample(AT + 5300, 4000, false, -512), sample(AT + 9300, 3000, false)],
    ],
    [
      'the tfhd\'s base and defaults, a second run going on where the first ends, a sample\'s own flags',
      moofOf(video, trafOf(2, 0x1 | 0x8 | 0x10 | 0x20, [0, 50_000, 1024, 371, 0], trun(0, 0x1, 2, 8), trun(0, 0x400, 1, 0x10000))),
      2,
      [sample(50_008, 371, true, 0, 1024), sample(50_379, 371, true, 0, 1024), sample(50_750, 371, false, 0, 1024)],
    ],
    ['the trex\'s size, duration and flags', moofOf(trafOf(1, 0x20000, [], trun(0, 0x1, 2, 100))), 1, [sample(AT + 100, 417, false), sample(AT + 517, 417, false)]],
    ['no traf of the track', moofOf(video), 2, 'absent'],
    ['a base that is the end of another track\'s data', moofOf(video, trafOf(2, 0, [], trun(0, 0x1, 1, 8))), 2, null],
    ['a run cut short', moofOf(trafOf(1, 0x20000, [], trun(0, 0x1 | 0x200, 3, 300, 5000, 4000))), 1, null],
    ['a tfhd cut short', moofOf(trafOf(1, 0x20001, [0], trun(0, 0x1, 1, 8))), 1, null],
    ['a moof cut short', moofOf(video).subarray(0, 40), 1, null],
  ] as [string, Uint8Array, number, unknown][])('reads %s', (_what, moof, trackId, expected) => {
    expect(listTrackFragment(moof, AT, trackId, trex)).toEqual(expected);
  });
});
