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
