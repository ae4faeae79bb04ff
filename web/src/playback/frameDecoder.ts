// Decoded video frames on demand from a `SourceManifest`: any frame of a file or a run, in any
// order. Fragments are read whole through `rangeFetch`, parsed once and kept under a byte
// budget (a thumbnail of a fragment's key frame reads only its `moof` and key sample). A
// sample's frame on the grid is its rank by presentation time; samples are fed in decode
// order, each under its own frame's timestamp, and what comes out is matched to frames by
// timestamp, so streams that reorder frames (B-frames) decode as they were encoded. They go
// to a WebCodecs `VideoDecoder` by one of two paths:
//
// - per-frame: exactly what one request needs (warming up from the fragment's key frame when
//   the decoder has lost its place); for all-intra material and thumbnail grabs;
// - pipelined: the decoder is kept fed a few frames ahead of the last frame asked for, and
//   requests are served from a small cache of decoded frames; for long-GOP material and H.264.
//
// Decoders may hold frames back until more input or a flush arrives (the H.264 decoder here
// holds four or more of an all-intra stream), so both paths flush where nothing more is
// coming: the per-frame path after a lone key frame (for thumbnails, only with a decoder found
// to keep one; or when a request is still waiting 100 ms after its last chunk), the pipeline
// after the run's last frame, before a change of configuration, and when its feed has stopped
// short of a frame that is waited for.
// A request that still gets no frame is let go after three seconds as "Superseded", which the
// callers retry on their next tick.
//
// Playing needs neither requests nor flushes: `showFrame` moves the feed on and answers at once
// with the newest frame already decoded that is due, while the decoder's own outputs keep the
// feed going ahead of the show. A decoder that holds frames back gives them out as later chunks
// arrive, so the only flushes left are where the stream ends or changes configuration, and where
// nothing at all has come out for a while.
//
// A frame handed to a caller is the caller's to close; every other frame is closed here.

import { traceEvent } from '../services/trace';
import { boxHeader, listTrackFragment, Mp4Parser, trexDefaults } from './mp4';
import type { FragmentRecord, SourceManifest } from './probe';
import { joinBytes, rangeFetch as defaultRangeFetch, type RangeFetch } from './rangeFetch';
import { errorText } from '../services/errorText';

export const DECODED_FRAME_CACHE_SIZE = 16;
export const FEED_AHEAD_FRAMES = 8;
export const RESEEK_DISTANCE_FRAMES = 60;
export const PREFETCH_FRAGMENTS = 3;
export const FRAGMENT_CACHE_BYTES = 67_108_864;
const FRAGMENT_SAMPLE_LIMIT = 4096;
/**
 * The least first read of a key-frame-only request: the `moof` (a few hundred bytes) and the
 * start of its data, which is the key sample's, so that a small key sample needs no second read.
 */
export const KEY_READ_HEAD_BYTES = 4096;
/**
 * A read costs the core a call whatever its size, so the first read of a key sample takes in
 * as much as the last one needed and a quarter more: key frames of one file are alike in size,
 * and most then need one read.
 */
const KEY_READ_SLACK = 1.25;
/** Key samples read ahead and not yet asked for, at most. */
const KEY_READS_KEPT = 4;
/** A per-frame request still without its frame this long after its last chunk is flushed out. */
export const FLUSH_AFTER_MS = 100;
/** How soon a decoder found busy is looked at again before a flush. */
const BUSY_RECHECK_MS = 10;
export const OUTPUT_WATCHDOG_MS = 3000;
/**
 * While playing, chunks fed and not yet given out: beyond the frames a decoder holds back (five
 * of 720p all-intra here), what is queued only adds latency, so a slow decoder makes the feed
 * skip to the next due key frame instead of falling ever further behind. A decoder found holding
 * more (small all-intra pictures: up to fifteen) is allowed what it held and a few more, up to
 * SHOW_IN_FLIGHT_MAX, so that it is not flushed again and again.
 */
export const SHOW_IN_FLIGHT = FEED_AHEAD_FRAMES + 1;
export const SHOW_IN_FLIGHT_MAX = 2 * SHOW_IN_FLIGHT;
const SHOW_IN_FLIGHT_SPARE = 4;

export interface FragmentSample {
  cts: number;
  dts: number;
  durationTicks: number;
  isKeyframe: boolean;
  data: Uint8Array;
  /** Its place among the fragment's samples in presentation (composition-time) order. */
  rank: number;
}

/** A fragment's samples as the decoder takes them. */
export interface OrderedSamples<S> {
  /** Decode order: what the decoder is fed, one after another. */
  samples: (S & { rank: number })[];
  /** Presentation rank → index in `samples`. */
  byRank: number[];
}

/**
 * A fragment's samples in decode order, each with its rank by composition time. A stream with
 * frame reordering (B-frames) is decoded in one order and shown in another: its decoder must be
 * fed by decode time, and gives pictures out by presentation time, so the grid frame of a sample
 * is its presentation rank, never its place in the feed.
 */
export function orderForDecoding<S extends { cts: number; dts: number }>(samples: readonly S[]): OrderedSamples<S> {
  const decode = samples.map((s, i) => ({ s, i })).sort((a, b) => a.s.dts - b.s.dts || a.i - b.i);
  const byRank = decode.map((_, j) => j).sort((a, b) => decode[a].s.cts - decode[b].s.cts || a - b);
  const ranks = new Array<number>(decode.length);
  byRank.forEach((j, rank) => (ranks[j] = rank));
  return { samples: decode.map(({ s }, j) => ({ ...s, rank: ranks[j] })), byRank };
}

/**
 * The grid frame of the fragment's sample of presentation rank `rank`, when the fragment shows
 * `shows` frames: null for a lead-in sample, or one past what it shows (a clip cut short inside
 * a GOP): decoded for the frames that refer to it, never shown.
 */
export function frameOfRank(
  fragment: Pick<FragmentRecord, 'startFrame' | 'leadFrames'>,
  rank: number,
  shows = Infinity,
): number | null {
  const lead = fragment.leadFrames ?? 0;
  return rank < lead || rank >= lead + shows ? null : fragment.startFrame + rank - lead;
}

type ParsedFragment = OrderedSamples<Omit<FragmentSample, 'rank'>>;

/** What the decoder needs of a WebCodecs `VideoDecoder`. */
export interface VideoDecoderLike {
  readonly state: CodecState;
  readonly decodeQueueSize: number;
  configure(config: VideoDecoderConfig): void;
  decode(chunk: EncodedVideoChunk): void;
  flush(): Promise<void>;
  close(): void;
}

export interface VideoDecoderClass {
  new (init: VideoDecoderInit): VideoDecoderLike;
  isConfigSupported(config: VideoDecoderConfig): Promise<VideoDecoderSupport>;
}

export interface EncodedVideoChunkClass {
  new (init: EncodedVideoChunkInit): EncodedVideoChunk;
}

export interface FrameDecoderDeps {
  /** The runtime's `VideoDecoder` when absent. */
  VideoDecoder?: VideoDecoderClass;
  EncodedVideoChunk?: EncodedVideoChunkClass;
  rangeFetch?: RangeFetch;
}

export interface DecodeOptions {
  /** Keeps the request on the per-frame path whatever the material. */
  forcePerFrame?: boolean;
  /**
   * On the per-frame path, for a fragment's first frame (thumbnails): reads only the fragment's
   * `moof` and its key sample, not the whole fragment, and reads ahead the next one's in the
   * direction of the last such request. A fragment whose first frame is not its key sample
   * (a lead-in, frames shown before the key frame) is read whole.
   */
  keyFrameOnly?: boolean;
}

interface PendingRequest {
  id: number;
  targetFrame: number;
  targetTimestampUs: number;
  targetFragIdx: number;
  targetSampleIdx: number;
  resolve: (frame: VideoFrame) => void;
  reject: (err: Error) => void;
  startedAtMs: number;
  promise: Promise<VideoFrame>;
  timers: ReturnType<typeof setTimeout>[];
  /** A lone key frame left to come out without a flush, to learn whether the decoder does so. */
  unflushedKey: boolean;
}

/** A decoded frame and its number on the manifest's grid; the caller closes the frame. */
export interface NumberedFrame {
  number: number;
  frame: VideoFrame;
}

interface Waiter {
  resolve: (frame: VideoFrame) => void;
  reject: (err: Error) => void;
  watchdog: ReturnType<typeof setTimeout>;
}

function trace(name: string, props: Record<string, unknown>): void {
  traceEvent('decoder', name, props);
}


function defer<T>() {
  let resolve!: (value: T) => void;
  let reject!: (err: Error) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  promise.catch(() => {});
  return { promise, resolve, reject };
}

function closeQuietly(closable: { close(): void } | null | undefined): void {
  try {
    closable?.close();
  } catch {
    // already closed
  }
}

/**
 * The fragment that holds `frame`: −1 for no fragments, 0 before the first, the last at or
 * after the last one's start, else the last whose `startFrame` ≤ frame.
 */
export function fragmentIndexAt(fragments: readonly Pick<FragmentRecord, 'startFrame'>[], frame: number): number {
  if (fragments.length === 0) return -1;
  if (frame < fragments[0].startFrame) return 0;
  let lo = 0;
  let hi = fragments.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (fragments[mid].startFrame <= frame) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

export class FrameDecoder {
  private decoder: VideoDecoderLike | null = null;
  private manifest: SourceManifest | null = null;
  /** The `clipConfigs` entry the decoder is configured for; null for the manifest's own. */
  private currentConfigIdx: number | null = null;
  /**
   * Frame 0's timestamp in frames: one when the grid opens with lead-in samples, whose
   * timestamps lie before it and must not go negative (not every decoder takes those).
   */
  private originFrames = 0;

  private pending: PendingRequest | null = null;
  private nextRequestId = 1;
  private needsKeyFrame = true;
  private expectedDiscards = 0;
  private lastDecodedFragIdx = -1;
  private lastDecodedSampleIdx = -1;
  /** Raised by every per-frame request, to tell a request overtaken during its fetch. */
  private perFrameCalls = 0;

  private fragmentCache = new Map<number, ParsedFragment>();
  private fragmentSizes = new Map<number, number>();
  private cachedBytes = 0;
  private fragmentFetches = new Map<number, Promise<ParsedFragment>>();
  /** Raised whenever the fragment cache is emptied, so that a late read is not kept. */
  private cacheEpoch = 0;
  /** Key samples read ahead by key-frame-only requests, each taken by the request for it. */
  private keyReads = new Map<number, Promise<ParsedFragment | null>>();
  private lastKeyFragIdx = -1;
  /** The bytes from the `moof` to the end of its key sample at the last key-sample read. */
  private lastKeyReach = 0;
  /**
   * Whether this decoder gives a lone key frame out without a flush: null until a key-frame-only
   * request has shown it. A flush costs some decoders far more than the decode, but others keep
   * the frame until one comes.
   */
  private keysComeOutAlone: boolean | null = null;

  private isLongGop: boolean | null = null;
  private usePipeline = false;
  private destroyed = false;

  private pipeFeedCursor = 0;
  private pipeKeyBase = -1;
  private pipeWaiters = new Map<number, Waiter>();
  private pipeFeeding = false;
  private pipeGen = 0;
  private pipeLastWant = -1;
  /** After a flush or a new decoder the next chunk must be a key frame. */
  private pipeNeedsKey = false;
  /** The last frame the decoder gave out since the feed (re)started. */
  private pipeLastOutput = -1;
  private stallTimer: ReturnType<typeof setTimeout> | null = null;
  private decodedFrameCache = new Map<number, VideoFrame>();

  /** Chunks the current decoder accepted, and frames it gave out (or a flush settled). */
  private fedCount = 0;
  private outCount = 0;
  /** Frames the decoders gave out, flushes aside: what tells a decoder alive. */
  private framesOut = 0;
  /** Playing: the feed is driven by `showFrame` and the decoder's outputs, with no waiters. */
  private showing = false;
  /** How many chunks the current decoder may have in flight while playing. */
  private showInFlight = SHOW_IN_FLIGHT;
  /** The first frame of the current feed: frames before it belong to another position. */
  private feedStart = -1;
  /** What went wrong while playing, told to the next `showFrame`. */
  private showFault: Error | null = null;
  private showWatchdog: ReturnType<typeof setTimeout> | null = null;

  private readonly deps: FrameDecoderDeps;

  constructor(deps: FrameDecoderDeps = {}) {
    this.deps = deps;
  }

  private get Decoder(): VideoDecoderClass | undefined {
    return this.deps.VideoDecoder ?? (globalThis as { VideoDecoder?: VideoDecoderClass }).VideoDecoder;
  }

  private get Chunk(): EncodedVideoChunkClass {
    const Chunk = this.deps.EncodedVideoChunk ?? (globalThis as { EncodedVideoChunk?: EncodedVideoChunkClass }).EncodedVideoChunk;
    if (!Chunk) throw new Error('WebCodecs VideoDecoder is unavailable in this runtime');
    return Chunk;
  }

  private get fetchRange(): RangeFetch {
    return this.deps.rangeFetch ?? defaultRangeFetch;
  }

  // ---- configuration ----------------------------------------------------------------------

  async configure(manifest: SourceManifest): Promise<void> {
    if (!manifest.video) throw new Error('Source manifest has no video track');
    this.close();
    this.manifest = manifest;
    this.originFrames = manifest.fragments.some((f) => f.startFrame <= 0 && (f.leadFrames ?? 0) > 0) ? 1 : 0;
    const Decoder = this.Decoder;
    if (!Decoder) throw new Error('WebCodecs VideoDecoder is unavailable in this runtime');
    const config = this.decoderConfig(null);
    const support = await Decoder.isConfigSupported(config);
    if (!support.supported) throw new Error(`VideoDecoder reports codec ${config.codec} is not supported`);
    if (this.manifest !== manifest) throw new Error('Superseded by newer request');

    this.decoder = this.makeDecoder(config);
    this.currentConfigIdx = null;
    this.needsKeyFrame = true;
    this.expectedDiscards = 0;
    this.lastDecodedFragIdx = -1;
    this.lastDecodedSampleIdx = -1;
    this.isLongGop = null;
    this.usePipeline = false;
    this.destroyed = false;
    this.pipeFeedCursor = 0;
    this.pipeKeyBase = -1;
    this.pipeLastWant = -1;
    this.pipeNeedsKey = false;
    this.pipeLastOutput = -1;
    this.showing = false;
    this.showFault = null;
    this.feedStart = -1;
    const v = manifest.video;
    trace('configured', { codec: v.codec, width: v.width, height: v.height, fps: v.fps, fragments: manifest.fragments.length });
  }

  /** Rejects what is open, closes every frame and the decoder, empties the caches. */
  close(): void {
    this.settlePending(new Error('Decoder closed'));
    this.stopPipeline('Superseded by seek');
    this.clearDecodedFrames();
    closeQuietly(this.decoder);
    this.decoder = null;
    this.fragmentCache.clear();
    this.fragmentSizes.clear();
    this.cachedBytes = 0;
    this.fragmentFetches.clear();
    this.keyReads.clear();
    this.lastKeyFragIdx = -1;
    this.lastKeyReach = 0;
    this.cacheEpoch++;
    this.destroyed = true;
  }

  private decoderConfig(configIdx: number | null): VideoDecoderConfig {
    const manifest = this.manifest!;
    const source = (configIdx !== null && manifest.clipConfigs?.[configIdx]) || manifest.video!;
    return {
      codec: source.codec,
      description: source.codecDescription,
      codedWidth: source.width,
      codedHeight: source.height,
      optimizeForLatency: true,
    };
  }

  private makeDecoder(config: VideoDecoderConfig): VideoDecoderLike {
    const Decoder = this.Decoder;
    if (!Decoder) throw new Error('WebCodecs VideoDecoder is unavailable in this runtime');
    const decoder: VideoDecoderLike = new Decoder({
      output: (frame) => this.onOutput(decoder, frame),
      error: (err) => this.onError(decoder, err),
    });
    decoder.configure(config);
    this.fedCount = 0;
    this.outCount = 0;
    this.showInFlight = SHOW_IN_FLIGHT;
    return decoder;
  }

  private forgetPlace(): void {
    this.needsKeyFrame = true;
    this.pipeNeedsKey = true;
    this.expectedDiscards = 0;
    this.lastDecodedFragIdx = -1;
    this.lastDecodedSampleIdx = -1;
  }

  /** A new decoder for the current configuration, after an error or a close. */
  private recreate(): void {
    closeQuietly(this.decoder);
    this.decoder = null;
    const config = this.decoderConfig(this.currentConfigIdx);
    try {
      this.decoder = this.makeDecoder(config);
      trace('recreated_after_error', { codec: config.codec });
    } catch (err) {
      trace('recreate_failed', { message: errorText(err) });
    }
    this.forgetPlace();
  }

  /**
   * A new decoder for another clip of a heterogeneous run. The pipeline keeps its decoded
   * frames: their numbers are on the run's grid and stay true across clips.
   */
  private reconfigure(configIdx: number, fragIdx: number, targetFrame: number, keepDecoded = false): void {
    closeQuietly(this.decoder);
    this.decoder = null;
    this.currentConfigIdx = configIdx;
    if (!keepDecoded) this.clearDecodedFrames();
    const config = this.decoderConfig(configIdx);
    try {
      this.decoder = this.makeDecoder(config);
      trace('reconfigured_at_boundary', {
        toConfigIdx: configIdx,
        fragIdx,
        targetFrame,
        codec: config.codec,
        width: config.codedWidth,
        height: config.codedHeight,
      });
    } catch (err) {
      trace('reconfigure_failed', { message: errorText(err) });
    }
    this.forgetPlace();
  }

  private configIdxOf(fragment: FragmentRecord): number | null {
    return this.manifest?.clipConfigs && fragment.configIdx !== undefined ? fragment.configIdx : null;
  }

  // ---- the frame grid ---------------------------------------------------------------------

  /** The run's (or file's) last frame number. */
  get lastRunFrame(): number {
    const v = this.manifest?.video;
    if (!v) return 0;
    return Math.max(0, Math.round(v.durationTicks / v.ticksPerFrame) - 1);
  }

  /**
   * The start frame of the fragment that holds `frame`: every fragment can be decoded from
   * there, from its own key frame on (through its lead-in samples when it has any).
   */
  keyframeAtOrBefore(frame: number): number {
    const fragments = this.manifest?.fragments ?? [];
    const idx = fragmentIndexAt(fragments, frame);
    return idx < 0 ? 0 : fragments[idx].startFrame;
  }

  private timestampUs(frame: number): number {
    const v = this.manifest!.video!;
    return Math.round(((frame + this.originFrames) * v.ticksPerFrame * 1e6) / v.timescale);
  }

  private frameOfTimestamp(timestampUs: number): number {
    const v = this.manifest!.video!;
    return Math.round((timestampUs * v.timescale) / (v.ticksPerFrame * 1e6)) - this.originFrames;
  }

  /**
   * Where `frame` lies among its fragment's samples, lead-in first: its presentation rank, and
   * for the feed (which walks the grid in decode order) the decode position of that slot.
   */
  private sampleIndexOf(fragment: FragmentRecord, frame: number, sampleCount: number): number {
    return Math.min(Math.max(frame - fragment.startFrame, 0) + (fragment.leadFrames ?? 0), sampleCount - 1);
  }

  /**
   * The timestamp the fragment's sample of presentation rank `rank` is decoded under: its
   * frame's on the grid; a lead-in sample's lies just before the fragment's first frame and on
   * no frame of the grid, so that its picture is never taken for one (above all not for the
   * previous clip's last frames).
   */
  private sampleTimestampUs(fragment: FragmentRecord, rank: number, shows: number): number {
    const frame = frameOfRank(fragment, rank, shows);
    if (frame !== null) return this.timestampUs(frame);
    const lead = fragment.leadFrames ?? 0;
    if (rank < lead) return this.timestampUs(fragment.startFrame) - (lead - rank);
    // Past the last frame shown, and short of the next one.
    return this.timestampUs(fragment.startFrame + shows - 1) + (rank - lead - shows + 1);
  }

  /**
   * How many frames of the grid the fragment shows: its samples after the lead-in, up to where
   * the next fragment (the next clip of a run) or the run begins or ends.
   */
  private framesShown(fragIdx: number, sampleCount: number): number {
    const fragments = this.manifest!.fragments;
    const fragment = fragments[fragIdx];
    let end = Math.min(fragment.startFrame + sampleCount - (fragment.leadFrames ?? 0), this.lastRunFrame + 1);
    const next = fragments[fragIdx + 1];
    if (next && next.startFrame > fragment.startFrame) end = Math.min(end, next.startFrame);
    return Math.max(1, end - fragment.startFrame);
  }

  private onGrid(timestampUs: number): boolean {
    return this.timestampUs(this.frameOfTimestamp(timestampUs)) === timestampUs;
  }

  private chunk(sample: FragmentSample, timestampUs: number, key: boolean): EncodedVideoChunk {
    const v = this.manifest!.video!;
    return new this.Chunk({
      type: key ? 'key' : 'delta',
      timestamp: timestampUs,
      duration: Math.round((v.ticksPerFrame * 1e6) / v.timescale),
      data: sample.data,
    });
  }

  // ---- requests ---------------------------------------------------------------------------

  /** The decoded frame `frame` of the manifest's grid; the caller closes it. */
  async decodeFrameAt(frame: number, options: DecodeOptions = {}): Promise<VideoFrame> {
    if (!this.manifest) throw new Error('Decoder not configured');
    if (this.destroyed) throw new Error('Decoder closed');
    if (!options.forcePerFrame && !options.keyFrameOnly) {
      if (this.isLongGop === null) await this.chooseMode(frame);
      if (this.usePipeline) return this.pipelinedRequest(frame);
    }
    if (this.pipeKeyBase >= 0) {
      // The per-frame path takes the decoder over; the feed starts afresh next time.
      this.stopPipeline('Superseded by seek');
      this.forgetPlace();
    }
    return this.perFrameRequest(frame, options.keyFrameOnly === true);
  }

  private async chooseMode(frame: number): Promise<void> {
    const manifest = this.manifest!;
    const fragIdx = fragmentIndexAt(manifest.fragments, frame);
    if (fragIdx < 0) throw new Error(`No fragment found for frame=${frame}`);
    const { samples } = await this.loadFragment(fragIdx);
    if (this.manifest !== manifest || this.destroyed) throw new Error('Decoder torn down mid-fetch');
    if (this.isLongGop !== null) return;
    this.isLongGop = samples.some((s) => !s.isKeyframe);
    const codec = manifest.video!.codec;
    this.usePipeline = this.isLongGop || codec.toLowerCase().startsWith('avc');
    if (this.usePipeline) trace('pipeline_engaged', { codec, reason: this.isLongGop ? 'long-gop' : 'h264-lone-key' });
  }

  private settlePending(err: Error | null, frame?: VideoFrame): void {
    const p = this.pending;
    if (!p) return;
    this.pending = null;
    for (const t of p.timers) clearTimeout(t);
    if (err) p.reject(err);
    else p.resolve(frame!);
  }

  private async perFrameRequest(frame: number, keyOnly = false): Promise<VideoFrame> {
    const manifest = this.manifest!;
    if (!this.decoder || this.decoder.state === 'closed') {
      this.recreate();
      if (!this.decoder) throw new Error('Decoder recreate failed');
    }
    this.settlePending(new Error('Superseded by newer request'));
    const call = ++this.perFrameCalls;

    const fragIdx = fragmentIndexAt(manifest.fragments, frame);
    if (fragIdx < 0) throw new Error(`No fragment found for frame=${frame}`);
    const fragment = manifest.fragments[fragIdx];
    const configIdx = this.configIdxOf(fragment);
    if (configIdx !== null && configIdx !== this.currentConfigIdx) {
      this.reconfigure(configIdx, fragIdx, frame);
      if (!this.decoder) throw new Error('Decoder reconfigure failed');
    }

    const { samples, byRank } = (keyOnly && (await this.keySampleOf(fragIdx, frame))) || (await this.loadFragment(fragIdx));
    if (call !== this.perFrameCalls) throw new Error('Superseded during fetch');
    if (samples.length === 0) throw new Error(`Fragment ${fragIdx} has no video samples`);
    if (keyOnly) {
      const ahead = fragIdx + (fragIdx < this.lastKeyFragIdx ? -1 : 1);
      this.lastKeyFragIdx = fragIdx;
      this.prefetchKeySample(ahead);
    } else {
      this.prefetch(fragIdx + 1);
    }
    const decoder = this.decoder;
    if (!decoder || this.destroyed || this.manifest !== manifest) throw new Error('Decoder torn down mid-fetch');

    // The frame's sample by presentation rank; decoding goes by its place in decode order.
    const rank = this.sampleIndexOf(fragment, frame, samples.length);
    const sampleIdx = byRank[rank];
    const shows = this.framesShown(fragIdx, samples.length);
    const knowsPlace =
      (this.lastDecodedFragIdx === fragIdx && this.lastDecodedSampleIdx === sampleIdx - 1) ||
      (sampleIdx === 0 && this.lastDecodedFragIdx === fragIdx - 1);
    if (!knowsPlace) this.needsKeyFrame = true;

    let warmupCount = 0;
    if (this.needsKeyFrame) {
      let keyIdx = sampleIdx;
      while (keyIdx >= 0 && !samples[keyIdx].isKeyframe) keyIdx--;
      if (keyIdx >= 0) {
        for (let j = keyIdx; j < sampleIdx; j++) {
          try {
            this.feed(decoder, this.chunk(samples[j], this.sampleTimestampUs(fragment, samples[j].rank, shows), samples[j].isKeyframe));
            this.expectedDiscards++;
            warmupCount++;
          } catch {
            // a refused chunk is skipped
          }
        }
        if (keyIdx < sampleIdx) {
          trace('warmup_for_key', { fragIdx, keyIdx, targetSampleIdx: sampleIdx, warmupCount });
        }
        this.needsKeyFrame = false;
      } else {
        trace('no_key_at_or_before', { fragIdx, sampleIdx });
      }
    }

    const target = samples[sampleIdx];
    const targetFrame = fragment.startFrame + rank - (fragment.leadFrames ?? 0);
    const { promise, resolve, reject } = defer<VideoFrame>();
    const id = this.nextRequestId++;
    const request: PendingRequest = {
      id,
      targetFrame,
      targetTimestampUs: this.timestampUs(targetFrame),
      targetFragIdx: fragIdx,
      targetSampleIdx: sampleIdx,
      resolve,
      reject,
      startedAtMs: performance.now(),
      promise,
      timers: [],
      unflushedKey: false,
    };
    this.pending = request;
    trace('decode_requested', {
      requestId: id,
      fragIdx,
      sampleIdx,
      targetFrame: frame,
      fragStartFrame: fragment.startFrame,
      tsUs: request.targetTimestampUs,
      sampleCts: target.cts,
      nSamplesInFrag: samples.length,
      isKeyframe: target.isKeyframe,
    });
    try {
      this.feed(decoder, this.chunk(target, request.targetTimestampUs, target.isKeyframe));
    } catch (err) {
      if (this.pending === request) this.settlePending(err instanceof Error ? err : new Error(errorText(err)));
      this.recreate();
      throw err;
    }

    // A lone key frame may stay inside the decoder until more input comes: flush it out now,
    // unless key frames alone are asked for and the decoder may be one that gives them out by
    // itself. Anything else gets a moment to come out by itself first.
    const loneKey = warmupCount === 0 && target.isKeyframe;
    if (loneKey && !(keyOnly && this.keysComeOutAlone !== false)) this.flushPerFrame(decoder);
    else {
      request.unflushedKey = loneKey;
      const check = (afterMs: number) =>
        request.timers.push(
          setTimeout(() => {
            if (this.pending !== request) return;
            if (decoder.decodeQueueSize > 0) return check(BUSY_RECHECK_MS);
            if (request.unflushedKey) this.keysComeOutAlone ??= false;
            this.flushPerFrame(decoder);
          }, afterMs),
        );
      check(FLUSH_AFTER_MS);
    }
    request.timers.push(
      setTimeout(() => {
        if (this.pending !== request) return;
        trace('output_watchdog', { requestId: id, targetFrame: frame });
        this.needsKeyFrame = true;
        this.settlePending(new Error(`Superseded: no decoder output within ${OUTPUT_WATCHDOG_MS} ms`));
      }, OUTPUT_WATCHDOG_MS),
    );
    return promise;
  }

  private flushPerFrame(decoder: VideoDecoderLike): void {
    this.needsKeyFrame = true;
    this.flushCounted(decoder).catch(() => {});
  }

  private feed(decoder: VideoDecoderLike, chunk: EncodedVideoChunk): void {
    decoder.decode(chunk);
    this.fedCount++;
  }

  /** A flush, after which everything fed before it counts as given out. */
  private async flushCounted(decoder: VideoDecoderLike): Promise<void> {
    const upTo = this.fedCount;
    try {
      await decoder.flush();
    } finally {
      if (decoder === this.decoder) this.outCount = Math.max(this.outCount, upTo);
    }
  }

  /**
   * How far beyond the last frame asked for the feed goes: while playing, at least as far as
   * the decoder holds frames back, or the frame due would only come out after its time.
   */
  private get feedAhead(): number {
    return this.showing ? Math.max(FEED_AHEAD_FRAMES, this.showInFlight - 1) : FEED_AHEAD_FRAMES;
  }

  private get inFlight(): number {
    return Math.max(0, this.fedCount - this.outCount);
  }

  /**
   * Playing: the newest decoded frame at or before `frame` (on the manifest's grid) other than
   * `shown`, or null when there is none yet. Never waits: asking moves the feed on, and the
   * decoder's own outputs keep it fed FEED_AHEAD_FRAMES beyond `frame`. A feed that has fallen
   * behind the show goes on from the latest key frame already due, so the pictures keep pace
   * at the cost of the frames in between. A failed read, or a decoder that gave nothing out for
   * OUTPUT_WATCHDOG_MS, is thrown once ("Superseded: no decoder output…" for the latter).
   */
  showFrame(frame: number, shown = -1): NumberedFrame | null {
    if (!this.manifest || this.destroyed) return null;
    const fault = this.showFault;
    if (fault) {
      this.showFault = null;
      throw fault;
    }
    this.settlePending(new Error('Superseded by newer request'));
    const manifest = this.manifest;
    const want = Math.min(Math.max(frame, 0), this.lastRunFrame);
    this.showing = true;
    this.pipeLastWant = want;
    const fragIdx = fragmentIndexAt(manifest.fragments, want);
    for (let k = 1; k <= PREFETCH_FRAGMENTS; k++) this.prefetch(fragIdx + k);
    const continues =
      this.pipeKeyBase >= 0 && want >= this.feedStart && want - this.pipeFeedCursor <= RESEEK_DISTANCE_FRAMES;
    if (!continues) this.resetPipeline(want);
    this.pump();

    let best = -1;
    for (const n of this.decodedFrameCache.keys()) if (n <= want && n >= this.feedStart && n > best) best = n;
    if (best < 0 || best === shown) return null;
    // Playing goes one way: the frame leaves the queue to the caller, and the ones before it
    // will never be shown. Decoded pictures are scarce buffers; none is held longer than needed.
    let picked: VideoFrame | null = null;
    for (const [n, queued] of [...this.decodedFrameCache]) {
      if (n > best) continue;
      this.decodedFrameCache.delete(n);
      if (n === best) picked = queued;
      else closeQuietly(queued);
    }
    return picked ? { number: best, frame: picked } : null;
  }

  /**
   * The latest key frame after `cursor` and at or before `want` that the feed can go on from,
   * or −1: from the fragment's samples when they are at hand, else the fragment's start.
   */
  private dueKeyAfter(cursor: number, want: number): number {
    if (want <= cursor) return -1;
    const fragments = this.manifest!.fragments;
    const fragIdx = fragmentIndexAt(fragments, want);
    const fragment = fragments[fragIdx];
    const parsed = this.fragmentCache.get(fragIdx);
    if (parsed) {
      const lead = fragment.leadFrames ?? 0;
      for (let rank = this.sampleIndexOf(fragment, want, parsed.samples.length); rank >= lead; rank--) {
        if (fragment.startFrame + rank - lead <= cursor) return -1;
        const at = parsed.byRank[rank];
        if (!parsed.samples[at].isKeyframe) continue;
        // The feed goes on from the key frame's place in decode order.
        const slot = fragment.startFrame + at - lead;
        return slot > cursor ? slot : -1;
      }
    }
    return fragment.startFrame > cursor ? fragment.startFrame : -1;
  }

  /** Playing: nothing out for OUTPUT_WATCHDOG_MS while chunks are in the decoder is a stall. */
  private watchShowOutput(): void {
    if (this.showWatchdog !== null) return;
    const outAt = this.framesOut;
    const decoder = this.decoder;
    this.showWatchdog = setTimeout(() => {
      this.showWatchdog = null;
      if (!this.showing || decoder !== this.decoder || this.destroyed) return;
      if (this.framesOut !== outAt) {
        if (this.inFlight > 0) this.watchShowOutput();
        return;
      }
      trace('output_watchdog', { targetFrame: this.pipeLastWant });
      this.showFault = new Error(`Superseded: no decoder output within ${OUTPUT_WATCHDOG_MS} ms`);
    }, OUTPUT_WATCHDOG_MS);
  }

  private clearShowWatch(): void {
    if (this.showWatchdog !== null) clearTimeout(this.showWatchdog);
    this.showWatchdog = null;
  }

  private pipelinedRequest(frame: number): Promise<VideoFrame> {
    const manifest = this.manifest!;
    const want = Math.min(Math.max(frame, 0), this.lastRunFrame);
    this.showing = false;
    this.clearShowWatch();
    this.pipeLastWant = want;
    const fragIdx = fragmentIndexAt(manifest.fragments, want);
    for (let k = 1; k <= PREFETCH_FRAGMENTS; k++) this.prefetch(fragIdx + k);

    const cached = this.cachedFrame(want);
    if (cached) {
      this.pump();
      return Promise.resolve(cached);
    }
    // A frame already fed but not yet out (outputs come in feed order) is on its way too.
    const inFlight = want < this.pipeFeedCursor && want > this.pipeLastOutput;
    const continues =
      this.pipeKeyBase >= 0 &&
      want >= this.pipeKeyBase &&
      (want >= this.pipeFeedCursor || inFlight) &&
      want - this.pipeFeedCursor <= RESEEK_DISTANCE_FRAMES;
    if (!continues) this.resetPipeline(want);

    this.pipeWaiters.get(want)?.reject(new Error('Superseded by newer request'));
    const { promise, resolve, reject } = defer<VideoFrame>();
    const waiter: Waiter = {
      resolve,
      reject: (err) => {
        clearTimeout(waiter.watchdog);
        reject(err);
      },
      watchdog: setTimeout(() => {
        if (this.pipeWaiters.get(want) !== waiter) return;
        this.pipeWaiters.delete(want);
        trace('output_watchdog', { targetFrame: want });
        reject(new Error(`Superseded: no decoder output within ${OUTPUT_WATCHDOG_MS} ms`));
      }, OUTPUT_WATCHDOG_MS),
    };
    this.pipeWaiters.set(want, waiter);
    this.pump();
    return promise;
  }

  // ---- the pipeline -----------------------------------------------------------------------

  private rejectWaiters(message: string, which: (frame: number) => boolean = () => true, err?: Error): void {
    for (const [frame, waiter] of [...this.pipeWaiters]) {
      if (!which(frame)) continue;
      this.pipeWaiters.delete(frame);
      waiter.reject(err ?? new Error(message));
    }
  }

  /** A new generation: waiting requests are let go and the feed is idle. */
  private stopPipeline(message: string): void {
    this.clearStallWatch();
    this.clearShowWatch();
    this.showing = false;
    this.pipeGen++;
    this.pipeFeeding = false;
    this.pipeKeyBase = -1;
    this.rejectWaiters(message);
  }

  /**
   * The feed has stopped with requests waiting for frames it has fed: a decoder that holds more
   * frames than the feed runs ahead would keep them for ever. All-intra material is flushed at
   * once (nothing needs feeding again after it); long-GOP material, whose decoders give frames
   * out as they come, only when still stuck after FLUSH_AFTER_MS.
   */
  private watchForStall(): void {
    if (this.stallTimer !== null) return;
    if (this.showing) return this.watchShowStall();
    const fedWaiter = () => [...this.pipeWaiters.keys()].some((f) => f < this.pipeFeedCursor && f > this.pipeLastOutput);
    if (!fedWaiter()) return;
    const gen = this.pipeGen;
    const check = (afterMs: number) => {
      this.stallTimer = setTimeout(() => {
        this.stallTimer = null;
        if (gen !== this.pipeGen || this.pipeFeeding || !fedWaiter()) return;
        // A decoder still working through its queue is slow, not stuck.
        if (this.decoder && this.decoder.decodeQueueSize > 0) return check(BUSY_RECHECK_MS);
        trace('stall_flush', { cursor: this.pipeFeedCursor, lastOutput: this.pipeLastOutput });
        void this.flushDecoder();
      }, afterMs);
    };
    check(this.isLongGop ? FLUSH_AFTER_MS : 0);
  }

  /**
   * Playing, the feed waits for outputs once its in-flight allowance is in the decoder; a
   * decoder that holds even more gives nothing out until flushed, which only a FLUSH_AFTER_MS
   * without any output tells. The flush raises the allowance.
   */
  private watchShowStall(): void {
    const gen = this.pipeGen;
    const check = (afterMs: number, outAt: number) => {
      this.stallTimer = setTimeout(() => {
        this.stallTimer = null;
        if (gen !== this.pipeGen || !this.showing || this.pipeFeeding || this.inFlight < this.showInFlight) return;
        if (this.outCount !== outAt || (this.decoder && this.decoder.decodeQueueSize > 0)) {
          return check(afterMs, this.outCount);
        }
        trace('stall_flush', { cursor: this.pipeFeedCursor, lastOutput: this.pipeLastOutput });
        this.showInFlight = Math.min(SHOW_IN_FLIGHT_MAX, this.inFlight + SHOW_IN_FLIGHT_SPARE);
        void this.flushDecoder();
      }, afterMs);
    };
    check(FLUSH_AFTER_MS, this.outCount);
  }

  private clearStallWatch(): void {
    if (this.stallTimer !== null) clearTimeout(this.stallTimer);
    this.stallTimer = null;
  }

  private resetPipeline(frame: number): void {
    this.clearStallWatch();
    this.pipeGen++;
    this.pipeFeeding = false;
    this.rejectWaiters('Superseded by seek');
    this.pipeKeyBase = this.keyframeAtOrBefore(frame);
    this.pipeFeedCursor = this.pipeKeyBase;
    this.feedStart = this.pipeKeyBase;
    this.pipeLastOutput = this.pipeKeyBase - 1;
  }

  private pump(): void {
    if (this.pipeFeeding || this.destroyed || this.pipeKeyBase < 0) return;
    this.pipeFeeding = true;
    void this.feedLoop(this.pipeGen);
  }

  private async flushDecoder(): Promise<void> {
    const decoder = this.decoder;
    if (!decoder || decoder.state !== 'configured') return;
    this.pipeNeedsKey = true;
    try {
      await this.flushCounted(decoder);
    } catch {
      // a failed flush leaves nothing more to collect
    }
  }

  /**
   * Feeds from the cursor while this loop's generation is current, up to the run's last
   * frame and at most FEED_AHEAD_FRAMES beyond the last frame asked for. A loop whose
   * generation went stale stops and leaves the running flag to the newer one.
   */
  private async feedLoop(gen: number): Promise<void> {
    const fragments = this.manifest!.fragments;
    for (;;) {
      if (gen !== this.pipeGen) return;
      const cursor = this.pipeFeedCursor;
      if (
        cursor > this.lastRunFrame ||
        cursor > this.pipeLastWant + this.feedAhead ||
        (this.showing && this.inFlight >= this.showInFlight)
      ) {
        this.pipeFeeding = false;
        this.watchForStall();
        return;
      }
      if (this.showing) {
        const key = this.dueKeyAfter(cursor, this.pipeLastWant);
        if (key > cursor) {
          trace('feed_caught_up', { from: cursor, to: key });
          this.pipeKeyBase = this.pipeFeedCursor = key;
          continue;
        }
      }
      const fragIdx = fragmentIndexAt(fragments, cursor);
      const fragment = fragments[fragIdx];
      // A cached fragment is used at once, so a feed through cached fragments runs in one go.
      let parsed = this.cachedFragment(fragIdx);
      try {
        parsed ??= await this.loadFragment(fragIdx);
      } catch (err) {
        if (gen !== this.pipeGen) return;
        this.pipeFeeding = false;
        this.rejectWaiters('', (f) => fragmentIndexAt(fragments, f) === fragIdx, err as Error);
        if (this.showing) this.showFault = err as Error;
        return;
      }
      if (gen !== this.pipeGen) return;
      const samples = parsed.samples;
      if (samples.length === 0) {
        const message = `Fragment ${fragIdx} has no video samples`;
        this.pipeFeeding = false;
        this.rejectWaiters(message, (f) => fragmentIndexAt(fragments, f) === fragIdx);
        if (this.showing) this.showFault = new Error(message);
        return;
      }

      const configIdx = this.configIdxOf(fragment);
      if (configIdx !== null && configIdx !== this.currentConfigIdx) {
        // What the old configuration holds comes out first; the new one starts at the
        // fragment's key frame.
        await this.flushDecoder();
        if (gen !== this.pipeGen) return;
        this.reconfigure(configIdx, fragIdx, cursor, true);
        if (!this.decoder) {
          this.pipeFeeding = false;
          return;
        }
        this.pipeKeyBase = this.pipeFeedCursor = fragment.startFrame;
        continue;
      }
      if (!this.decoder || this.decoder.state !== 'configured') {
        this.recreate();
        if (!this.decoder) {
          this.pipeFeeding = false;
          return;
        }
      }

      // The cursor walks the fragment's slots in decode order; each sample goes in under its
      // own frame's timestamp, and the decoder gives the pictures out in presentation order.
      const sampleIdx = this.sampleIndexOf(fragment, cursor, samples.length);
      const sample = samples[sampleIdx];
      const shows = this.framesShown(fragIdx, parsed.samples.length);
      const slot = cursor - fragment.startFrame;
      // A clip sliced inside a GOP is entered through its lead-in from the key frame, whatever
      // the decoder had before: another clip's frames, or nothing.
      const leadIn = (fragment.leadFrames ?? 0) > 0 && cursor === fragment.startFrame && !sample.isKeyframe;
      const asKey = !leadIn && (cursor === this.pipeKeyBase || sample.isKeyframe);
      if (this.pipeNeedsKey && !asKey && !leadIn) {
        this.pipeKeyBase = this.pipeFeedCursor = this.keyframeAtOrBefore(cursor);
        this.pipeLastOutput = Math.min(this.pipeLastOutput, this.pipeKeyBase - 1);
        continue;
      }
      try {
        if (leadIn) {
          let key = sampleIdx - 1;
          while (key > 0 && !samples[key].isKeyframe) key--;
          for (let j = key; j < sampleIdx; j++) {
            this.feed(this.decoder, this.chunk(samples[j], this.sampleTimestampUs(fragment, samples[j].rank, shows), j === key));
          }
        }
        // A slot past the fragment's samples (a gap in a run) feeds its last sample again.
        const timestamp = slot < shows ? this.sampleTimestampUs(fragment, sample.rank, shows) : this.timestampUs(cursor);
        this.feed(this.decoder, this.chunk(sample, timestamp, asKey));
        if (slot === shows - 1) {
          // The last frame shown: every sample it and the frames before it were decoded after
          // goes in too, however late in decode order (a B-frame's reference comes first).
          let through = sampleIdx;
          for (let rank = 0; rank < (fragment.leadFrames ?? 0) + shows; rank++) through = Math.max(through, parsed.byRank[rank]);
          for (let j = sampleIdx + 1; j <= through; j++) {
            this.feed(this.decoder, this.chunk(samples[j], this.sampleTimestampUs(fragment, samples[j].rank, shows), false));
          }
        }
        if (this.showing) this.watchShowOutput();
      } catch {
        this.recreate();
        this.resetPipeline(cursor);
        return;
      }
      this.pipeNeedsKey = false;
      this.pipeFeedCursor = cursor + 1;
      if (cursor === this.lastRunFrame) void this.flushDecoder();
    }
  }

  // ---- outputs and errors -----------------------------------------------------------------

  private onOutput(decoder: VideoDecoderLike, frame: VideoFrame): void {
    if (decoder !== this.decoder || this.destroyed) {
      frame.close();
      return;
    }
    this.outCount++;
    this.framesOut++;
    if (!this.pending && this.pipeKeyBase >= 0) this.onPipelinedOutput(frame);
    else this.onPerFrameOutput(decoder, frame);
  }

  private onPerFrameOutput(decoder: VideoDecoderLike, frame: VideoFrame): void {
    const request = this.pending;
    if (request && frame.timestamp === request.targetTimestampUs) {
      if (request.unflushedKey) this.keysComeOutAlone ??= true;
      this.expectedDiscards = 0;
      this.lastDecodedFragIdx = request.targetFragIdx;
      this.lastDecodedSampleIdx = request.targetSampleIdx;
      trace('decode_completed', {
        requestId: request.id,
        latencyMs: Math.round(performance.now() - request.startedAtMs),
        frameTimestampUs: frame.timestamp,
        queueSize: decoder.decodeQueueSize ?? -1,
      });
      this.settlePending(null, frame);
      return;
    }
    if (this.expectedDiscards > 0) this.expectedDiscards--;
    frame.close();
  }

  private onPipelinedOutput(frame: VideoFrame): void {
    if (!this.onGrid(frame.timestamp)) {
      // a lead-in picture: only there for the frames after it
      frame.close();
      this.pump();
      return;
    }
    const number = this.frameOfTimestamp(frame.timestamp);
    this.pipeLastOutput = Math.max(this.pipeLastOutput, number);
    const waiter = this.pipeWaiters.get(number);
    if (this.showing && !waiter) {
      this.queueFrame(number, frame);
      this.pump();
      return;
    }
    this.cacheFrame(number, frame);
    if (waiter) {
      this.pipeWaiters.delete(number);
      clearTimeout(waiter.watchdog);
      waiter.resolve(frame);
    } else {
      frame.close();
    }
    this.pump();
  }

  private onError(decoder: VideoDecoderLike, err: unknown): void {
    if (decoder !== this.decoder) return;
    const message = errorText(err) || 'Unknown decoder error';
    trace('error', { message });
    this.settlePending(new Error(message));
    this.recreate();
    if (this.pipeKeyBase >= 0) {
      this.resetPipeline(Math.max(0, this.pipeLastWant));
      this.pump();
    }
  }

  // ---- the decoded-frame cache ------------------------------------------------------------

  private cacheFrame(number: number, frame: VideoFrame): void {
    if (this.decodedFrameCache.has(number)) return;
    let clone: VideoFrame;
    try {
      clone = frame.clone();
    } catch {
      return;
    }
    this.queueFrame(number, clone);
  }

  /** Keeps the frame itself (not a clone) in the cache, which then owns it. */
  private queueFrame(number: number, frame: VideoFrame): void {
    if (this.decodedFrameCache.has(number)) {
      frame.close();
      return;
    }
    this.decodedFrameCache.set(number, frame);
    while (this.decodedFrameCache.size > DECODED_FRAME_CACHE_SIZE) {
      const [oldest, evicted] = this.decodedFrameCache.entries().next().value!;
      this.decodedFrameCache.delete(oldest);
      closeQuietly(evicted);
    }
  }

  private cachedFrame(number: number): VideoFrame | null {
    const entry = this.decodedFrameCache.get(number);
    if (!entry) return null;
    this.decodedFrameCache.delete(number);
    try {
      const clone = entry.clone();
      this.decodedFrameCache.set(number, entry);
      return clone;
    } catch {
      closeQuietly(entry);
      return null;
    }
  }

  private clearDecodedFrames(): void {
    for (const frame of this.decodedFrameCache.values()) closeQuietly(frame);
    this.decodedFrameCache.clear();
  }

  // ---- the fragment cache -----------------------------------------------------------------

  private prefetch(fragIdx: number): void {
    const count = this.manifest?.fragments.length ?? 0;
    if (fragIdx < 0 || fragIdx >= count) return;
    if (this.fragmentCache.has(fragIdx) || this.fragmentFetches.has(fragIdx)) return;
    this.loadFragment(fragIdx).catch(() => {});
  }

  /** The fragment's samples when cached, made the most recently used. */
  private cachedFragment(fragIdx: number): ParsedFragment | null {
    const cached = this.fragmentCache.get(fragIdx);
    if (!cached) return null;
    this.fragmentCache.delete(fragIdx);
    this.fragmentCache.set(fragIdx, cached);
    return cached;
  }

  /** The fragment's samples in decode order: from the cache, a read under way, or a new read. */
  private loadFragment(fragIdx: number): Promise<ParsedFragment> {
    const cached = this.cachedFragment(fragIdx);
    if (cached) return Promise.resolve(cached);
    const underWay = this.fragmentFetches.get(fragIdx);
    if (underWay) return underWay;
    const epoch = this.cacheEpoch;
    const read = this.readFragment(fragIdx).then((samples) => {
      if (epoch === this.cacheEpoch) this.keepFragment(fragIdx, samples.samples, samples.bytes);
      return samples.samples;
    });
    this.fragmentFetches.set(fragIdx, read);
    const done = () => {
      if (this.fragmentFetches.get(fragIdx) === read) this.fragmentFetches.delete(fragIdx);
    };
    read.then(done, done);
    return read;
  }

  private async readFragment(fragIdx: number): Promise<{ samples: ParsedFragment; bytes: number }> {
    const manifest = this.manifest!;
    const fragment = manifest.fragments[fragIdx];
    trace('fragment_fetch_started', { fragIdx, byteOffset: fragment.byteOffset, byteSize: fragment.byteSize });
    const started = performance.now();
    let bytes: Uint8Array;
    try {
      ({ bytes } = await this.fetchRange(
        fragment.src ?? manifest.src,
        fragment.byteOffset,
        fragment.byteOffset + fragment.byteSize - 1,
      ));
    } catch (err) {
      throw err instanceof Error ? err : new Error(errorText(err));
    }
    const configIdx = this.configIdxOf(fragment);
    const config = configIdx !== null ? manifest.clipConfigs![configIdx] : null;
    const initSegment = config ? config.initSegment : manifest.initSegment;
    const trackId = config ? config.trackId : manifest.video!.trackId;
    let samples: ParsedFragment;
    try {
      const parser = new Mp4Parser();
      parser.append(initSegment, 0);
      parser.append(bytes, initSegment.length);
      samples = orderForDecoding(
        (parser.extractSamples(new Map([[trackId, FRAGMENT_SAMPLE_LIMIT]])).get(trackId) ?? []).map((s) => ({
          cts: s.cts,
          dts: s.dts,
          durationTicks: s.duration,
          isKeyframe: s.isSync,
          data: s.data,
        })),
      );
    } catch (err) {
      throw new Error(`Fragment parse error: ${errorText(err)}`);
    }
    trace('fragment_parsed', {
      fragIdx,
      bytes: bytes.length,
      samples: samples.samples.length,
      elapsedMs: Math.round(performance.now() - started),
    });
    return { samples, bytes: bytes.length };
  }

  // ---- key samples alone -------------------------------------------------------------------

  /**
   * The fragment's key sample alone, as the only sample of the fragment, when `frame` is the
   * fragment's first and its key frame: the whole fragment when it is cached, a read made ahead,
   * or a new read; null when the fragment must be read whole.
   */
  private keySampleOf(fragIdx: number, frame: number): Promise<ParsedFragment | null> {
    const fragment = this.manifest!.fragments[fragIdx];
    if (frame !== fragment.startFrame || (fragment.leadFrames ?? 0) > 0) return Promise.resolve(null);
    const cached = this.cachedFragment(fragIdx);
    if (cached) return Promise.resolve(cached);
    const ahead = this.keyReads.get(fragIdx);
    this.keyReads.delete(fragIdx);
    return ahead ?? this.readKeySample(fragIdx);
  }

  private prefetchKeySample(fragIdx: number): void {
    const fragment = this.manifest?.fragments[fragIdx];
    if (!fragment || (fragment.leadFrames ?? 0) > 0) return;
    if (this.fragmentCache.has(fragIdx) || this.keyReads.has(fragIdx)) return;
    this.keyReads.set(fragIdx, this.readKeySample(fragIdx).catch(() => null));
    while (this.keyReads.size > KEY_READS_KEPT) this.keyReads.delete(this.keyReads.keys().next().value!);
  }

  /**
   * Reads the fragment's `moof` and the key sample it lists first: one read of about what the
   * last one needed, and a second one for what it left out. Null when that sample is not a key
   * frame shown first, or the `moof` cannot be read alone.
   */
  private async readKeySample(fragIdx: number): Promise<ParsedFragment | null> {
    const manifest = this.manifest!;
    const fragment = manifest.fragments[fragIdx];
    const src = fragment.src ?? manifest.src;
    const at = fragment.byteOffset;
    const configIdx = this.configIdxOf(fragment);
    const config = configIdx !== null ? manifest.clipConfigs![configIdx] : null;
    const trackId = config ? config.trackId : manifest.video!.trackId;
    const read = async (from: number, size: number) => {
      const { bytes } = await this.fetchRange(src, from, from + size - 1, { size: false });
      if (bytes.length !== size) throw new Error(`Key sample read ${bytes.length} of ${size} bytes at ${from}`);
      return bytes;
    };
    const guess = Math.max(KEY_READ_HEAD_BYTES, Math.ceil(this.lastKeyReach * KEY_READ_SLACK));
    let head = await read(at, Math.min(fragment.byteSize, guess));
    const moof = boxHeader(head, fragment.byteSize);
    if (!moof || moof.type !== 'moof' || moof.size > fragment.byteSize) return null;
    if (moof.size > head.length) head = joinBytes([head, await read(at + head.length, moof.size - head.length)], moof.size);
    const listed = listTrackFragment(head.subarray(0, moof.size), at, trackId, trexDefaults(config ? config.initSegment : manifest.initSegment, trackId));
    if (listed === null || listed === 'absent' || listed.length === 0) return null;
    const key = listed[0];
    // Shown first: no later sample's composition time (its decode time and offset) comes before.
    let dts = 0;
    for (const sample of listed) {
      if (dts + sample.ctsOffset < key.ctsOffset) return null;
      dts += sample.duration;
    }
    if (!key.isSync) return null;
    if (key.size === 0 || key.offset < at || key.offset + key.size > at + fragment.byteSize) return null;
    const [from, to] = [key.offset - at, key.offset - at + key.size];
    this.lastKeyReach = to;
    const within = to <= head.length;
    let data: Uint8Array;
    if (within) data = head.slice(from, to);
    else if (from >= head.length) data = await read(key.offset, key.size);
    else data = joinBytes([head.slice(from), await read(at + head.length, to - head.length)], key.size);
    trace('key_sample_read', { fragIdx, moofBytes: moof.size, keyBytes: key.size, reads: within ? 1 : 2 });
    return {
      samples: [{ cts: key.ctsOffset, dts: 0, durationTicks: key.duration, isKeyframe: true, data, rank: 0 }],
      byRank: [0],
    };
  }

  private keepFragment(fragIdx: number, samples: ParsedFragment, bytes: number): void {
    if (this.fragmentCache.has(fragIdx)) return;
    this.fragmentCache.set(fragIdx, samples);
    this.fragmentSizes.set(fragIdx, bytes);
    this.cachedBytes += bytes;
    while (this.cachedBytes > FRAGMENT_CACHE_BYTES && this.fragmentCache.size > 1) {
      const oldest = this.fragmentCache.keys().next().value!;
      this.fragmentCache.delete(oldest);
      this.cachedBytes -= this.fragmentSizes.get(oldest) ?? 0;
      this.fragmentSizes.delete(oldest);
    }
  }
}
