// The page's MP4 box parser: the one module that talks to mp4box. It offers what the probe
// and the decoders need and no more: byte buffers parsed at their file position, the movie's
// tracks once it is ready, a track's sample entries and their boxes, a box written out as
// bytes, the samples of chosen tracks, a track cut into media segments for Media Source, and
// parse errors as text.

import { BoxParser, createFile, DataStream, Endianness, MP4BoxBuffer, type Box, type ISOFile } from 'mp4box';
import { errorText } from '../../services/errorText';

export interface Mp4VideoTrack {
  id: number;
  codec: string;
  /** The track header's width and height. */
  width: number;
  height: number;
  timescale: number;
  duration: number;
}

export interface Mp4AudioTrack {
  id: number;
  /** The sample entry's codec string ("mp4a.40.2", say). */
  codec: string;
  /** From the sample entry; null when it has none. */
  sampleRate: number | null;
  channelCount: number | null;
  timescale: number;
}

export interface Mp4OtherTrack {
  id: number;
  codec: string;
  timescale: number;
}

export interface Mp4Movie {
  videoTracks: Mp4VideoTrack[];
  audioTracks: Mp4AudioTrack[];
  /** Every track that is neither video nor audio (a timecode track, say). */
  otherTracks: Mp4OtherTrack[];
}

export interface Mp4Sample {
  cts: number;
  dts: number;
  duration: number;
  isSync: boolean;
  data: Uint8Array;
}

/** A box inside the file, to hand back to `serializeBox`. */
export interface Mp4Box {
  readonly type: string;
}

export interface Mp4SampleEntry {
  readonly type: string;
  /** A child box of the entry by type: a named property of the entry, else one of its boxes. */
  box(type: string): Mp4Box | null;
}


function asBuffer(bytes: Uint8Array, filePosition: number): MP4BoxBuffer {
  const whole = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength;
  const buffer = whole ? bytes.buffer : bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
  return MP4BoxBuffer.fromArrayBuffer(buffer, filePosition);
}

/** A media segment of one track: a `moof` and its `mdat`. */
export type Mp4SegmentHandler = (bytes: Uint8Array, nextSampleNumber: number, isLast: boolean) => void;

export interface Mp4ParserHooks {
  /** Called once, inside the `append` that completes the `moov`. */
  onMovie?: (movie: Mp4Movie) => void;
  /** Called with the first parse error's text as the parser reports it. */
  onError?: (message: string) => void;
}

export class Mp4Parser {
  // Sample data is kept as it is parsed: extraction is chosen only once the bytes are in.
  #file: ISOFile = createFile(true);
  #error: string | null = null;
  #movie: Mp4Movie | null = null;
  readonly #segmentHandlers = new Map<number, Mp4SegmentHandler>();

  constructor(hooks: Mp4ParserHooks = {}) {
    this.#file.onError = (module: string, message: string) => {
      if (this.#error !== null) return;
      this.#error = module ? `${module}: ${message}` : message;
      hooks.onError?.(this.#error);
    };
    this.#file.onReady = (info) => {
      const video = new Set(info.videoTracks.map((t) => t.id));
      const audio = new Set(info.audioTracks.map((t) => t.id));
      this.#movie = {
        videoTracks: info.videoTracks.map((t) => ({
          id: t.id,
          codec: t.codec,
          width: t.track_width,
          height: t.track_height,
          timescale: t.timescale,
          duration: t.duration,
        })),
        audioTracks: info.audioTracks.map((t) => ({
          id: t.id,
          codec: t.codec,
          sampleRate: t.audio?.sample_rate || null,
          channelCount: t.audio?.channel_count || null,
          timescale: t.timescale,
        })),
        otherTracks: info.tracks
          .filter((t) => !video.has(t.id) && !audio.has(t.id))
          .map((t) => ({ id: t.id, codec: t.codec, timescale: t.timescale })),
      };
      hooks.onMovie?.(this.#movie);
    };
  }

  /** Parses `bytes` as the file's bytes from `filePosition`; throws the parse error's text. */
  append(bytes: Uint8Array, filePosition: number): void {
    try {
      this.#file.appendBuffer(asBuffer(bytes, filePosition));
    } catch (err) {
      this.#error ??= errorText(err);
    }
    if (this.#error !== null) throw new Error(this.#error);
  }

  /** The movie once its `moov` has been parsed, else null. */
  get movie(): Mp4Movie | null {
    return this.#movie;
  }

  /** The sample entries of the track's `stsd`; null when the file has no such trak. */
  sampleEntries(trackId: number): Mp4SampleEntry[] | null {
    const trak = this.#file.getTrackById(trackId);
    if (!trak) return null;
    const entries: Box[] = trak.mdia?.minf?.stbl?.stsd?.entries ?? [];
    return entries.map((entry) => ({
      type: entry.type,
      box(type: string): Mp4Box | null {
        const named = (entry as unknown as Record<string, unknown>)[type];
        if (named && typeof named === 'object' && (named as Box).type === type) return named as Box;
        return entry.boxes?.find((b) => b.type === type) ?? null;
      },
    }));
  }

  /**
   * The samples of each track in `limits` (track id → the most samples to take), in the order
   * the file holds them, from everything appended so far.
   */
  extractSamples(limits: Map<number, number>): Map<number, Mp4Sample[]> {
    const out = new Map<number, Mp4Sample[]>();
    for (const id of limits.keys()) out.set(id, []);
    this.#file.onSamples = (id, _user, samples) => {
      const list = out.get(id);
      const limit = limits.get(id);
      if (!list || limit === undefined) return;
      for (const s of samples) {
        if (list.length >= limit) break;
        if (!s.data) continue;
        list.push({ cts: s.cts, dts: s.dts, duration: s.duration, isSync: s.is_sync, data: s.data });
      }
    };
    try {
      for (const [id, limit] of limits) this.#file.setExtractionOptions(id, undefined, { nbSamples: limit });
      this.#file.start();
      this.#file.flush();
    } catch (err) {
      this.#error ??= errorText(err);
    } finally {
      this.#file.onSamples = undefined;
      for (const id of limits.keys()) this.#file.unsetExtractionOptions(id);
    }
    if (this.#error !== null) throw new Error(this.#error);
    return out;
  }

  /** Marks the movie as fragmented when it is not (an empty `mvex`, a `mehd` of duration 0). */
  markFragmented(): void {
    const moov = this.#file.moov;
    if (!moov) return;
    const boxes = BoxParser.box as unknown as Record<string, new () => Box>;
    const mvex = (moov.mvex ?? moov.addBox(new boxes.mvex())) as Box & { mehd?: Box };
    if (!mvex.mehd) {
      const mehd = mvex.addBox(new boxes.mehd()) as Box & { fragment_duration: number };
      mehd.fragment_duration = 0;
      mvex.mehd = mehd;
    }
  }

  /** Cuts the track into media segments of `samplesPerSegment` samples once started. */
  segmentTrack(trackId: number, samplesPerSegment: number, onSegment: Mp4SegmentHandler): void {
    this.#segmentHandlers.set(trackId, onSegment);
    this.#file.onSegment = (id, _user, buffer, nextSample, last) => {
      this.#segmentHandlers.get(id)?.(new Uint8Array(buffer), nextSample, last);
      // The segment carries its own copy: the parsed samples' data can go.
      this.#file.releaseUsedSamples(id, nextSample - 1);
    };
    this.#file.setSegmentOptions(trackId, undefined, { nbSamples: samplesPerSegment });
  }

  /** The initialisation segment (`ftyp` and a `moov` of the segmented tracks). */
  initializeSegmentation(): Mp4SegmentationStart {
    const init = this.#file.initializeSegmentation();
    return {
      buffer: init.buffer ? new Uint8Array(init.buffer) : null,
      trackIds: init.tracks.map((t) => t.id),
    };
  }

  /** Gives out the segments of what is parsed, then more as bytes are appended. */
  start(): void {
    this.#file.start();
  }
}

export interface Mp4SegmentationStart {
  buffer: Uint8Array | null;
  /** The tracks the initialisation segment holds. */
  trackIds: number[];
}


/** The box written out as it stands in a file: big-endian, with its 8-byte header. */
export function serializeBox(box: Mp4Box): Uint8Array {
  const stream = new DataStream(undefined, 0, Endianness.BIG_ENDIAN);
  (box as Box).write(stream);
  return new Uint8Array(stream.buffer, 0, stream.byteLength).slice();
}
