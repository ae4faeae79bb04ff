// The sound of a fragmented MP4 (or a run of them) without a media element: the fragments the
// page already reads for its pictures are read again through `rangeFetch`, the audio samples
// taken out by the MP4 parser, decoded by WebCodecs and scheduled on a Web Audio context
// against the caller's show clock. Scheduling on the context's own clock lets the caller keep
// picture and sound locked by deriving its picture clock from the same context.

import { Mp4Parser } from '../mp4';
import type { AudioTrackInfo, SourceManifest } from '../probe';
import { rangeFetch } from '../rangeFetch';
import { audioDataChannels, sleep, stopNode, type TraceFn } from './shared';
import { errorText } from '../../services/errorText';

/** Decoding pauses while more than this is scheduled ahead of the show clock. */
export const SCHEDULE_AHEAD_MS = 3000;
export const AHEAD_POLL_MS = 80;
export const PARSED_FRAGMENT_CACHE = 24;
export const DECODED_FRAGMENT_CACHE = 16;
export const SCRUB_SNIPPET_SEC = 0.2;
export const SCRUB_SPACING_MS = 130;
export const SCRUB_FADE_SEC = 0.012;
/** A buffer this close to the end of the previous one joins it without a gap. */
export const BACK_TO_BACK_SEC = 0.25;
export const CLIP_WATCH_MS = 80;
export const NEXT_CLIP_PRIME_MS = 1500;
const MAX_SAMPLES_PER_FRAGMENT = 4096;

export interface FragmentAudioConfig {
  src: string;
  initSegment: Uint8Array;
  /** Byte offset of each fragment, in order. */
  fragmentOffsets: number[];
  /** End of the last fragment. */
  totalSize: number;
  audio: AudioTrackInfo;
  trace: TraceFn;
  /** The show time now in ms on the player's own timeline (the source's media time). */
  getShowMs: () => number;
}

/** The player's configuration for one file's manifest: its first audio track, all its fragments. */
export function fragmentAudioConfig(manifest: SourceManifest, trace: TraceFn, getShowMs: () => number): FragmentAudioConfig {
  return {
    src: manifest.src,
    initSegment: manifest.initSegment,
    fragmentOffsets: manifest.fragments.map((f) => f.byteOffset),
    totalSize: manifest.sizeBytes,
    audio: manifest.audioTracks[0],
    trace,
    getShowMs,
  };
}

interface ParsedSample {
  cts: number;
  duration: number;
  data: Uint8Array;
}

function hasWebCodecsAudio(): boolean {
  return typeof AudioDecoder !== 'undefined' && typeof EncodedAudioChunk !== 'undefined';
}

/** Inserts into an insertion-ordered cache, dropping the oldest entries (never `keep`) beyond `limit`. */
function cachePut<V>(cache: Map<number, V>, key: number, value: V, limit: number): void {
  cache.set(key, value);
  for (const oldest of cache.keys()) {
    if (cache.size <= limit) break;
    if (oldest !== key) cache.delete(oldest);
  }
}

export class FragmentAudioPlayer {
  readonly ctx: BaseAudioContext;
  readonly gain: GainNode;
  readonly cfg: FragmentAudioConfig;
  readonly sr: number;
  playing = false;
  destroyed = false;
  generation = 0;
  anchorShowMs = 0;
  anchorCtxTime = 0;
  scheduledToMs = -Infinity;
  nextStartCtx = -1;
  decoder: AudioDecoder | null = null;
  readonly activeNodes = new Set<AudioBufferSourceNode>();
  readonly fragCache = new Map<number, ParsedSample[]>();
  readonly fragStartMs: (number | null)[];
  avgFragMs = 0;
  readonly fragBufferCache = new Map<number, AudioBuffer>();
  scrubNode: AudioBufferSourceNode | null = null;
  scrubBusy = false;
  scrubbing = false;
  scrubPendingMs: number | null = null;
  scrubGen = 0;
  readonly #parsing = new Map<number, Promise<ParsedSample[] | null>>();

  constructor(ctx: BaseAudioContext, destination: AudioNode, cfg: FragmentAudioConfig) {
    this.ctx = ctx;
    this.cfg = cfg;
    this.sr = cfg.audio.sampleRate;
    this.gain = ctx.createGain();
    this.gain.gain.value = 1;
    this.gain.connect(destination);
    this.fragStartMs = cfg.fragmentOffsets.map(() => null);
  }

  setVolume(v: number): void {
    this.gain.gain.value = Math.min(1, Math.max(0, Number.isFinite(v) ? v : 0));
  }

  /** Parses fragment 0 ahead of time, so that the first play finds its place at once. */
  async prime(): Promise<void> {
    if (!hasWebCodecsAudio()) {
      this.cfg.trace('frag_audio_no_webcodecs', {});
      return;
    }
    await this.#parse(0);
    this.cfg.trace('frag_audio_warm', { avgFragMs: this.avgFragMs, fragments: this.cfg.fragmentOffsets.length });
  }

  play(ms: number): Promise<void> {
    return this.#run(ms);
  }

  pause(): void {
    this.generation++;
    this.playing = false;
    this.#stopScrub();
    this.#teardown();
  }

  /** Starts the run again at `ms` when playing. */
  seek(ms: number): Promise<void> {
    return this.playing ? this.#run(ms) : Promise.resolve();
  }

  scrub(ms: number): void {
    if (this.destroyed) return;
    this.generation++;
    this.#teardown();
    this.scrubbing = true;
    this.scrubPendingMs = ms;
    if (!this.scrubBusy) void this.#scrubLoop();
  }

  destroy(): void {
    if (this.destroyed) return;
    this.destroyed = true;
    this.playing = false;
    this.generation++;
    this.#stopScrub();
    this.#teardown();
    this.gain.disconnect();
    this.fragCache.clear();
    this.fragBufferCache.clear();
  }

  #toMs(units: number): number {
    return (units / this.sr) * 1000;
  }

  #toUs(units: number): number {
    return (units / this.sr) * 1e6;
  }

  #parse(i: number): Promise<ParsedSample[] | null> {
    const cached = this.fragCache.get(i);
    if (cached) return Promise.resolve(cached);
    let pending = this.#parsing.get(i);
    if (!pending) {
      pending = this.#readFragment(i).finally(() => this.#parsing.delete(i));
      this.#parsing.set(i, pending);
    }
    return pending;
  }

  async #readFragment(i: number): Promise<ParsedSample[] | null> {
    const offsets = this.cfg.fragmentOffsets;
    const start = offsets[i];
    const end = (i + 1 < offsets.length ? offsets[i + 1] : this.cfg.totalSize) - 1;
    let samples: ParsedSample[];
    try {
      const { bytes } = await rangeFetch(this.cfg.src, start, end);
      const parser = new Mp4Parser();
      parser.append(this.cfg.initSegment, 0);
      parser.append(bytes, this.cfg.initSegment.length);
      const trackId = this.cfg.audio.trackId;
      const found = parser.extractSamples(new Map([[trackId, MAX_SAMPLES_PER_FRAGMENT]])).get(trackId) ?? [];
      samples = found.map((s) => ({ cts: s.cts, duration: s.duration, data: s.data.slice() }));
    } catch (err) {
      this.cfg.trace('frag_audio_fetch_failed', { fragIdx: i, error: errorText(err) });
      return null;
    }
    if (this.destroyed) return samples;
    if (samples.length > 0) {
      this.fragStartMs[i] = this.#toMs(samples[0].cts);
      if (i === 0 && this.avgFragMs === 0) {
        const last = samples[samples.length - 1];
        this.avgFragMs = Math.max(1, this.#toMs(last.cts + last.duration) - this.fragStartMs[0]!);
      }
    }
    cachePut(this.fragCache, i, samples, PARSED_FRAGMENT_CACHE);
    return samples;
  }

  /** The fragment that holds media time `ms`. */
  async findFragment(ms: number): Promise<number> {
    const n = this.cfg.fragmentOffsets.length;
    if (n === 0 || ms <= 0) return 0;
    if (this.avgFragMs === 0) await this.#parse(0);
    const first = this.fragStartMs[0] ?? 0;
    const avg = this.avgFragMs > 0 ? this.avgFragMs : 1000;
    let i = Math.min(n - 1, Math.max(0, Math.round((ms - first) / avg)));
    await this.#parse(i);
    for (let steps = 0; i > 0 && steps < n; steps++) {
      const start = this.fragStartMs[i];
      if (start !== null && start <= ms) break;
      i--;
      await this.#parse(i);
    }
    for (let steps = 0; i + 1 < n && steps < n; steps++) {
      await this.#parse(i + 1);
      const next = this.fragStartMs[i + 1];
      if (next === null || next > ms) break;
      i++;
    }
    return i;
  }

  #showNowMs(): number {
    return this.anchorShowMs + (this.ctx.currentTime - this.anchorCtxTime) * 1000;
  }

  #teardown(): void {
    for (const node of this.activeNodes) stopNode(node);
    this.activeNodes.clear();
    if (this.decoder && this.decoder.state !== 'closed') this.decoder.close();
    this.decoder = null;
    this.scheduledToMs = -Infinity;
    this.nextStartCtx = -1;
  }

  async #run(ms: number): Promise<void> {
    if (this.destroyed) return;
    const gen = ++this.generation;
    this.playing = true;
    this.#stopScrub();
    this.#teardown();
    if (!hasWebCodecsAudio()) return;
    const stale = () => gen !== this.generation || this.destroyed || !this.playing;
    const startFrag = await this.findFragment(ms);
    if (stale()) return;
    const show = this.cfg.getShowMs();
    this.anchorShowMs = Number.isFinite(show) ? show : ms;
    this.anchorCtxTime = this.ctx.currentTime;
    this.scheduledToMs = this.anchorShowMs;
    this.nextStartCtx = -1;
    const audio = this.cfg.audio;
    const decoder = new AudioDecoder({
      output: (data) => this.#schedule(data, gen),
      error: (err) => this.cfg.trace('frag_audio_decode_error', { error: errorText(err) }),
    });
    this.decoder = decoder;
    try {
      decoder.configure({
        codec: audio.codec,
        sampleRate: audio.sampleRate,
        numberOfChannels: audio.numberOfChannels,
        ...(audio.description ? { description: audio.description } : {}),
      });
    } catch (err) {
      this.cfg.trace('frag_audio_configure_failed', { error: errorText(err) });
      return;
    }
    const fragments = this.cfg.fragmentOffsets.length;
    this.cfg.trace('frag_audio_run_started', { startFrag, anchorMs: this.anchorShowMs, fragments });
    // What the decoder has been given counts as scheduled: its outputs arrive later, and
    // fragments read from the cache would otherwise all go in before the first one comes out.
    let fedToMs = this.anchorShowMs;
    for (let i = startFrag; i < fragments; i++) {
      while (Math.max(this.scheduledToMs, fedToMs) - this.#showNowMs() > SCHEDULE_AHEAD_MS) {
        await sleep(AHEAD_POLL_MS);
        if (stale()) return;
      }
      const samples = await this.#parse(i);
      if (stale()) return;
      for (const s of samples ?? []) {
        if (stale() || decoder.state !== 'configured') return;
        try {
          decoder.decode(
            new EncodedAudioChunk({ type: 'key', timestamp: this.#toUs(s.cts), duration: this.#toUs(s.duration), data: s.data }),
          );
        } catch {
          return;
        }
        fedToMs = Math.max(fedToMs, this.#toMs(s.cts + s.duration));
      }
    }
  }

  #copy(data: AudioData): AudioBuffer | null {
    try {
      const planes = audioDataChannels(data);
      const buffer = this.ctx.createBuffer(planes.length, data.numberOfFrames, data.sampleRate || this.sr);
      planes.forEach((plane, c) => buffer.copyToChannel(plane, c));
      return buffer;
    } catch (err) {
      this.cfg.trace('frag_audio_copy_failed', { error: errorText(err) });
      return null;
    }
  }

  #schedule(data: AudioData, gen: number): void {
    if (gen !== this.generation || !this.playing || this.destroyed) {
      data.close();
      return;
    }
    const buffer = this.#copy(data);
    const timeMs = data.timestamp / 1000;
    data.close();
    if (!buffer) return;
    const ideal = this.anchorCtxTime + (timeMs - this.anchorShowMs) / 1000;
    let start = ideal;
    if (this.nextStartCtx >= 0 && Math.abs(this.nextStartCtx - ideal) <= BACK_TO_BACK_SEC) start = this.nextStartCtx;
    const now = this.ctx.currentTime;
    let offset = 0;
    if (start < now) {
      offset = now - start;
      start = now;
    }
    this.scheduledToMs = Math.max(this.scheduledToMs, timeMs + buffer.duration * 1000);
    if (offset >= buffer.duration) return;
    const node = this.ctx.createBufferSource();
    node.buffer = buffer;
    node.connect(this.gain);
    node.onended = () => this.activeNodes.delete(node);
    node.start(start, offset);
    this.activeNodes.add(node);
    this.nextStartCtx = start + (buffer.duration - offset);
  }

  #stopScrub(): void {
    this.scrubGen++;
    this.scrubPendingMs = null;
    this.scrubbing = false;
    this.#stopScrubNode();
  }

  #stopScrubNode(): void {
    const node = this.scrubNode;
    this.scrubNode = null;
    if (node) stopNode(node);
  }

  async #scrubLoop(): Promise<void> {
    this.scrubBusy = true;
    try {
      while (this.scrubPendingMs !== null && !this.destroyed) {
        const position = this.scrubPendingMs;
        this.scrubPendingMs = null;
        const gen = ++this.scrubGen;
        const started = performance.now();
        await this.#snippet(position, gen);
        const wait = SCRUB_SPACING_MS - (performance.now() - started);
        if (wait > 0) await sleep(wait);
      }
    } finally {
      this.scrubBusy = false;
      this.scrubbing = false;
    }
  }

  async #snippet(position: number, gen: number): Promise<void> {
    const stale = () => gen !== this.scrubGen || this.destroyed;
    if (!hasWebCodecsAudio()) return;
    const fragIdx = await this.findFragment(position);
    if (stale()) return;
    const buffer = await this.#decodeWhole(fragIdx);
    if (stale() || !buffer) return;
    const offset = Math.max(0, (position - (this.fragStartMs[fragIdx] ?? 0)) / 1000);
    if (offset >= buffer.duration) return;
    const length = Math.min(SCRUB_SNIPPET_SEC, buffer.duration - offset);
    this.#stopScrubNode();
    const node = this.ctx.createBufferSource();
    node.buffer = buffer;
    const fade = this.ctx.createGain();
    const ramp = Math.min(SCRUB_FADE_SEC, length / 2);
    const now = this.ctx.currentTime;
    fade.gain.setValueAtTime(0, now);
    fade.gain.linearRampToValueAtTime(1, now + ramp);
    fade.gain.setValueAtTime(1, now + length - ramp);
    fade.gain.linearRampToValueAtTime(0, now + length);
    node.connect(fade);
    fade.connect(this.gain);
    node.onended = () => fade.disconnect();
    node.start(now, offset, length);
    this.scrubNode = node;
  }

  /** The whole fragment decoded into one buffer, for scrub snippets. */
  async #decodeWhole(fragIdx: number): Promise<AudioBuffer | null> {
    const cached = this.fragBufferCache.get(fragIdx);
    if (cached) return cached;
    const samples = await this.#parse(fragIdx);
    if (!samples || samples.length === 0) return null;
    const audio = this.cfg.audio;
    const outputs: AudioData[] = [];
    let failed = false;
    try {
      const decoder = new AudioDecoder({ output: (d) => outputs.push(d), error: () => (failed = true) });
      decoder.configure({
        codec: audio.codec,
        sampleRate: audio.sampleRate,
        numberOfChannels: audio.numberOfChannels,
        ...(audio.description ? { description: audio.description } : {}),
      });
      for (const s of samples) {
        decoder.decode(
          new EncodedAudioChunk({ type: 'key', timestamp: this.#toUs(s.cts), duration: this.#toUs(s.duration), data: s.data }),
        );
      }
      await decoder.flush();
      decoder.close();
      if (failed || outputs.length === 0) return null;
      const channels = audio.numberOfChannels;
      const frames = outputs.reduce((n, d) => n + d.numberOfFrames, 0);
      const buffer = this.ctx.createBuffer(channels, frames, this.sr);
      let at = 0;
      for (const d of outputs) {
        const planes = audioDataChannels(d);
        for (let c = 0; c < channels; c++) buffer.copyToChannel(planes[Math.min(c, planes.length - 1)], c, at);
        at += d.numberOfFrames;
      }
      cachePut(this.fragBufferCache, fragIdx, buffer, DECODED_FRAGMENT_CACHE);
      return buffer;
    } catch {
      return null;
    } finally {
      for (const d of outputs) d.close();
    }
  }
}

interface RunClip {
  startMs: number;
  endMs: number;
  srcInMs: number;
  init: Omit<FragmentAudioConfig, 'trace' | 'getShowMs'>;
}

export interface RunFragmentAudioConfig {
  manifest: SourceManifest;
  trace: TraceFn;
  getShowMs?: () => number;
}

/** The clips of a run's sound: one per run segment that has fragments, on the run's show timeline. */
export function runAudioClips(manifest: SourceManifest): RunClip[] {
  const audio = manifest.audioTracks[0] ?? manifest.audio;
  if (!audio) return [];
  const video = manifest.video;
  const fps = video ? video.timescale / Math.max(1, video.ticksPerFrame) : 25;
  const frameMs = (frames: number) => (frames * 1000) / fps;
  const fragments = manifest.fragments;
  const segments = manifest.runSegments ?? [
    {
      src: manifest.src,
      startFrame: 0,
      frameCount: fragments.length ? fragments[fragments.length - 1].startFrame + 1 : 0,
      srcInMs: 0,
    },
  ];
  const clips: RunClip[] = [];
  for (const seg of segments) {
    const own = fragments
      .filter((f) => f.startFrame >= seg.startFrame && f.startFrame < seg.startFrame + seg.frameCount)
      .sort((a, b) => a.byteOffset - b.byteOffset);
    if (own.length === 0) continue;
    const config = seg.configIdx !== undefined ? manifest.clipConfigs?.[seg.configIdx] : undefined;
    const last = own[own.length - 1];
    clips.push({
      startMs: frameMs(seg.startFrame),
      endMs: frameMs(seg.startFrame + seg.frameCount),
      srcInMs: seg.srcInMs,
      init: {
        src: seg.src,
        initSegment: config?.initSegment ?? manifest.initSegment,
        fragmentOffsets: own.map((f) => f.byteOffset),
        totalSize: last.byteOffset + last.byteSize,
        audio,
      },
    });
  }
  return clips;
}

export class RunFragmentAudioPlayer {
  readonly ctx: BaseAudioContext;
  readonly destination: AudioNode;
  readonly cfg: RunFragmentAudioConfig;
  readonly clips: RunClip[];
  readonly inners = new Map<number, FragmentAudioPlayer>();
  activeIdx = -1;
  playing = false;
  destroyed = false;
  volume = 1;
  watch: ReturnType<typeof setInterval> | null = null;
  readonly getShowMs: () => number;

  constructor(ctx: BaseAudioContext, destination: AudioNode, cfg: RunFragmentAudioConfig) {
    this.ctx = ctx;
    this.destination = destination;
    this.cfg = cfg;
    this.getShowMs = cfg.getShowMs ?? (() => 0);
    this.clips = runAudioClips(cfg.manifest);
    cfg.trace('run_frag_audio_built', {
      clips: this.clips.length,
      spans: this.clips.map((c) => [Math.round(c.startMs), Math.round(c.endMs)]),
    });
  }

  clipIndexAt(showMs: number): number {
    const i = this.clips.findIndex((c) => c.endMs > showMs);
    return i >= 0 ? i : this.clips.length - 1;
  }

  innerTimeMs(idx: number, showMs: number): number {
    const clip = this.clips[idx];
    return Math.max(0, showMs - clip.startMs) + clip.srcInMs;
  }

  setVolume(v: number): void {
    this.volume = Math.min(1, Math.max(0, Number.isFinite(v) ? v : 0));
    for (const inner of this.inners.values()) inner.setVolume(this.volume);
  }

  prime(): Promise<void> {
    const idx = this.clipIndexAt(this.getShowMs());
    return idx >= 0 && !this.destroyed ? this.#inner(idx).prime() : Promise.resolve();
  }

  play(ms: number): void {
    if (this.destroyed || this.clips.length === 0) return;
    this.playing = true;
    this.#switchTo(this.clipIndexAt(ms), ms, true, true);
    this.#startWatch();
  }

  pause(): void {
    this.playing = false;
    this.#stopWatch();
    this.inners.get(this.activeIdx)?.pause();
  }

  seek(ms: number): void {
    if (this.destroyed || this.clips.length === 0) return;
    const idx = this.clipIndexAt(ms);
    if (idx !== this.activeIdx) this.#switchTo(idx, ms, this.playing, false);
    else void this.#inner(idx).seek(this.innerTimeMs(idx, ms));
  }

  scrub(ms: number): void {
    if (this.destroyed || this.clips.length === 0) return;
    const idx = this.clipIndexAt(ms);
    if (idx !== this.activeIdx) {
      this.inners.get(this.activeIdx)?.pause();
      this.activeIdx = idx;
    }
    this.#inner(idx).scrub(this.innerTimeMs(idx, ms));
  }

  destroy(): void {
    this.destroyed = true;
    this.playing = false;
    this.#stopWatch();
    for (const inner of this.inners.values()) inner.destroy();
    this.inners.clear();
  }

  #inner(idx: number): FragmentAudioPlayer {
    let inner = this.inners.get(idx);
    if (inner) return inner;
    inner = new FragmentAudioPlayer(this.ctx, this.destination, {
      ...this.clips[idx].init,
      trace: this.cfg.trace,
      getShowMs: () => this.innerTimeMs(idx, this.getShowMs()),
    });
    inner.setVolume(this.volume);
    this.inners.set(idx, inner);
    const around = this.activeIdx >= 0 ? this.activeIdx : idx;
    for (const [k, other] of this.inners) {
      if (Math.abs(k - around) > 1) {
        other.destroy();
        this.inners.delete(k);
      }
    }
    return inner;
  }

  #switchTo(idx: number, showMs: number, play: boolean, always: boolean): void {
    if (idx !== this.activeIdx) {
      this.inners.get(this.activeIdx)?.pause();
      this.cfg.trace('run_frag_audio_switch', { clip: idx, showMs });
    } else if (!always) {
      return;
    }
    this.activeIdx = idx;
    const inner = this.#inner(idx);
    if (play) void inner.play(this.innerTimeMs(idx, showMs));
  }

  #startWatch(): void {
    if (this.watch !== null) return;
    this.watch = setInterval(() => this.#watchTick(), CLIP_WATCH_MS);
  }

  #stopWatch(): void {
    if (this.watch !== null) clearInterval(this.watch);
    this.watch = null;
  }

  #watchTick(): void {
    if (!this.playing || this.destroyed) return;
    const show = this.getShowMs();
    const idx = this.clipIndexAt(show);
    if (idx !== this.activeIdx) {
      this.#switchTo(idx, show, true, true);
      return;
    }
    const next = this.activeIdx + 1;
    if (next < this.clips.length && this.clips[this.activeIdx].endMs - show <= NEXT_CLIP_PRIME_MS && !this.inners.has(next)) {
      void this.#inner(next).prime();
    }
  }
}
