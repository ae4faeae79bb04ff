// Listening to one audio channel of a clip (or a pair as left and right) instead of the
// picture's own mix. The web view cannot pick channels out of a file, so the core cuts the
// chosen streams into cached 30-second WAV windows; this engine decodes them, chains them on
// Web Audio in step with the picture's clock, and re-anchors when the picture jumps or drifts.

import { extractClipAudioWindow } from '../../core';
import { traceEvent } from '../../services/trace';
import { DecodedWindows, decodeWavFile, stopNode, type TraceFn } from './shared';
import { errorText } from '../../services/errorText';

export const WINDOW_MS = 30_000;
export const HORIZON_SEC = 0.6;
export const DRIFT_LIMIT_MS = 200;
export const MAX_ACTIVE_NODES = 4;
export const MAX_DECODED_WINDOWS = 5;
export const TICK_MS = 80;
export const ANCHOR_LEAD_SEC = 0.05;
/** A failed window is asked again after this, doubling up to `RETRY_MAX_MS`. */
export const RETRY_FIRST_MS = 80;
export const RETRY_MAX_MS = 1_000;

export interface ChannelListeningOptions {
  createContext?: () => AudioContext;
  /** Records of category "mic"; the page's trace unless given. */
  trace?: TraceFn;
  /** Wall time in ms for the retry delays; `performance.now` unless given. */
  now?: () => number;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, Number.isFinite(v) ? v : 0));

export class ChannelListeningEngine {
  readonly ctx: AudioContext;
  readonly gain: GainNode;
  readonly panner: StereoPannerNode;
  clipSrc: string | null = null;
  streamL = -1;
  streamR: number | null = null;
  readonly #windows = new DecodedWindows(MAX_DECODED_WINDOWS);
  active: AudioBufferSourceNode[] = [];
  playing = false;
  speed = 1;
  getClipMs: () => number = () => 0;
  #timer: ReturnType<typeof setInterval> | null = null;
  schedWindow = 0;
  schedUntilCtx = 0;
  anchorClipMs = 0;
  anchorCtx = 0;
  anchored = false;
  readonly #retry = new Map<number, { failures: number; notBefore: number }>();
  readonly #trace: TraceFn;
  readonly #now: () => number;

  constructor(options: ChannelListeningOptions = {}) {
    this.ctx = (options.createContext ?? (() => new AudioContext()))();
    this.#trace = options.trace ?? ((name, props) => traceEvent('mic', name, props));
    this.#now = options.now ?? (() => performance.now());
    this.gain = this.ctx.createGain();
    this.panner = this.ctx.createStereoPanner();
    this.gain.connect(this.panner);
    this.panner.connect(this.ctx.destination);
    // A context that starts running later has a clock to anchor on only from then.
    this.ctx.addEventListener('statechange', () => {
      if (this.ctx.state === 'running') this.#reanchor();
    });
  }

  /** Decoded windows by index, oldest first. */
  get cache(): ReadonlyMap<number, AudioBuffer> {
    return this.#windows.cache;
  }

  get enabled(): boolean {
    return this.streamL >= 0 && this.clipSrc !== null;
  }

  setVolume(v: number): void {
    this.gain.gain.value = clamp(v, 0, 1);
  }

  setPan(p: number): void {
    this.panner.pan.value = clamp(p, -1, 1);
  }

  resume(): void {
    if (this.ctx.state === 'suspended') this.ctx.resume().catch(() => {});
  }

  configureClip(path: string | null): void {
    if (path === this.clipSrc) return;
    this.clipSrc = path;
    this.#forgetWindows();
    this.#reanchor();
  }

  setSelection(left: number, right: number | null): void {
    if (left === this.streamL && right === this.streamR) return;
    this.streamL = left;
    this.streamR = right;
    this.#forgetWindows();
    this.#reanchor();
  }

  start(getClipMs: () => number, speed: number): void {
    this.getClipMs = getClipMs;
    this.speed = speed > 0 ? speed : 1;
    this.resume();
    const wasPlaying = this.playing;
    this.playing = true;
    if (!wasPlaying) this.#reanchor();
    this.#timer ??= setInterval(() => this.#tick(), TICK_MS);
  }

  setSpeed(speed: number): void {
    const rate = speed > 0 ? speed : 1;
    if (rate === this.speed) return;
    this.speed = rate;
    this.#reanchor();
  }

  pause(): void {
    this.playing = false;
    this.#stopNodes();
    this.anchored = false;
  }

  seek(): void {
    this.#reanchor();
  }

  stop(): void {
    this.pause();
    if (this.#timer !== null) clearInterval(this.#timer);
    this.#timer = null;
  }

  close(): void {
    this.stop();
    this.ctx.close().catch(() => {});
  }

  windowIndexAt(clipMs: number): number {
    return Math.floor(Math.max(0, clipMs) / WINDOW_MS);
  }

  #forgetWindows(): void {
    this.#windows.clear();
    this.#retry.clear();
  }

  #stopNodes(): void {
    for (const node of this.active) stopNode(node);
    this.active = [];
  }

  #running(): boolean {
    return this.ctx.state === 'running';
  }

  #reanchor(): void {
    this.#stopNodes();
    this.anchored = false;
    if (!this.playing || !this.enabled) return;
    this.schedWindow = this.windowIndexAt(this.getClipMs());
    this.prefetch(this.schedWindow);
    this.#scheduleAhead();
  }

  #scheduleAhead(): void {
    // A clock that does not move cannot be anchored on: it would re-anchor on every tick.
    if (!this.playing || !this.enabled || !this.#running()) return;
    const now = this.ctx.currentTime;
    if (!this.anchored) {
      const buffer = this.cache.get(this.schedWindow);
      if (!buffer) {
        this.prefetch(this.schedWindow);
        return;
      }
      const startClipMs = this.getClipMs() + ANCHOR_LEAD_SEC * 1000 * this.speed;
      const offset = Math.max(0, (startClipMs - this.schedWindow * WINDOW_MS) / 1000);
      if (offset >= buffer.duration) {
        this.schedWindow++;
        this.prefetch(this.schedWindow);
        return;
      }
      const at = now + ANCHOR_LEAD_SEC;
      this.#startNode(buffer, at, offset);
      this.anchorClipMs = startClipMs;
      this.anchorCtx = at;
      this.schedUntilCtx = at + (buffer.duration - offset) / this.speed;
      const window = this.schedWindow++;
      this.anchored = true;
      this.prefetch(this.schedWindow);
      this.#trace('anchor', {
        window,
        offsetSec: offset,
        startClipMs,
        ctxRate: this.ctx.sampleRate,
        bufRate: buffer.sampleRate,
        bufDur: buffer.duration,
        active: this.active.length,
      });
    }
    while (this.schedUntilCtx < this.ctx.currentTime + HORIZON_SEC) {
      const buffer = this.cache.get(this.schedWindow);
      if (!buffer) {
        this.prefetch(this.schedWindow);
        return;
      }
      const at = this.schedUntilCtx;
      this.#startNode(buffer, at, 0);
      this.#trace('chain_window', { window: this.schedWindow, at, active: this.active.length });
      this.schedUntilCtx += buffer.duration / this.speed;
      this.schedWindow++;
      this.prefetch(this.schedWindow);
    }
  }

  #startNode(buffer: AudioBuffer, at: number, offset: number): void {
    const node = this.ctx.createBufferSource();
    node.buffer = buffer;
    node.playbackRate.value = this.speed;
    node.connect(this.gain);
    try {
      node.start(Math.max(this.ctx.currentTime, at), offset);
    } catch {
      // a refused start leaves a hole, like a missing window
    }
    this.active.push(node);
    while (this.active.length > MAX_ACTIVE_NODES) {
      stopNode(this.active.shift()!);
    }
  }

  #tick(): void {
    if (!this.playing || !this.enabled) return;
    if (!this.#running()) {
      this.prefetch(this.windowIndexAt(this.getClipMs()));
      return;
    }
    if (!this.anchored) {
      this.#scheduleAhead();
      return;
    }
    const expectedMs = this.anchorClipMs + (this.ctx.currentTime - this.anchorCtx) * 1000 * this.speed;
    const clipMs = this.getClipMs();
    const driftMs = clipMs - expectedMs;
    if (Math.abs(driftMs) > DRIFT_LIMIT_MS) {
      this.#trace('drift_reanchor', { expectedMs, clipMs, driftMs });
      this.#reanchor();
      return;
    }
    this.#scheduleAhead();
  }

  prefetch(index: number): void {
    if (!this.#windows.has(index)) void this.fetchWindow(index);
  }

  fetchWindow(index: number): Promise<AudioBuffer | null> {
    if (index < 0 || this.clipSrc === null || this.streamL < 0) return Promise.resolve(null);
    const retry = this.#retry.get(index);
    if (!this.#windows.has(index) && retry && this.#now() < retry.notBefore) return Promise.resolve(null);
    return this.#windows.get(index, () => this.#fetch(index));
  }

  async #fetch(index: number): Promise<AudioBuffer | null> {
    const src = this.clipSrc!;
    const streamL = this.streamL;
    const streamR = this.streamR;
    const unchanged = () => this.clipSrc === src && this.streamL === streamL && this.streamR === streamR;
    const started = this.#now();
    try {
      const path = await extractClipAudioWindow({
        src,
        audioStream: streamL,
        audioStreamR: streamR,
        windowStartMs: index * WINDOW_MS,
        windowDurMs: WINDOW_MS,
      });
      const { buffer, bytes } = await decodeWavFile(this.ctx, path);
      if (!unchanged()) return null;
      this.#retry.delete(index);
      this.#windows.put(index, buffer);
      this.#trace('window_decoded', {
        window: index,
        streamL,
        streamR,
        ms: Math.round(this.#now() - started),
        bytes,
        durationSec: buffer.duration,
        channels: buffer.numberOfChannels,
        sampleRate: buffer.sampleRate,
      });
      return buffer;
    } catch (err) {
      if (!unchanged()) return null;
      const failures = (this.#retry.get(index)?.failures ?? 0) + 1;
      const delay = Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * 2 ** (failures - 1));
      this.#retry.set(index, { failures, notBefore: this.#now() + delay });
      this.#trace('window_error', { window: index, streamL, streamR, message: errorText(err) });
      return null;
    }
  }
}
