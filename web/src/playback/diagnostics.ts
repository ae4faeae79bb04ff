// A short in-memory history of what the players did, for reading a playback problem after the
// fact: a ring of recent playback events, a smaller log of remote-audio events, the painted-frame
// cadence of the last two seconds and running frame counters per pane. It listens to every page
// trace record, whether or not a trace file is open; players also record events directly.

import { writable, type Readable } from 'svelte/store';
import { app } from '../core';
import { onTraceEvent } from '../services/trace';
import { REMOTE_AUDIO_MSE as MSE, REMOTE_AUDIO_MSE_PREFIX, AUDIO_PANE_CONNECTED } from './traceNames';

export { shortUrl } from './urls';

export interface PlaybackEvent {
  /** Epoch ms. */
  ts: number;
  elapsedMs: number;
  kind: string;
  data: Record<string, unknown>;
}

export interface PaintCadence {
  paintsInWindow: number;
  medianGapMs: number | null;
  p95GapMs: number | null;
  maxGapMs: number | null;
  paintedFps: number | null;
}

export const RING_SIZE = 200;
export const REMOTE_LOG_SIZE = 50;
export const CADENCE_WINDOW_MS = 2_000;
export const CADENCE_SWEEP_MS = 500;
export const IGNORE_AFTER_CLEAR_MS = 400;

const REMOTE_AUDIO_NAMES = new Set([
  AUDIO_PANE_CONNECTED,
  'audio_el_loadedmetadata',
  'audio_el_canplay',
  'audio_el_playing',
  'audio_el_error',
]);

/** Remote-audio failures that can repeat for every chunk: one a second is enough to read. */
const REMOTE_LOG_LIMITED = new Set<string>([MSE.appendFailed, MSE.fragmentFeedFailed, MSE.parserError]);
const REMOTE_LOG_LIMIT_MS = 1_000;

const RATE_LIMITS_MS: Record<string, number> = {
  'decoder:decode_completed': 80,
  'playback:frame_painted': 80,
  [`playback:${MSE.segmentEmitted}`]: 1_000,
  [`playback:${MSE.fragmentAppended}`]: 1_000,
};
const DEFAULT_LIMIT_MS = 200;

/** Failures and one-off steps are always kept, however close together. */
const NEVER_LIMITED = new Set<string>([
  'decoder_error',
  'decode_failed',
  'fragment_fetch_failed',
  'configure_failed',
  'recreated_after_error',
  'pane_error',
  AUDIO_PANE_CONNECTED,
  MSE.mountStart,
  MSE.mountReady,
  MSE.mountComplete,
  MSE.mountGaveUp,
  MSE.ctorThrew,
  MSE.feedInitThrew,
  MSE.initFed,
  MSE.audioTrack,
  MSE.noAudioTrack,
  MSE.parserError,
  MSE.startFailed,
  MSE.audioInitBuilt,
  MSE.sourceBufferOpen,
  MSE.mimeUnsupported,
  MSE.sbError,
  MSE.appendFailed,
  MSE.openSbFailed,
]);

/** Pairs of paints of one pane that tell how playback went; others are seeks, stalls or jumps. */
const PAIR_WALL_MIN_MS = 25;
const PAIR_WALL_MAX_MS = 200;
const PAIR_MAX_FRAME_STEP = 5;
const PAIR_MAX_SHOW_STEP_MS = 200;

const EMPTY_CADENCE: PaintCadence = {
  paintsInWindow: 0,
  medianGapMs: null,
  p95GapMs: null,
  maxGapMs: null,
  paintedFps: null,
};

/** The cadence of paints at these wall times (ascending). */
export function cadenceOf(times: readonly number[]): PaintCadence {
  if (times.length < 2) return { ...EMPTY_CADENCE, paintsInWindow: times.length };
  const gaps = times
    .slice(1)
    .map((t, i) => t - times[i])
    .sort((a, b) => a - b);
  const median = gaps[Math.floor(gaps.length / 2)];
  return {
    paintsInWindow: times.length,
    medianGapMs: median,
    p95GapMs: gaps[Math.min(gaps.length - 1, Math.floor(gaps.length * 0.95))],
    maxGapMs: gaps[gaps.length - 1],
    paintedFps: median > 0 ? 1000 / median : null,
  };
}

function pageLoadId(random: () => number): string {
  const digits = '0123456789abcdefghijklmnopqrstuvwxyz';
  let id = '';
  for (let i = 0; i < 6; i++) id += digits[Math.floor(random() * digits.length) % digits.length];
  return id;
}

type TraceSubscribe = (
  listener: (category: string, name: string, props: Record<string, unknown>) => void,
) => () => void;

export interface DiagnosticsOptions {
  /** Epoch ms; `Date.now` unless given. */
  now?: () => number;
  random?: () => number;
  log?: (...parts: unknown[]) => void;
}

interface PanePaint {
  frameNumber: number;
  wallMs: number;
  showTimeMs: number;
}

export class PlaybackDiagnostics {
  readonly #now: () => number;
  readonly #log: (...parts: unknown[]) => void;
  readonly #loadedAt: number;
  readonly pageLoadId: string;
  #version = '?';

  #ring: PlaybackEvent[] = [];
  #remote: PlaybackEvent[] = [];
  readonly #ringStore = writable<PlaybackEvent[]>([]);
  readonly #remoteStore = writable<PlaybackEvent[]>([]);
  readonly #cadenceStore = writable<PaintCadence>(EMPTY_CADENCE);
  readonly events: Readable<PlaybackEvent[]> = { subscribe: this.#ringStore.subscribe };
  readonly remoteAudioEvents: Readable<PlaybackEvent[]> = { subscribe: this.#remoteStore.subscribe };
  readonly paintCadence: Readable<PaintCadence> = { subscribe: this.#cadenceStore.subscribe };

  #ringIgnoreUntil = 0;
  #remoteIgnoreUntil = 0;
  readonly #lastByKind = new Map<string, number>();
  readonly #lastRemoteByName = new Map<string, number>();
  #paintTimes: number[] = [];

  #paintedFrames = 0;
  #droppedFrames = 0;
  #wallMs = 0;
  #shownMs = 0;
  #samples = 0;
  #framesAdvanced = 0;
  readonly #lastPaint = new Map<number, PanePaint>();

  #stop: (() => void) | null = null;

  constructor(options: DiagnosticsOptions = {}) {
    this.#now = options.now ?? (() => Date.now());
    this.#log = options.log ?? ((...parts) => console.log(...parts));
    this.#loadedAt = this.#now();
    this.pageLoadId = pageLoadId(options.random ?? Math.random);
  }

  /** Listens to the trace records and sweeps the cadence; once, however often it is called. */
  start(subscribe: TraceSubscribe, version?: () => Promise<string>): void {
    if (this.#stop) return;
    const unsubscribe = subscribe((category, name, props) => this.onTrace(category, name, props));
    const timer = setInterval(() => this.sweepCadence(), CADENCE_SWEEP_MS);
    this.#stop = () => {
      unsubscribe();
      clearInterval(timer);
    };
    version?.().then(
      (v) => (this.#version = String(v)),
      (err) => console.warn('[playback-diag] application version unavailable:', err),
    );
  }

  stop(): void {
    this.#stop?.();
    this.#stop = null;
  }

  get version(): string {
    return this.#version;
  }

  set version(v: string) {
    this.#version = v;
  }

  onTrace(category: string, name: string, props: Record<string, unknown>): void {
    const now = this.#now();
    if (name.startsWith(REMOTE_AUDIO_MSE_PREFIX) || REMOTE_AUDIO_NAMES.has(name)) this.#remoteAudio(now, category, name, props);
    if (category === 'playback' && name === 'frame_painted') {
      this.#paintedFrames++;
      this.#paintTimes.push(now);
      this.#recomputeCadence(now);
      this.#countPanePaint(now, props);
    }
    if ((category !== 'decoder' && category !== 'playback') || name === 'tick_timing') return;
    const kind = `${category}:${name}`;
    if (!NEVER_LIMITED.has(name)) {
      const limit = RATE_LIMITS_MS[kind] ?? DEFAULT_LIMIT_MS;
      const last = this.#lastByKind.get(kind);
      if (last !== undefined && now - last < limit) return;
      this.#lastByKind.set(kind, now);
    }
    this.record(kind, props);
  }

  /** Appends one playback event to the ring. */
  record(kind: string, props: Record<string, unknown> = {}): void {
    const ts = this.#now();
    if (ts < this.#ringIgnoreUntil) return;
    const elapsedMs = this.#ring.length > 0 ? ts - this.#ring[0].ts : 0;
    const event: PlaybackEvent = { ts, elapsedMs, kind, data: { v: this.#version, b: this.pageLoadId, ...props } };
    const ring = [...this.#ring, event];
    while (ring.length > RING_SIZE) ring.shift();
    this.#ring = ring;
    this.#log(`[playback-diag +${elapsedMs}ms]`, kind, event.data);
    this.#ringStore.set(ring);
  }

  #remoteAudio(now: number, category: string, name: string, props: Record<string, unknown>): void {
    if (now < this.#remoteIgnoreUntil) return;
    if (REMOTE_LOG_LIMITED.has(name)) {
      const last = this.#lastRemoteByName.get(name);
      if (last !== undefined && now - last < REMOTE_LOG_LIMIT_MS) return;
      this.#lastRemoteByName.set(name, now);
    }
    const event: PlaybackEvent = {
      ts: now,
      elapsedMs: now - this.#loadedAt,
      kind: `${category}:${name}`,
      data: { ...props, v: this.#version, b: this.pageLoadId },
    };
    const log = [...this.#remote, event];
    while (log.length > REMOTE_LOG_SIZE) log.shift();
    this.#remote = log;
    this.#remoteStore.set(log);
  }

  /** Drops paints older than the window; recomputes only when it dropped some. */
  sweepCadence(): void {
    const now = this.#now();
    const before = this.#paintTimes.length;
    this.#dropOldPaints(now);
    if (this.#paintTimes.length !== before) this.#cadenceStore.set(cadenceOf(this.#paintTimes));
  }

  #dropOldPaints(now: number): void {
    const first = this.#paintTimes.findIndex((t) => now - t <= CADENCE_WINDOW_MS);
    if (first === 0) return;
    this.#paintTimes = first < 0 ? [] : this.#paintTimes.slice(first);
  }

  #recomputeCadence(now: number): void {
    this.#dropOldPaints(now);
    this.#cadenceStore.set(cadenceOf(this.#paintTimes));
  }

  #countPanePaint(now: number, props: Record<string, unknown>): void {
    const { paneIdx, frameNumber, showTimeMs } = props;
    if (typeof paneIdx !== 'number' || typeof frameNumber !== 'number' || typeof showTimeMs !== 'number') return;
    const previous = this.#lastPaint.get(paneIdx);
    if (previous) {
      const w = now - previous.wallMs;
      const c = frameNumber - previous.frameNumber;
      const d = showTimeMs - previous.showTimeMs;
      if (
        w >= PAIR_WALL_MIN_MS &&
        w <= PAIR_WALL_MAX_MS &&
        c > 0 &&
        c <= PAIR_MAX_FRAME_STEP &&
        d >= 0 &&
        d <= PAIR_MAX_SHOW_STEP_MS
      ) {
        this.#wallMs += w;
        this.#shownMs += d;
        this.#samples++;
        this.#framesAdvanced += c;
        if (c >= 2) this.#droppedFrames += c - 1;
      }
    }
    this.#lastPaint.set(paneIdx, { frameNumber, wallMs: now, showTimeMs });
  }

  get paintedFrames(): number {
    return this.#paintedFrames;
  }
  get droppedFrames(): number {
    return this.#droppedFrames;
  }
  get wallMs(): number {
    return this.#wallMs;
  }
  get shownMs(): number {
    return this.#shownMs;
  }
  get samples(): number {
    return this.#samples;
  }
  get framesAdvanced(): number {
    return this.#framesAdvanced;
  }

  /** Empties both logs and forgets the rate-limit times; both drop events for the next 400 ms. */
  clear(): void {
    const now = this.#now();
    this.#ring = [];
    this.#lastByKind.clear();
    this.#ringIgnoreUntil = now + IGNORE_AFTER_CLEAR_MS;
    this.#ringStore.set([]);
    this.clearRemoteAudio();
  }

  clearRemoteAudio(): void {
    this.#remote = [];
    this.#lastRemoteByName.clear();
    this.#remoteIgnoreUntil = this.#now() + IGNORE_AFTER_CLEAR_MS;
    this.#remoteStore.set([]);
  }
}

/** The page's one recorder; `startPlaybackDiagnostics` connects it at page start. */
export const playbackDiagnostics = new PlaybackDiagnostics();

export const playbackEvents = playbackDiagnostics.events;
export const remoteAudioEvents = playbackDiagnostics.remoteAudioEvents;
export const paintCadence = playbackDiagnostics.paintCadence;

export function recordPlaybackEvent(kind: string, props: Record<string, unknown> = {}): void {
  playbackDiagnostics.record(kind, props);
}

export const paintedFrameCount = () => playbackDiagnostics.paintedFrames;
export const droppedFrameCount = () => playbackDiagnostics.droppedFrames;
export const paintedWallMs = () => playbackDiagnostics.wallMs;
export const paintedShownMs = () => playbackDiagnostics.shownMs;
export const paintSampleCount = () => playbackDiagnostics.samples;
export const framesAdvancedCount = () => playbackDiagnostics.framesAdvanced;

/** Connects the recorder to the page's trace records and asks the shell for the version. */
export function startPlaybackDiagnostics(): void {
  playbackDiagnostics.start(onTraceEvent, () => app.version());
}

/** Empties the ring and the remote-audio log. */
export function clearPlaybackDiagnostics(): void {
  playbackDiagnostics.clear();
}

export function clearRemoteAudioLog(): void {
  playbackDiagnostics.clearRemoteAudio();
}
