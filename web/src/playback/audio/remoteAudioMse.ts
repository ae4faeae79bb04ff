// The sound of a fragmented MP4 through a media element and Media Source, while the page decodes
// the same file's pictures itself. The element cannot stream a presigned URL of another origin
// with the page's own range reads, and given a local file it would decode the pictures a second
// time, so after the init segment only the fragment headers and the audio track's sample data
// are read (a remote file through the core), a little ahead of the play position; the MP4 parser
// cuts them into audio media segments, and they are appended to an audio-only source buffer. Nothing here throws: every failure is traced and the player keeps
// its state.

import { rangeFetchRemote } from '../../core';
import { setMediaSource } from '../../core/media';
import {
  boxHeader,
  cutTrackFragment,
  moveMoof,
  Mp4Parser,
  placeCut,
  trexSampleSize,
  type ByteRun,
  type Mp4Movie,
} from '../mp4';
import { joinBytes, readRemoteRangeAnswer } from '../rangeFetch';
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
/** Seconds of sound read ahead of the element's position before the pump waits for it. */
export const READ_AHEAD_SEC = 30;
/** A fragment header larger than this is taken for a damaged file. */
const MOOF_MAX_BYTES = 8 * 1_048_576;

function mdatHeader(dataSize: number): Uint8Array {
  const out = new Uint8Array(8);
  new DataView(out.buffer).setUint32(0, dataSize + 8);
  out.set([0x6d, 0x64, 0x61, 0x74], 4);
  return out;
}

export interface RemoteAudioMseOptions {
  el: HTMLMediaElement;
  src: string;
  trace: TraceFn;
  /** Reads bytes `start`–`endInclusive` of `src`; the core's remote range reads when absent. */
  read?: (src: string, start: number, endInclusive: number) => Promise<Uint8Array>;
  /** Seconds of sound read ahead of the element's position; `READ_AHEAD_SEC` when absent. */
  readAheadSec?: number;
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
  readonly #readAheadSec: number;
  #initBytes: Uint8Array = new Uint8Array();
  #audioTimescale = 0;
  #wake: (() => void) | null = null;

  constructor({ el, src, trace, read = readRemote, readAheadSec = READ_AHEAD_SEC }: RemoteAudioMseOptions) {
    this.el = el;
    this.#readAheadSec = readAheadSec;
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
      this.#initBytes = bytes;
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

  /**
   * Reads what the sound needs after the init segment, in order: each `moof`, then the audio
   * track's runs of sample data, which are fed as a file of audio-only fragments (the pictures
   * between them are never read). It stays `readAheadSec` of sound ahead of the element's
   * position and waits for the element to move on.
   */
  async pumpSequentially(url: string, totalSize: number, initSegmentBytes: number): Promise<void> {
    this.#trace(T.seqPumpStart, { srcHost: shortUrl(url), totalSize, initSegmentBytes });
    const trackId = this.audioTrackId;
    let pos = initSegmentBytes;
    let chunksFed = 0;
    let pending: Uint8Array[] = [];
    let pendingBytes = 0;
    const feedPending = () => {
      if (pendingBytes === 0 || this.destroyed) return;
      const bytes = joinBytes(pending, pendingBytes);
      pending = [];
      pendingBytes = 0;
      this.feedFragment(PUMP_INDEX_BASE - chunksFed, bytes, this.syntheticOffset);
      chunksFed++;
      if (chunksFed % 8 === 1) this.#trace(T.seqPumpProgress, { chunksFed, pos, totalSize });
    };
    const add = (bytes: Uint8Array) => {
      pending.push(bytes);
      pendingBytes += bytes.length;
    };
    const trexSize = trackId === null ? 0 : trexSampleSize(this.#initBytes, trackId);
    let firstTime: number | null = null;
    let header: Uint8Array | null = null;
    while (trackId !== null && pos < totalSize) {
      if (this.destroyed) return;
      let readSec = 0;
      try {
        // A header is read alone, in 8 bytes (16 for a 64-bit size), so no data around it is.
        header ??= await this.#readAll(url, pos, Math.min(pos + 7, totalSize - 1));
        if (header.length >= 8 && header[0] + header[1] + header[2] === 0 && header[3] === 1) {
          header = joinBytes([header.subarray(0, 8), await this.#readAll(url, pos + 8, pos + 15)], 16);
        }
        const box = boxHeader(header, totalSize - pos);
        if (!box) throw new Error(`no box at ${pos}`);
        if (box.type !== 'moof') {
          header = null;
          pos += box.size;
          continue;
        }
        if (box.size > MOOF_MAX_BYTES) throw new Error(`moof of ${box.size} bytes at ${pos}`);
        // The next box's header comes with the fragment header, saving a read per fragment.
        const withNext = await this.#readAll(url, pos, Math.min(pos + box.size + 7, totalSize - 1));
        const moof = withNext.subarray(0, box.size);
        header = withNext.length > box.size ? withNext.subarray(box.size) : null;
        const cut = cutTrackFragment(moof, pos, trackId, trexSize);
        const at = this.syntheticOffset + pendingBytes;
        if (cut === null) {
          // Kept whole: the fragment and the `mdat` after it, as the file holds them.
          const mdat = header && boxHeader(header, totalSize - pos - box.size);
          if (!mdat || mdat.type !== 'mdat') throw new Error(`no mdat after the moof at ${pos}`);
          add(moveMoof(moof, pos, at));
          for (const piece of await this.#readRuns(url, [{ start: pos + box.size, size: mdat.size }])) add(piece);
          pos += box.size + mdat.size;
          header = null;
        } else {
          pos += box.size;
          if (cut !== 'absent') {
            const runs = await this.#readRuns(url, cut.runs);
            if (this.destroyed) return;
            const dataSize = cut.runs.reduce((sum, r) => sum + r.size, 0);
            add(placeCut(cut, at));
            add(mdatHeader(dataSize));
            for (const piece of runs) add(piece);
            if (cut.decodeTime !== null && this.#audioTimescale > 0) {
              firstTime ??= cut.decodeTime;
              readSec = (cut.decodeTime - firstTime) / this.#audioTimescale;
            }
          }
        }
      } catch (err) {
        this.#trace(T.seqPumpFailed, { pos, chunksFed, error: errorText(err) });
        return;
      }
      if (this.destroyed) return;
      if (pendingBytes >= PUMP_CHUNK_BYTES) feedPending();
      while (!this.destroyed && readSec - this.el.currentTime > this.#readAheadSec) {
        feedPending();
        await this.#elementMoved();
      }
    }
    if (this.destroyed) return;
    feedPending();
    this.#trace(T.seqPumpDone, { chunksFed, pos });
  }

  /** Bytes `start`–`endInclusive`, through as many reads as the reader needs. */
  async #readAll(url: string, start: number, endInclusive: number): Promise<Uint8Array> {
    const out = new Uint8Array(endInclusive - start + 1);
    let done = 0;
    while (done < out.length) {
      const from = start + done;
      const body = await this.#read(url, from, endInclusive);
      if (body.length === 0) throw new Error(`empty body for bytes ${from}-${endInclusive}`);
      const taken = body.subarray(0, out.length - done);
      out.set(taken, done);
      done += taken.length;
    }
    return out;
  }

  /** The runs' bytes in order, touching runs read together, in reads of at most a pump chunk. */
  async #readRuns(url: string, runs: readonly ByteRun[]): Promise<Uint8Array[]> {
    const merged: ByteRun[] = [];
    for (const run of runs) {
      const last = merged[merged.length - 1];
      if (last && last.start + last.size === run.start) last.size += run.size;
      else if (run.size > 0) merged.push({ ...run });
    }
    const out: Uint8Array[] = [];
    for (const run of merged) {
      for (let at = run.start; at < run.start + run.size; at += PUMP_CHUNK_BYTES) {
        if (this.destroyed) return out;
        out.push(await this.#readAll(url, at, Math.min(at + PUMP_CHUNK_BYTES, run.start + run.size) - 1));
      }
    }
    return out;
  }

  /** Resolves when the element plays on or seeks, or this player is destroyed. */
  #elementMoved(): Promise<void> {
    return new Promise((resolve) => {
      const done = () => {
        this.el.removeEventListener('timeupdate', done);
        this.el.removeEventListener('seeking', done);
        this.#wake = null;
        resolve();
      };
      this.el.addEventListener('timeupdate', done);
      this.el.addEventListener('seeking', done);
      this.#wake = done;
    });
  }

  destroy(): void {
    if (this.destroyed) return;
    this.destroyed = true;
    this.#wake?.();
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
    this.#audioTimescale = track.timescale;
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
