// The few MP4 structures read by hand, because the probe must reach them from a handful of
// bytes at either end of the file: the top-level box walk of the head, the `mfra` index at the
// tail (found through its `mfro` or by a scan) and its `tfra` tables, and the two-byte AAC
// AudioSpecificConfig the audio decoders are configured with.

export interface BoxSpan {
  type: string;
  /** Offset of the box's first byte within the buffer. */
  start: number;
  size: number;
}

function u32(bytes: Uint8Array, at: number): number {
  return ((bytes[at] << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3]) >>> 0;
}

function fourcc(bytes: Uint8Array, at: number): string {
  return String.fromCharCode(bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]);
}

/**
 * The top-level boxes of a head of the file, in order: 32-bit size, four-character type. A size
 * below 8 (64-bit and to-the-end sizes among them) or one reaching past the buffer ends the walk.
 */
export function topLevelBoxes(head: Uint8Array): BoxSpan[] {
  const spans: BoxSpan[] = [];
  let at = 0;
  while (at + 8 <= head.length) {
    const size = u32(head, at);
    if (size < 8 || at + size > head.length) break;
    spans.push({ type: fourcc(head, at + 4), start: at, size });
    at += size;
  }
  return spans;
}

/** The end of the first `moov` box: the length of the init segment. */
export function moovEnd(head: Uint8Array): number {
  const moov = topLevelBoxes(head).find((b) => b.type === 'moov');
  if (!moov) throw new Error('moov box not found in head bytes');
  return moov.start + moov.size;
}

/** The `mfra` size from a file's last 16 bytes when they are one `mfro` box, else null. */
export function mfraSizeFromMfro(last16: Uint8Array): number | null {
  if (last16.length !== 16 || u32(last16, 0) !== 16 || fourcc(last16, 4) !== 'mfro') return null;
  return u32(last16, 12);
}

/**
 * The first position in the tail of a file where an `mfra` box begins that ends exactly at the
 * end of the file or exactly 16 bytes before it; -1 when there is none.
 */
export function scanForMfra(tail: Uint8Array): number {
  for (let at = 0; at + 8 <= tail.length; at++) {
    if (tail[at + 4] !== 0x6d || fourcc(tail, at + 4) !== 'mfra') continue;
    const size = u32(tail, at);
    if (size < 8) continue;
    const end = at + size;
    if (end === tail.length || end === tail.length - 16) return at;
  }
  return -1;
}

export interface TfraEntry {
  time: number;
  moofOffset: number;
}

export interface Tfra {
  trackId: number;
  entries: TfraEntry[];
}

function uint(bytes: Uint8Array, at: number, width: 4 | 8): number {
  return width === 4 ? u32(bytes, at) : u32(bytes, at) * 2 ** 32 + u32(bytes, at + 4);
}

/** One TrackFragmentRandomAccessBox's body (after its 8-byte header), version 0 or 1. */
export function readTfra(body: Uint8Array): Tfra {
  if (body.length < 16) return { trackId: 0, entries: [] };
  const version = body[0];
  const trackId = u32(body, 4);
  const lengths = u32(body, 8);
  const skipped = (((lengths >> 4) & 3) + 1) + (((lengths >> 2) & 3) + 1) + ((lengths & 3) + 1);
  const count = u32(body, 12);
  const width = version === 1 ? 8 : 4;
  const entrySize = 2 * width + skipped;
  const entries: TfraEntry[] = [];
  for (let i = 0, at = 16; i < count && at + entrySize <= body.length; i++, at += entrySize) {
    entries.push({ time: uint(body, at, width), moofOffset: uint(body, at + width, width) });
  }
  return { trackId, entries };
}

/** The `tfra` tables of an `mfra` box that starts the buffer. */
export function readMfra(buffer: Uint8Array): Tfra[] {
  if (buffer.length < 8) throw new Error(`mfra buffer too small: ${buffer.length} bytes`);
  const type = fourcc(buffer, 4);
  if (type !== 'mfra') throw new Error(`Expected mfra header at start of buffer, got '${type}'`);
  const size = u32(buffer, 0);
  if (size > buffer.length) throw new Error(`mfra declares size ${size} but buffer only has ${buffer.length} bytes`);
  const tables: Tfra[] = [];
  let at = 8;
  while (at + 8 <= size) {
    const childSize = u32(buffer, at);
    if (childSize < 8 || at + childSize > size) break;
    if (fourcc(buffer, at + 4) === 'tfra') tables.push(readTfra(buffer.subarray(at + 8, at + childSize)));
    at += childSize;
  }
  return tables;
}

/** Sampling rates by their index in ISO/IEC 14496-3. */
const AAC_RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350];

/** The two-byte AudioSpecificConfig of AAC LC at this rate and channel count. */
export function aacAudioSpecificConfig(sampleRate: number | null | undefined, channels: number | null | undefined) {
  const found = AAC_RATES.indexOf(sampleRate ?? 0);
  const index = found < 0 ? 3 : found;
  const channelConfig = Math.min(7, Math.max(1, channels || 2));
  return new Uint8Array([0x10 | (index >> 1), ((index & 1) << 7) | (channelConfig << 3)]);
}

function children(bytes: Uint8Array, from: number, to: number): BoxSpan[] {
  const spans: BoxSpan[] = [];
  let at = from;
  while (at + 8 <= to) {
    const size = u32(bytes, at);
    if (size < 8 || at + size > to) break;
    spans.push({ type: fourcc(bytes, at + 4), start: at, size });
    at += size;
  }
  return spans;
}

/** What a track's fragments take for a sample field they leave out: the track's `trex`. */
export interface TrexDefaults {
  duration: number;
  size: number;
  flags: number;
}

/** The defaults of the track's `trex` in an init segment; all 0 when it has none. */
export function trexDefaults(init: Uint8Array, trackId: number): TrexDefaults {
  const moov = topLevelBoxes(init).find((b) => b.type === 'moov');
  const mvex = moov && children(init, moov.start + 8, moov.start + moov.size).find((b) => b.type === 'mvex');
  if (mvex) {
    for (const trex of children(init, mvex.start + 8, mvex.start + mvex.size)) {
      if (trex.type === 'trex' && trex.size >= 32 && u32(init, trex.start + 12) === trackId) {
        return { duration: u32(init, trex.start + 20), size: u32(init, trex.start + 24), flags: u32(init, trex.start + 28) };
      }
    }
  }
  return { duration: 0, size: 0, flags: 0 };
}

/** The `default_sample_size` of the track's `trex` in an init segment; 0 when it has none. */
export function trexSampleSize(init: Uint8Array, trackId: number): number {
  return trexDefaults(init, trackId).size;
}

const TFHD_BASE_DATA_OFFSET = 0x1;
const TFHD_DEFAULT_BASE_IS_MOOF = 0x20000;
const TRUN_DATA_OFFSET = 0x1;
const TRUN_FIRST_SAMPLE_FLAGS = 0x4;

/** Bytes `start`–`start + size` of the file. */
export interface ByteRun {
  start: number;
  size: number;
}

/** One track's part of a movie fragment, cut out to stand alone before its own sample data. */
export interface TrackFragmentCut {
  /**
   * A `moof` holding the original `mfhd` and the track's `traf` alone, its data offsets set for
   * an `mdat` that follows it directly and holds the runs' bytes in order.
   */
  moof: Uint8Array;
  /** Where the `tfhd` keeps an absolute base data offset, to set to the new `moof`'s position. */
  baseDataOffsetAt: number | null;
  /** The track's sample data in the file, in the order the fragment lists it. */
  runs: ByteRun[];
  /** The `tfdt` decode time, in the track's timescale; null without one. */
  decodeTime: number | null;
}

interface TrafLayout {
  trackId: number;
  flags: number;
  /** Positions in the `moof` of the absolute base data offset and of each run's data offset. */
  baseAt: number | null;
  trunOffsetAt: (number | null)[];
  runs: ByteRun[];
  decodeTime: number | null;
  span: BoxSpan;
}

function trafLayout(moof: Uint8Array, moofStart: number, traf: BoxSpan, trexSize: (id: number) => number): TrafLayout | null {
  const boxes = children(moof, traf.start + 8, traf.start + traf.size);
  const tfhd = boxes.find((b) => b.type === 'tfhd');
  if (!tfhd || tfhd.size < 16) return null;
  const flags = u32(moof, tfhd.start + 8) & 0xffffff;
  const trackId = u32(moof, tfhd.start + 12);
  let at = tfhd.start + 16;
  let baseAt: number | null = null;
  let base = moofStart;
  if (flags & TFHD_BASE_DATA_OFFSET) {
    baseAt = at;
    base = uint(moof, at, 8);
    at += 8;
  }
  if (flags & 0x2) at += 4;
  if (flags & 0x8) at += 4;
  const defaultSize = flags & 0x10 ? u32(moof, at) : trexSize(trackId);
  const tfdt = boxes.find((b) => b.type === 'tfdt');
  const decodeTime = tfdt && tfdt.size >= 16 ? uint(moof, tfdt.start + 12, moof[tfdt.start + 8] === 1 ? 8 : 4) : null;
  const runs: ByteRun[] = [];
  const trunOffsetAt: (number | null)[] = [];
  for (const trun of boxes.filter((b) => b.type === 'trun')) {
    const trunFlags = u32(moof, trun.start + 8) & 0xffffff;
    const count = u32(moof, trun.start + 12);
    let p = trun.start + 16;
    let offsetAt: number | null = null;
    let start = runs.length ? runs[runs.length - 1].start + runs[runs.length - 1].size : base;
    if (trunFlags & TRUN_DATA_OFFSET) {
      offsetAt = p;
      start = base + (u32(moof, p) | 0);
      p += 4;
    }
    if (trunFlags & TRUN_FIRST_SAMPLE_FLAGS) p += 4;
    const fields = [0x100, 0x200, 0x400, 0x800].filter((f) => trunFlags & f).length;
    const sizeAt = trunFlags & 0x100 ? 4 : 0;
    if (p + count * fields * 4 > trun.start + trun.size) return null;
    let size = 0;
    for (let i = 0; i < count; i++) size += trunFlags & 0x200 ? u32(moof, p + i * fields * 4 + sizeAt) : defaultSize;
    runs.push({ start, size });
    trunOffsetAt.push(offsetAt);
  }
  return { trackId, flags, baseAt, trunOffsetAt, runs, decodeTime, span: traf };
}

/**
 * The track's part of the `moof` that starts at `moofStart` in the file: 'absent' when the
 * fragment has none of its samples, null when its layout cannot be cut out alone (a run without
 * its data offset, a base that is the end of another track's data).
 */
export function cutTrackFragment(
  moof: Uint8Array,
  moofStart: number,
  trackId: number,
  trexDefaultSize: number,
): TrackFragmentCut | 'absent' | null {
  const boxes = children(moof, 8, moof.length);
  const mfhd = boxes.find((b) => b.type === 'mfhd');
  const trafs = boxes.filter((b) => b.type === 'traf');
  const index = trafs.findIndex((t) => {
    const tfhd = children(moof, t.start + 8, t.start + t.size).find((b) => b.type === 'tfhd');
    return tfhd !== undefined && tfhd.size >= 16 && u32(moof, tfhd.start + 12) === trackId;
  });
  if (index < 0) return 'absent';
  const layout = trafLayout(moof, moofStart, trafs[index], () => trexDefaultSize);
  if (!mfhd || !layout || layout.trunOffsetAt.some((at) => at === null)) return null;
  const baseIsMoof = (layout.flags & (TFHD_BASE_DATA_OFFSET | TFHD_DEFAULT_BASE_IS_MOOF)) !== 0 || index === 0;
  if (!baseIsMoof) return null;
  const traf = layout.span;
  const out = new Uint8Array(8 + mfhd.size + traf.size);
  new DataView(out.buffer).setUint32(0, out.length);
  out.set([0x6d, 0x6f, 0x6f, 0x66], 4);
  out.set(moof.subarray(mfhd.start, mfhd.start + mfhd.size), 8);
  const trafAt = 8 + mfhd.size;
  out.set(moof.subarray(traf.start, traf.start + traf.size), trafAt);
  const view = new DataView(out.buffer);
  let dataAt = out.length + 8;
  layout.trunOffsetAt.forEach((at, i) => {
    view.setInt32(trafAt + (at as number) - traf.start, dataAt);
    dataAt += layout.runs[i].size;
  });
  return {
    moof: out,
    baseDataOffsetAt: layout.baseAt === null ? null : trafAt + layout.baseAt - traf.start,
    runs: layout.runs,
    decodeTime: layout.decodeTime,
  };
}

/**
 * Moves a `moof` that starts at `from` in the file to `to`: every absolute base data offset of
 * its track fragments shifts by the same distance, so runs stay aimed at the data after it.
 */
export function moveMoof(moof: Uint8Array, from: number, to: number): Uint8Array {
  const out = moof.slice();
  const view = new DataView(out.buffer);
  for (const traf of children(out, 8, out.length).filter((b) => b.type === 'traf')) {
    const layout = trafLayout(out, from, traf, () => 0);
    if (layout?.baseAt != null) {
      const moved = uint(out, layout.baseAt, 8) - from + to;
      view.setUint32(layout.baseAt, Math.floor(moved / 2 ** 32));
      view.setUint32(layout.baseAt + 4, moved >>> 0);
    }
  }
  return out;
}

/** The cut's `moof` as it must stand at file position `at`. */
export function placeCut(cut: TrackFragmentCut, at: number): Uint8Array {
  if (cut.baseDataOffsetAt === null) return cut.moof;
  const out = cut.moof.slice();
  const view = new DataView(out.buffer);
  view.setUint32(cut.baseDataOffsetAt, Math.floor(at / 2 ** 32));
  view.setUint32(cut.baseDataOffsetAt + 4, at >>> 0);
  return out;
}

/**
 * The header of the box that starts `bytes`: its type and size (a 64-bit size read, a size of 0
 * taken to reach `toEnd` bytes); null when fewer than 8 bytes, or 16 for a 64-bit size, are given
 * or the size is below its header's.
 */
export function boxHeader(bytes: Uint8Array, toEnd: number): { type: string; size: number } | null {
  if (bytes.length < 8) return null;
  const type = fourcc(bytes, 4);
  const size32 = u32(bytes, 0);
  if (size32 === 0) return { type, size: toEnd };
  if (size32 !== 1) return size32 < 8 ? null : { type, size: size32 };
  if (bytes.length < 16) return null;
  const size = uint(bytes, 8, 8);
  return size < 16 ? null : { type, size };
}

const TFHD_DEFAULT_DURATION = 0x8;
const TFHD_DEFAULT_SIZE = 0x10;
const TFHD_DEFAULT_FLAGS = 0x20;
const TRUN_SAMPLE_DURATION = 0x100;
const TRUN_SAMPLE_SIZE = 0x200;
const TRUN_SAMPLE_FLAGS = 0x400;
const TRUN_SAMPLE_CTS = 0x800;
const SAMPLE_IS_NON_SYNC = 0x10000;

/** One sample a track fragment lists, and where its bytes lie in the file. */
export interface ListedSample {
  /** File position of its first byte. */
  offset: number;
  size: number;
  duration: number;
  isSync: boolean;
  /** Composition time minus decode time, in the track's timescale. */
  ctsOffset: number;
}

/**
 * The track's samples as the `moof` that starts at `moofStart` in the file lists them, in decode
 * order, without any of their bytes: 'absent' when the fragment has none of the track's samples,
 * null when the `moof` is cut short or its runs cannot be placed from the `moof` alone (a base
 * that is the end of another track's data).
 */
export function listTrackFragment(
  moof: Uint8Array,
  moofStart: number,
  trackId: number,
  trex: TrexDefaults,
): ListedSample[] | 'absent' | null {
  const size = moof.length >= 8 ? u32(moof, 0) : 0;
  if (size < 8 || size > moof.length || fourcc(moof, 4) !== 'moof') return null;
  const trafs = children(moof, 8, size).filter((b) => b.type === 'traf');
  let index = -1;
  let tfhd: BoxSpan | undefined;
  for (let i = 0; i < trafs.length && index < 0; i++) {
    const found = children(moof, trafs[i].start + 8, trafs[i].start + trafs[i].size).find((b) => b.type === 'tfhd');
    if (found && found.size >= 16 && u32(moof, found.start + 12) === trackId) [index, tfhd] = [i, found];
  }
  if (index < 0 || !tfhd) return 'absent';
  const traf = trafs[index];
  const flags = u32(moof, tfhd.start + 8) & 0xffffff;
  let at = tfhd.start + 16;
  const field = (flag: number, width: 4 | 8): number | null => {
    if (!(flags & flag)) return null;
    if (at + width > tfhd.start + tfhd.size) throw new RangeError('tfhd cut short');
    const value = uint(moof, at, width);
    at += width;
    return value;
  };
  let base: number;
  let defaults: TrexDefaults;
  try {
    const explicitBase = field(TFHD_BASE_DATA_OFFSET, 8);
    field(0x2, 4);
    defaults = {
      duration: field(TFHD_DEFAULT_DURATION, 4) ?? trex.duration,
      size: field(TFHD_DEFAULT_SIZE, 4) ?? trex.size,
      flags: field(TFHD_DEFAULT_FLAGS, 4) ?? trex.flags,
    };
    if (explicitBase !== null) base = explicitBase;
    else if (flags & TFHD_DEFAULT_BASE_IS_MOOF || index === 0) base = moofStart;
    else return null;
  } catch {
    return null;
  }
  const samples: ListedSample[] = [];
  let next = base;
  for (const trun of children(moof, traf.start + 8, traf.start + traf.size).filter((b) => b.type === 'trun')) {
    if (trun.size < 16) return null;
    const version = moof[trun.start + 8];
    const trunFlags = u32(moof, trun.start + 8) & 0xffffff;
    const count = u32(moof, trun.start + 12);
    const end = trun.start + trun.size;
    let p = trun.start + 16;
    if (trunFlags & TRUN_DATA_OFFSET) {
      if (p + 4 > end) return null;
      next = base + (u32(moof, p) | 0);
      p += 4;
    }
    let firstFlags: number | null = null;
    if (trunFlags & TRUN_FIRST_SAMPLE_FLAGS) {
      if (p + 4 > end) return null;
      firstFlags = u32(moof, p);
      p += 4;
    }
    const fields = [TRUN_SAMPLE_DURATION, TRUN_SAMPLE_SIZE, TRUN_SAMPLE_FLAGS, TRUN_SAMPLE_CTS].filter((f) => trunFlags & f).length;
    if (p + count * fields * 4 > end) return null;
    for (let i = 0; i < count; i++) {
      const read = (flag: number, fallback: number): number => {
        if (!(trunFlags & flag)) return fallback;
        const value = u32(moof, p);
        p += 4;
        return value;
      };
      const duration = read(TRUN_SAMPLE_DURATION, defaults.duration);
      const sampleSize = read(TRUN_SAMPLE_SIZE, defaults.size);
      const sampleFlags = read(TRUN_SAMPLE_FLAGS, i === 0 && firstFlags !== null ? firstFlags : defaults.flags);
      const cts = read(TRUN_SAMPLE_CTS, 0);
      samples.push({
        offset: next,
        size: sampleSize,
        duration,
        isSync: (sampleFlags & SAMPLE_IS_NON_SYNC) === 0,
        ctsOffset: version === 0 ? cts : cts | 0,
      });
      next += sampleSize;
    }
  }
  return samples;
}
