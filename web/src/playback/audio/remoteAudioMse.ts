// The sound of a fragmented MP4 through a media element and Media Source, while the page decodes
// the same file's pictures itself. The element cannot stream a presigned URL of another origin
// with the page's own range reads, and given a local file it would decode the pictures a second
// time, so the file is read after its init segment, 1 MiB at a time (a remote one through the
// core), the MP4 parser cuts the audio track out into media segments, and they are appended to
// an audio-only source buffer. Nothing here throws: every failure is traced and the player keeps
// its state.

import { rangeFetchRemote } from '../../core';
import { setMediaSource } from '../../core/media';
import { Mp4Parser, type Mp4Movie } from '../mp4';
import { readRemoteRangeAnswer } from '../rangeFetch';
import { REMOTE_AUDIO_MSE as T } from '../traceNames';
import { shortUrl } from '../urls';
import { type TraceFn } from './shared';
import { errorText } from '../../services/errorText';

/** Seconds of played audio kept behind the play position when evicting. */
export const KEEP_BACK_SEC = 5;
/** Eviction starts when the oldest buffered audio lies more than this behind the play position. */
export const EVICT_TRIGGER_SEC = 15;
export const PUMP_CHUNK_BYTES = 1_048_576;
export const SAMPLES_PER_SEGMENT = 25;
/** The index of the pump's first chunk; the next ones count down from it. */
export const PUMP_INDEX_BASE = -100_000;

export interface RemoteAudioMseOptions {
  el: HTMLMediaElement;
  src: string;
  trace: TraceFn;
  /** Reads bytes `start`–`endInclusive` of `src`; the core's remote range reads when absent. */
  read?: (src: string, start: number, endInclusive: number) => Promise<Uint8Array>;
}

async function readRemote(src: string, start: number, endInclusive: number): Promise<Uint8Array> {
  return readRemoteRangeAnswer(await rangeFetchRemote(src, start, endInclusive)).body;
}

/** The codec string to announce for a track's raw codec: bare AAC is taken as AAC-LC. */
export function announcedCodec(raw: string): string {
  const lower = raw.toLowerCase();
  return lower === 'mp4a' || lower === 'mp4a.40' ? 'mp4a.40.2' : raw;
}

function isQuotaError(err: unknown): boolean {
  return (err instanceof Error || (typeof err === 'object' && err !== null)) &&
    ((err as Error).name === 'QuotaExceededError' || /quota/i.test(String((err as Error).message ?? '')));
}

export class RemoteAudioMse {
  readonly el: HTMLMediaElement;
  /** The remote file the element plays. */
  readonly src: string;
  readonly #trace: TraceFn;
  readonly #read: (src: string, start: number, endInclusive: number) => Promise<Uint8Array>;
  readonly mediaSource: MediaSource;
  sourceBuffer: SourceBuffer | null = null;
  readonly objectUrl: string;
  destroyed = false;
  audioTrackId: number | null = null;
  startAttempted = false;
  syntheticOffset = 0;
  readonly appendedFragIdx = new Set<number>();
  appendQueue: Uint8Array[] = [];
  appending = false;
  initAppended = false;
  ready = false;
  #segmenting = false;
  #mime = '';
  #feeds = 0;
  #bytesFed = 0;
  readonly #parser: Mp4Parser;

  constructor({ el, src, trace, read = readRemote }: RemoteAudioMseOptions) {
    this.el = el;
    this.src = src;
    this.#trace = trace;
    this.#read = read;
    this.mediaSource = new MediaSource();
    this.objectUrl = URL.createObjectURL(this.mediaSource);
    this.mediaSource.addEventListener('sourceopen', () => this.#drain(), { once: true });
    // Media Source needs no CORS, and an element left with "crossorigin" would refuse the blob.
    el.removeAttribute('crossorigin');
    void setMediaSource(el, this.objectUrl).then(() => {
      if (!this.destroyed) el.load();
    });
    this.#parser = new Mp4Parser({
      onMovie: (movie) => this.#movieReady(movie),
      onError: (message) => this.#trace(T.parserError, { error: message }),
    });
  }

  get segmenting(): boolean {
    return this.#segmenting;
  }

  feedInitSegment(bytes: Uint8Array): void {
    if (this.destroyed || this.#segmenting) return;
    try {
      this.#parser.append(bytes, 0);
      this.syntheticOffset = bytes.length;
      this.#trace(T.initFed, { bytes: bytes.length });
    } catch (err) {
      this.#trace(T.initFailed, { error: errorText(err) });
    }
  }

  feedFragment(fragIdx: number, bytes: Uint8Array, fileOffset?: number): void {
    if (this.destroyed || this.appendedFragIdx.has(fragIdx)) return;
    this.appendedFragIdx.add(fragIdx);
    const at = fileOffset ? fileOffset : this.syntheticOffset;
    try {
      this.#parser.append(bytes, at);
    } catch (err) {
      this.#trace(T.fragmentFeedFailed, { fragIdx, error: errorText(err) });
    }
    this.syntheticOffset += bytes.length;
    this.#bytesFed += bytes.length;
    this.#startSegmentation();
    if (this.#feeds++ % 5 === 0) {
      this.#trace(T.fragmentFed, {
        fragIdx,
        bytes: bytes.length,
        totalFed: this.#bytesFed,
        syntheticOffset: this.syntheticOffset,
        segmenting: this.#segmenting,
      });
    }
  }

  /** Reads the whole file after its init segment, in order, and feeds every chunk. */
  async pumpSequentially(url: string, totalSize: number, initSegmentBytes: number): Promise<void> {
    this.#trace(T.seqPumpStart, { srcHost: shortUrl(url), totalSize, initSegmentBytes });
    let pos = initSegmentBytes;
    let chunksFed = 0;
    while (pos < totalSize) {
      if (this.destroyed) return;
      const end = Math.min(pos + PUMP_CHUNK_BYTES - 1, totalSize - 1);
      let body: Uint8Array;
      try {
        body = await this.#read(url, pos, end);
        if (body.length === 0) throw new Error(`empty body for bytes ${pos}-${end}`);
      } catch (err) {
        this.#trace(T.seqPumpFailed, { pos, chunksFed, error: errorText(err) });
        return;
      }
      if (this.destroyed) return;
      this.feedFragment(PUMP_INDEX_BASE - chunksFed, body, pos);
      chunksFed++;
      pos += body.length;
      if (chunksFed % 8 === 1) this.#trace(T.seqPumpProgress, { chunksFed, pos, totalSize });
    }
    this.#trace(T.seqPumpDone, { chunksFed, pos });
  }

  destroy(): void {
    if (this.destroyed) return;
    this.destroyed = true;
    if (this.mediaSource.readyState === 'open') {
      try {
        this.mediaSource.endOfStream();
      } catch {
        // a stream that cannot end is dropped all the same
      }
    }
    this.el.pause();
    void setMediaSource(this.el, '');
    this.el.load();
    URL.revokeObjectURL(this.objectUrl);
    this.sourceBuffer = null;
    this.appendQueue = [];
    this.appendedFragIdx.clear();
  }

  #movieReady(movie: Mp4Movie): void {
    const track = movie.audioTracks[0];
    if (!track) {
      const trackCount = movie.videoTracks.length + movie.otherTracks.length;
      this.#trace(T.noAudioTrack, { trackCount });
      return;
    }
    this.audioTrackId = track.id;
    setTimeout(() => this.#startSegmentation(), 0);
    this.#parser.markFragmented();
    const codec = announcedCodec(track.codec);
    this.#mime = `audio/mp4; codecs="${codec}"`;
    this.#trace(T.audioTrack, {
      trackId: track.id,
      codec,
      rawCodec: track.codec,
      sampleRate: track.sampleRate,
      channels: track.channelCount,
    });
    this.#openSourceBuffer();
  }

  #openSourceBuffer(): void {
    if (this.sourceBuffer || this.destroyed) return;
    if (this.mediaSource.readyState !== 'open') {
      this.mediaSource.addEventListener('sourceopen', () => this.#openSourceBuffer(), { once: true });
      return;
    }
    const mime = this.#mime;
    if (!MediaSource.isTypeSupported(mime)) {
      this.#trace(T.mimeUnsupported, { mime });
      return;
    }
    try {
      const sb = this.mediaSource.addSourceBuffer(mime);
      sb.mode = 'segments';
      sb.addEventListener('updateend', () => {
        this.appending = false;
        this.#drain();
      });
      sb.addEventListener('error', (ev) => this.#trace(T.sbError, { error: ev.type }));
      this.sourceBuffer = sb;
      this.ready = true;
      this.#trace(T.sourceBufferOpen, { mime });
      this.#drain();
    } catch (err) {
      this.#trace(T.openSbFailed, { mime, error: errorText(err) });
    }
  }

  #startSegmentation(): void {
    if (this.#segmenting || this.startAttempted || this.audioTrackId === null || this.destroyed) return;
    this.startAttempted = true;
    const trackId = this.audioTrackId;
    try {
      this.#parser.segmentTrack(trackId, SAMPLES_PER_SEGMENT, (bytes, sampleNum, isLast) =>
        this.#segment(bytes, sampleNum, isLast),
      );
      const init = this.#parser.initializeSegmentation();
      this.#segmenting = true;
      this.#parser.start();
      if (init.buffer && init.trackIds.includes(trackId)) {
        this.appendQueue.unshift(init.buffer);
        this.initAppended = true;
        this.#trace(T.audioInitBuilt, { bytes: init.buffer.length, trackCount: init.trackIds.length });
      } else {
        this.#trace(T.audioInitMissing, {
          hasBuffer: init.buffer !== null,
          tracksLen: init.trackIds.length,
          audioTrackId: trackId,
        });
      }
      this.#drain();
    } catch (err) {
      this.#trace(T.startFailed, { error: errorText(err) });
    }
  }

  #segment(bytes: Uint8Array, sampleNum: number, isLast: boolean): void {
    if (this.destroyed) return;
    this.#trace(T.segmentEmitted, { bytes: bytes.length, sampleNum, isLast });
    this.appendQueue.push(bytes.slice());
    this.#drain();
  }

  #drain(): void {
    const sb = this.sourceBuffer;
    if (!sb || !this.ready || this.appending || this.destroyed) return;
    const ct = this.el.currentTime;
    const buffered = sb.buffered;
    if (buffered.length > 0 && ct - buffered.start(0) > EVICT_TRIGGER_SEC && this.#evict(sb, ct)) return;
    const segment = this.appendQueue.shift();
    if (!segment) return;
    try {
      sb.appendBuffer(segment.slice());
      this.appending = true;
    } catch (err) {
      if (isQuotaError(err)) {
        this.appendQueue.unshift(segment);
        this.#trace(T.quotaEvict, { ct, bytes: segment.length });
        if (!sb.updating) {
          try {
            sb.remove(0, Math.max(0, ct - 1));
            this.appending = true;
            return;
          } catch {
            // fall through: the refusal is reported as a failed append
          }
        }
      }
      this.#trace(T.appendFailed, { bytes: segment.length, error: errorText(err) });
      this.appending = false;
    }
  }

  /** Removes played audio up to `KEEP_BACK_SEC` behind the play position; true when started. */
  #evict(sb: SourceBuffer, ct: number): boolean {
    const buffered = sb.buffered;
    if (sb.updating || buffered.length === 0) return false;
    const evictTo = ct - KEEP_BACK_SEC;
    const oldest = buffered.start(0);
    if (evictTo <= oldest) return false;
    try {
      sb.remove(0, evictTo);
      this.appending = true;
      this.#trace(T.evicted, { evictTo, ct, oldestEnd: oldest, newestEnd: buffered.end(buffered.length - 1) });
      return true;
    } catch (err) {
      this.#trace(T.evictFailed, { error: errorText(err) });
      return false;
    }
  }
}
