// The multicam player's sound: one Web Audio context per player, and one of three ways of
// producing sound from it: the page's own decode of pane 0's audio track (fragment audio), the
// core's 30-second mixes of a run's camera files (run audio windows), or one audio element per
// pane (local files through the context, remote ones through Media Source). Only the active pane
// is heard. The player is seen only through `PlayerAudioHost`.

import { extractRunAudioWindow } from '../../core';
import { setMediaSource } from '../../core/media';
import { traceEvent } from '../../services/trace';
import type { SourceManifest } from '../probe';
import { rangeFetch } from '../rangeFetch';
import type { ShowClock } from '../showClock';
import {
  AUDIO_ELEMENT_EVENTS,
  AUDIO_ELEMENT_HEARTBEAT,
  AUDIO_ELEMENT_PREFIX,
  AUDIO_PANE_CONNECTED,
  REMOTE_AUDIO_MSE as T,
} from '../traceNames';
import { shortUrl } from '../urls';
import { fragmentAudioConfig, FragmentAudioPlayer, RunFragmentAudioPlayer } from './fragmentAudio';
import { RemoteAudioMse } from './remoteAudioMse';
import { DecodedWindows, decodeWavFile, sleep, stopNode, type TraceFn } from './shared';
import { errorText } from '../../services/errorText';

/** One run of camera files as the player's properties give it; empty lists when not given. */
export interface RunLists {
  /** The proxy URLs the pictures come from. */
  sources: string[];
  /** The original camera files, whose sound the core mixes. */
  originalPaths: string[];
  startTcMs: number[];
  clipDurMs: number[];
  sourceStartMs: number[];
  sourceDurationMs: number[];
}

export interface PlayerRuns {
  /** `runSources`, `runOriginalPaths`, … */
  single: RunLists;
  /** `runSourcesPerPane`, `runOriginalPathsPerPane`, …: one entry per pane, or none. */
  perPane: RunLists[];
}

export interface AudioReadiness {
  audioPaneTotal: number;
  audioPreparedCount: number;
  audioReady: boolean;
}

/** What the player's audio reads of the player, and the one thing it writes back. */
export interface PlayerAudioHost {
  /** The player's clock; the audio attaches its context to it. */
  readonly clock: ShowClock;
  paneCount(): number;
  /** The pane's manifest once configured, else null. */
  paneManifest(paneIdx: number): SourceManifest | null;
  /** Whether the pane's frame decoder is configured. */
  paneHasDecoder(paneIdx: number): boolean;
  /** The pane's offset on the show timeline (ms). */
  paneOffsetMs(paneIdx: number): number;
  /** The pane's duration on the show timeline (ms). */
  paneDurationMs(paneIdx: number): number;
  /** The pane's audio URL ("" for none): its run's first file, its source, or its first clip. */
  paneAudioUrl(paneIdx: number): string;
  /** With `preserveAudioOnVideoSwap`: the pane's `audioIdentityPerPane` entry, else null. */
  paneAudioIdentity(paneIdx: number): string | null;
  preserveAudioOnVideoSwap(): boolean;
  /** Timecode of show time 0 (ms): the player's `startTcMs`. */
  showZeroMs(): number;
  /** The first configured pane's frame rate, or null when none is configured. */
  frameRate(): number | null;
  /** The player's `currentTimeMs`. */
  currentTimeMs(): number;
  /** The show time now: the clock while playing, else `currentTimeMs`. */
  showTimeMs(): number;
  playing(): boolean;
  /** `playbackSpeed`. */
  speed(): number;
  runs(): PlayerRuns;
  /** `activeAudioPaneIdx`. */
  activePane(): number;
  volume(): number;
  multiClipFragmentAudio(): boolean;
  scrubAudioEnabled(): boolean;
  /** `engineLabel`, added as `mon` to some records. */
  engineLabel(): string;
  /** Writes the bound `audioPaneTotal`, `audioPreparedCount` and `audioReady`. */
  setAudioReadiness(readiness: AudioReadiness): void;
}


export const GAIN_RAMP_MS = 8;
export const ELEMENT_DRIFT_MS = 500;
export const ELEMENT_SCRUB_BURST_MS = 500;
export const RUN_SCRUB_BURST_SEC = 0.18;
export const RUN_SCRUB_SPACING_SEC = 0.11;
export const SCRUB_END_MS = 140;
export const WINDOW_MS = 30_000;
export const WINDOWS_RESIDENT = 3;
export const PREP_REPEATS = 4;
export const MOUNT_ATTEMPTS = 50;
export const MOUNT_INTERVAL_MS = 100;
export const HEARTBEAT_MS = 2_000;
/** A window ending this close to now only counts as covered. */
const WINDOW_END_SLACK_SEC = 0.01;

/**
 * Where the file at `url` ends, as far as the manifest knows it: a run's size is the sum of its
 * files', and a pump reading one of them up to that sum would read past its end. Null when the
 * manifest holds nothing of the file.
 */
export function fileEndIn(manifest: SourceManifest, url: string): number | null {
  if (!manifest.runSegments) return manifest.sizeBytes;
  let end: number | null = null;
  for (const f of manifest.fragments) {
    if ((f.src ?? manifest.src) === url) end = Math.max(end ?? 0, f.byteOffset + f.byteSize);
  }
  return end;
}

function isRemoteUrl(url: string): boolean {
  return /^https?:\/\//i.test(url);
}

// ---------------------------------------------------------------------------------------------
// Run audio windows

/** What the core mixes a run's windows from. */
export interface RunWindowIdentity {
  srcs: string[];
  startTcMs: number[];
  durMs: number[];
  runAnchorMs: number | null;
  srcInMs?: number[];
  srcDurMs?: number[];
}

/**
 * A start timecode moved from nominal to real time around show zero: timecode counts whole
 * frames a second while 23.976 material plays 1000/1001 as fast.
 */
export function realStartTcMs(tcMs: number, showZeroMs: number, fps: number | null): number {
  const z = showZeroMs > 0 ? showZeroMs : 0;
  const r = fps !== null && fps > 0 ? fps : 24;
  return Math.round(z + ((tcMs - z) * Math.round(r)) / r);
}

/** The identity of a run's windows, and its key (files ordered by start; starts ≤ 0 last). */
export function runWindowIdentity(
  run: RunLists,
  showZeroMs: number,
  fps: number | null,
): { identity: RunWindowIdentity; key: string } {
  const n = run.originalPaths.length;
  const at = (list: number[], i: number) => (Number.isFinite(list[i]) ? list[i] : 0);
  const starts = run.originalPaths.map((_, i) => at(run.startTcMs, i));
  const sliced = run.sourceStartMs.length > 0 || run.sourceDurationMs.length > 0;
  const order = [...Array(n).keys()].sort((a, b) => {
    const sa = starts[a] > 0 ? starts[a] : Infinity;
    const sb = starts[b] > 0 ? starts[b] : Infinity;
    return sa === sb ? a - b : sa < sb ? -1 : 1;
  });
  const zero = Number.isFinite(showZeroMs) ? showZeroMs : 0;
  let key =
    order.map((i) => run.originalPaths[i]).join('|') + '@' + order.map((i) => starts[i]).join(',') + '#' + zero;
  if (sliced) {
    key +=
      '$' + order.map((i) => at(run.sourceStartMs, i)).join(',') + ':' + order.map((i) => at(run.sourceDurationMs, i)).join(',');
  }
  const identity: RunWindowIdentity = {
    srcs: [...run.originalPaths],
    startTcMs: starts.map((t) => realStartTcMs(t, zero, fps)),
    durMs: run.originalPaths.map((_, i) => at(run.clipDurMs, i)),
    runAnchorMs: zero > 0 ? realStartTcMs(zero, zero, fps) : null,
    ...(sliced ? { srcInMs: [...run.sourceStartMs], srcDurMs: [...run.sourceDurationMs] } : {}),
  };
  return { identity, key };
}

/** Decoded 30-second windows of one run's sound, the least recently used dropped beyond three. */
export class RunAudioWindowCache {
  id: RunWindowIdentity | null = null;
  readonly #windows = new DecodedWindows(WINDOWS_RESIDENT);
  readonly #getCtx: () => BaseAudioContext | null;
  readonly #trace: TraceFn;

  constructor(getCtx: () => BaseAudioContext | null, trace: TraceFn) {
    this.#getCtx = getCtx;
    this.#trace = trace;
  }

  get configured(): boolean {
    return this.id !== null && this.id.srcs.length > 0;
  }

  /** Decoded windows by index, least recently used first. */
  get cache(): ReadonlyMap<number, AudioBuffer> {
    return this.#windows.cache;
  }

  configure(identity: RunWindowIdentity): void {
    this.id = identity;
    this.#windows.clear();
  }

  windowIndexAt(ms: number): number {
    return Math.max(0, Math.floor(ms / WINDOW_MS));
  }

  peek(index: number): AudioBuffer | null {
    return this.cache.get(index) ?? null;
  }

  getWindow(index: number): Promise<AudioBuffer | null> {
    const id = this.id;
    if (id === null || index < 0) return Promise.resolve(null);
    return this.#windows.get(index, () => this.#fetch(index, id));
  }

  prefetch(index: number): void {
    if (!this.#windows.has(index)) void this.getWindow(index);
  }

  close(): void {
    this.id = null;
    this.#windows.clear();
  }

  async #fetch(index: number, id: RunWindowIdentity): Promise<AudioBuffer | null> {
    const started = performance.now();
    const rounded = (list: number[] | undefined) => (list && list.length > 0 ? list.map((v) => Math.round(v)) : null);
    try {
      const path = await extractRunAudioWindow({
        srcs: id.srcs,
        startTcMs: id.startTcMs.map((v) => Math.round(v)),
        durMs: id.durMs.map((v) => Math.round(v)),
        windowStartMs: index * WINDOW_MS,
        windowDurMs: WINDOW_MS,
        runAnchorMs: id.runAnchorMs === null ? null : Math.round(id.runAnchorMs),
        sourceStartMs: rounded(id.srcInMs),
        sourceDurationMs: rounded(id.srcDurMs),
      });
      const ctx = this.#getCtx();
      if (!ctx) throw new Error('no audio context');
      const { buffer } = await decodeWavFile(ctx, path);
      if (this.id !== id) return null;
      this.#windows.put(index, buffer);
      this.#trace('audio_window_fetch', {
        windowIdx: index,
        ms: Math.round(performance.now() - started),
        durationSec: buffer.duration,
        channels: buffer.numberOfChannels,
      });
      this.#trace('audio_window_resident', { residentCount: this.cache.size });
      return buffer;
    } catch (err) {
      this.#trace('audio_window_error', { windowIdx: index, message: errorText(err) });
      return null;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The player's audio

interface PaneAudio {
  key: string;
  url: string;
  el: HTMLMediaElement;
  remote: RemoteAudioMse | null;
  /**
   * A local pane heard through an audio-only Media Source: given the file itself, the element
   * would decode its pictures a second time.
   */
  audioOnly: boolean;
  mounting: boolean;
  node: MediaElementAudioSourceNode | null;
  gain: GainNode | null;
  metadata: boolean;
  traced: boolean;
  heartbeat: ReturnType<typeof setInterval> | null;
  listeners: AbortController;
}

export interface PlayerAudioOptions {
  host: PlayerAudioHost;
  /** Records of category "playback"; the page's trace unless given. */
  trace?: TraceFn;
  createContext?: () => AudioContext;
  createElement?: () => HTMLMediaElement;
}

/** The way the player's sound is produced at present. */
export interface AudioWays {
  fragment: boolean;
  elements: boolean;
  windows: boolean;
}

/**
 * The player calls: `syncPanes` whenever the panes' audio URLs may have changed; `runsChanged`
 * when the run lists, show zero or slices change; `play` on play (creates the context), then,
 * once it anchors its clock, `startRunAudio`; `tick` with the show time every tick while
 * playing; `seek` on every seek; `pause`; `paneConfigured` when a pane finishes configuring;
 * `activePaneChanged`, `volumeChanged` and `speedChanged` (after the clock's `setSpeed`) on
 * those changes; `destroy` on unmount. A change of the clock's source restarts the sound by
 * itself.
 */
export class PlayerAudio {
  readonly #host: PlayerAudioHost;
  readonly #trace: TraceFn;
  readonly #createContext: () => AudioContext;
  readonly #createElement: () => HTMLMediaElement;
  ctx: AudioContext | null = null;
  master: GainNode | null = null;
  frag: FragmentAudioPlayer | RunFragmentAudioPlayer | null = null;
  fragKey: string | null = null;
  readonly panes: (PaneAudio | null)[] = [];
  readonly singleCache: RunAudioWindowCache;
  readonly paneCaches = new Map<number, RunAudioWindowCache>();
  #singleKey: string | null = null;
  #singleReady = false;
  readonly #paneKeys = new Map<number, string>();
  readonly #paneReady = new Map<number, boolean>();
  readonly scheduled = new Set<AudioBufferSourceNode>();
  schedGen = 0;
  coveredTo = -1;
  readonly #scheduledIdx = new Set<number>();
  #runStarted = false;
  scrubbing = false;
  #scrubTimer: ReturnType<typeof setTimeout> | null = null;
  #burstNode: AudioBufferSourceNode | null = null;
  #burstCtxTime: number | null = null;
  #elementBurst: ReturnType<typeof setTimeout> | null = null;
  #preparing = false;
  #prepRepeats = 0;
  #destroyed = false;
  readonly #stopClock: () => void;

  constructor(options: PlayerAudioOptions) {
    this.#host = options.host;
    this.#trace = options.trace ?? ((name, props) => traceEvent('playback', name, props));
    this.#createContext = options.createContext ?? (() => new AudioContext());
    this.#createElement = options.createElement ?? (() => document.createElement('audio'));
    this.singleCache = new RunAudioWindowCache(() => this.ctx, this.#trace);
    this.#stopClock = this.#host.clock.onReanchor((showMs) => this.#clockReanchored(showMs));
  }

  // --- choosing the way -----------------------------------------------------------------------

  #runsGiven(): boolean {
    const runs = this.#host.runs();
    return runs.single.sources.length > 0 || runs.perPane.some((r) => r.sources.length > 0);
  }

  #everyRunOneFile(): boolean {
    const runs = this.#host.runs();
    if (runs.perPane.length > 0) return runs.perPane.every((r) => r.sources.length === 1);
    return runs.single.sources.length === 1;
  }

  usesFragmentAudio(): boolean {
    if (typeof AudioDecoder === 'undefined') return false;
    const m = this.#host.paneManifest(0);
    if (!m || m.audioTracks.length === 0 || m.fragments.length === 0) return false;
    const perPane = this.#host.runs().perPane;
    if (perPane.length === 0) return false;
    return perPane.every((r) => r.sources.length === 1) || this.#host.multiClipFragmentAudio();
  }

  #elementsFollow(): boolean {
    return !this.usesFragmentAudio() && (!this.#runsGiven() || this.#everyRunOneFile());
  }

  #perPaneRuns(): boolean {
    return this.#host.runs().perPane.length > 0;
  }

  /** The window cache of the active pane (per-pane runs) or of the single run. */
  currentCache(): RunAudioWindowCache | null {
    return this.#perPaneRuns() ? (this.paneCaches.get(this.#host.activePane()) ?? null) : this.singleCache;
  }

  #activeHasRemote(): boolean {
    return (this.panes[this.#host.activePane()]?.remote ?? null) !== null;
  }

  #windowsScheduled(): boolean {
    return (
      !this.usesFragmentAudio() && this.#runsGiven() && !this.#activeHasRemote() && (this.currentCache()?.configured ?? false)
    );
  }

  ways(): AudioWays {
    return { fragment: this.usesFragmentAudio(), elements: this.#elementsFollow(), windows: this.#windowsScheduled() };
  }

  // --- the context ----------------------------------------------------------------------------

  /** Creates the context on the first play or scrub, or asks a suspended one to run (never awaited). */
  ensureContext(): AudioContext {
    if (this.ctx) {
      if (this.ctx.state === 'suspended') this.ctx.resume().catch(() => {});
      return this.ctx;
    }
    const ctx = this.#createContext();
    this.ctx = ctx;
    this.master = ctx.createGain();
    this.master.gain.value = this.#host.volume();
    this.master.connect(ctx.destination);
    this.#host.clock.attach(ctx);
    if (ctx.state === 'suspended') ctx.resume().catch(() => {});
    for (const [i, pane] of this.panes.entries()) if (pane && pane.metadata && !pane.node) this.#connect(i);
    // Windows could not be decoded before there was a context.
    this.#prepRepeats = 0;
    void this.#prepare();
    return ctx;
  }

  // --- fragment audio -------------------------------------------------------------------------

  #fragmentKey(m: SourceManifest): string {
    if (m.runSegments) {
      return 'run|' + m.runSegments.map((s) => `${s.src}:${s.startFrame}:${s.frameCount}:${s.srcInMs}`).join(',');
    }
    return `one|${m.src}|${m.fragments.length}`;
  }

  #ensureFragmentAudio(): FragmentAudioPlayer | RunFragmentAudioPlayer | null {
    if (!this.ctx || !this.usesFragmentAudio()) return null;
    const m = this.#host.paneManifest(0)!;
    const key = this.#fragmentKey(m);
    if (this.frag && this.fragKey === key) return this.frag;
    this.frag?.destroy();
    const mon = this.#host.engineLabel();
    const trace: TraceFn = (name, props) => this.#trace(name, { ...props, mon });
    const getShowMs = () => this.#host.currentTimeMs();
    const run0 = this.#host.runs().perPane[0];
    const sliced = [...run0.sourceStartMs, ...run0.sourceDurationMs].some((v) => v > 0);
    // Its own gain carries the volume: through the master gain it would count twice.
    const destination = this.ctx.destination;
    if ((m.runSegments?.length ?? 0) > 1 || run0.sources.length > 1 || sliced) {
      this.frag = new RunFragmentAudioPlayer(this.ctx, destination, { manifest: m, trace, getShowMs });
    } else {
      this.frag = new FragmentAudioPlayer(this.ctx, destination, fragmentAudioConfig(m, trace, getShowMs));
    }
    this.fragKey = key;
    this.frag.setVolume(this.#host.volume());
    void this.frag.prime();
    this.#trace('frag_audio_rebuilt', { key: key.slice(0, 120), mon });
    let panes = 0;
    for (const pane of this.panes) {
      if (!pane) continue;
      panes++;
      pane.remote?.destroy();
      pane.remote = null;
      pane.el.muted = true;
      pane.el.pause();
    }
    this.#trace('frag_audio_took_over', { panes, mon });
    return this.frag;
  }

  // --- pane elements --------------------------------------------------------------------------

  /** Brings the pane elements in line with the panes' audio URLs. */
  syncPanes(): void {
    if (this.#destroyed) return;
    const host = this.#host;
    const count = host.paneCount();
    for (let i = 0; i < Math.max(count, this.panes.length); i++) {
      const existing = this.panes[i] ?? null;
      if (i >= count) {
        if (existing) this.#removePane(i);
        continue;
      }
      const url = host.paneAudioUrl(i);
      const identity = host.preserveAudioOnVideoSwap() ? host.paneAudioIdentity(i) : null;
      const key = identity !== null ? `audio:${i}:${identity}` : `url:${url}`;
      if (existing && existing.key === key) continue;
      if (existing) this.#removePane(i);
      if (url !== '') this.#mountPane(i, url, key);
    }
    this.panes.length = count;
  }

  #mountPane(i: number, url: string, key: string): void {
    const el = this.#createElement();
    el.preload = 'auto';
    const audioOnly = !isRemoteUrl(url) && typeof MediaSource !== 'undefined';
    // Local files come from the loopback media server, which answers CORS for the page: without
    // the attribute Web Audio would be handed silence.
    if (!isRemoteUrl(url) && !audioOnly) el.setAttribute('crossorigin', 'anonymous');
    const pane: PaneAudio = {
      key,
      url,
      el,
      remote: null,
      audioOnly,
      mounting: false,
      node: null,
      gain: null,
      metadata: false,
      traced: false,
      heartbeat: null,
      listeners: new AbortController(),
    };
    this.panes[i] = pane;
    el.addEventListener(
      'loadedmetadata',
      () => {
        if (pane.metadata || this.panes[i] !== pane) return;
        pane.metadata = true;
        this.#connect(i);
      },
      { signal: pane.listeners.signal },
    );
    if (!audioOnly) void setMediaSource(el, url);
    else if (this.#host.paneManifest(i)) void this.#mountRemote(i, pane);
  }

  #removePane(i: number): void {
    const pane = this.panes[i];
    if (!pane) return;
    this.panes[i] = null;
    pane.listeners.abort();
    if (pane.heartbeat !== null) clearInterval(pane.heartbeat);
    pane.remote?.destroy();
    pane.remote = null;
    pane.el.pause();
    void setMediaSource(pane.el, '');
    pane.node?.disconnect();
    pane.gain?.disconnect();
  }

  #elementState(i: number, el: HTMLMediaElement, withError: boolean): Record<string, unknown> {
    const ranges: [number, number][] = [];
    for (let r = 0; r < el.buffered.length; r++) ranges.push([el.buffered.start(r), el.buffered.end(r)]);
    return {
      paneIdx: i,
      readyState: el.readyState,
      networkState: el.networkState,
      currentTime: el.currentTime,
      duration: Number.isFinite(el.duration) ? el.duration : null,
      paused: el.paused,
      volume: el.volume,
      muted: el.muted,
      bufferedRanges: ranges,
      bufferedEnd: ranges.length ? ranges[ranges.length - 1][1] : null,
      ...(withError ? { code: el.error?.code ?? null, message: el.error?.message ?? null } : {}),
    };
  }

  #traceElement(i: number, pane: PaneAudio): void {
    if (pane.traced) return;
    pane.traced = true;
    for (const name of AUDIO_ELEMENT_EVENTS) {
      pane.el.addEventListener(
        name,
        () => this.#trace(AUDIO_ELEMENT_PREFIX + name, this.#elementState(i, pane.el, name === 'error')),
        { signal: pane.listeners.signal },
      );
    }
    pane.heartbeat = setInterval(() => this.#trace(AUDIO_ELEMENT_HEARTBEAT, this.#elementState(i, pane.el, false)), HEARTBEAT_MS);
  }

  #connect(i: number): void {
    const pane = this.panes[i];
    if (!pane) return;
    const active = i === this.#host.activePane();
    if (this.frag !== null && this.usesFragmentAudio()) {
      pane.el.muted = true;
      pane.el.pause();
      this.#trace(AUDIO_PANE_CONNECTED, { paneIdx: i, mode: 'webcodecs-frag' });
      return;
    }
    if (isRemoteUrl(pane.url)) {
      pane.el.volume = active ? 1 : 0;
      this.#trace(AUDIO_PANE_CONNECTED, { paneIdx: i, mode: 'remote-mse', srcHost: shortUrl(pane.url) });
      this.#traceElement(i, pane);
      if (!pane.remote && !pane.mounting) void this.#mountRemote(i, pane);
      return;
    }
    if (!this.ctx || !this.master || pane.node) return;
    if (pane.remote && !pane.audioOnly) {
      pane.el.volume = active ? 1 : 0;
      this.#trace(AUDIO_PANE_CONNECTED, { paneIdx: i, mode: 'remote-mse-skip-webaudio' });
      return;
    }
    try {
      const node = this.ctx.createMediaElementSource(pane.el);
      const gain = this.ctx.createGain();
      gain.gain.value = active ? 1 : 0;
      node.connect(gain);
      gain.connect(this.master);
      pane.node = node;
      pane.gain = gain;
      this.#trace(AUDIO_PANE_CONNECTED, { paneIdx: i, mode: 'webaudio' });
    } catch (err) {
      this.#trace('audio_connect_error', { paneIdx: i, message: errorText(err) });
    }
  }

  async #mountRemote(i: number, pane: PaneAudio): Promise<void> {
    this.#trace(T.mountStart, { paneIdx: i, hasExisting: pane.remote !== null, elSrc: shortUrl(pane.url).slice(0, 60) });
    pane.remote?.destroy();
    pane.remote = null;
    pane.mounting = true;
    try {
      const host = this.#host;
      const ready = () => host.paneManifest(i) !== null && host.paneHasDecoder(i);
      let attempts = 0;
      while (!ready() && attempts < MOUNT_ATTEMPTS) {
        attempts++;
        await sleep(MOUNT_INTERVAL_MS);
        if (this.panes[i] !== pane || this.#destroyed) return;
      }
      const manifest = host.paneManifest(i);
      if (!ready() || !manifest) {
        this.#trace(T.mountGaveUp, {
          paneIdx: i,
          attempts,
          hasManifest: manifest !== null,
          hasDecoder: host.paneHasDecoder(i),
        });
        return;
      }
      const fileEnd = fileEndIn(manifest, pane.url);
      if (fileEnd === null) {
        this.#trace(T.mountGaveUp, { paneIdx: i, attempts, hasManifest: true, hasDecoder: true, fileInManifest: false });
        return;
      }
      this.#trace(T.mountReady, { paneIdx: i, attempts, initBytes: manifest.initSegment.length });
      let remote: RemoteAudioMse;
      try {
        remote = new RemoteAudioMse({
          el: pane.el,
          src: pane.url,
          trace: (name, props) => this.#trace(name, { ...props, paneIdx: i }),
          ...(pane.audioOnly ? { read: (src, start, end) => rangeFetch(src, start, end).then((r) => r.bytes) } : {}),
        });
      } catch (err) {
        this.#trace(T.ctorThrew, {
          paneIdx: i,
          error: errorText(err),
          stack: String((err as Error)?.stack ?? '').slice(0, 400),
        });
        return;
      }
      pane.remote = remote;
      remote.feedInitSegment(manifest.initSegment);
      void remote.pumpSequentially(pane.url, fileEnd, manifest.initSegment.length);
      this.#clearRunWindows();
      this.#trace(T.mountComplete, { paneIdx: i });
    } finally {
      pane.mounting = false;
    }
  }

  /** Ramps the pane gains to the active pane over 8 ms and reschedules its run audio. */
  activePaneChanged(): void {
    const to = this.#host.activePane();
    if (this.ctx) {
      const now = this.ctx.currentTime;
      for (const [i, pane] of this.panes.entries()) {
        if (!pane) continue;
        const target = i === to ? 1 : 0;
        if (pane.gain) {
          pane.gain.gain.cancelScheduledValues(now);
          pane.gain.gain.setValueAtTime(pane.gain.gain.value, now);
          pane.gain.gain.linearRampToValueAtTime(target, now + GAIN_RAMP_MS / 1000);
        }
        if (pane.remote && !pane.audioOnly) pane.el.volume = target;
      }
      this.#trace('audio_active_switched', { to, rampMs: GAIN_RAMP_MS });
    }
    this.startRunAudio();
  }

  volumeChanged(): void {
    const v = this.#host.volume();
    if (this.master) this.master.gain.value = v;
    this.frag?.setVolume(v);
  }

  #followElements(showMs: number): void {
    for (const [i, pane] of this.panes.entries()) {
      if (!pane) continue;
      const el = pane.el;
      const paneMs = showMs - this.#host.paneOffsetMs(i);
      if (paneMs < 0 || paneMs >= this.#host.paneDurationMs(i)) {
        if (!el.paused) el.pause();
        continue;
      }
      if (Math.abs(el.currentTime * 1000 - paneMs) > ELEMENT_DRIFT_MS) el.currentTime = paneMs / 1000;
      if (el.paused) el.play().catch(() => {});
    }
  }

  // --- run windows: preparation ---------------------------------------------------------------

  /** The run lists, show zero or slices may have changed: reconfigures what changed and prepares. */
  runsChanged(): void {
    if (this.#destroyed) return;
    const host = this.#host;
    const runs = host.runs();
    const zero = host.showZeroMs();
    const fps = host.frameRate();
    let changed = false;
    if (runs.perPane.length > 0) {
      for (const [i, run] of runs.perPane.entries()) {
        if (run.originalPaths.length === 0) {
          this.paneCaches.get(i)?.close();
          this.paneCaches.delete(i);
          this.#paneKeys.delete(i);
          this.#paneReady.delete(i);
          continue;
        }
        const { identity, key } = runWindowIdentity(run, zero, fps);
        if (this.#paneKeys.get(i) === key) continue;
        let cache = this.paneCaches.get(i);
        if (!cache) this.paneCaches.set(i, (cache = new RunAudioWindowCache(() => this.ctx, this.#trace)));
        cache.configure(identity);
        this.#paneKeys.set(i, key);
        this.#paneReady.set(i, false);
        this.#clearRunWindows();
        changed = true;
      }
      for (const i of [...this.paneCaches.keys()]) {
        if (i >= runs.perPane.length) {
          this.paneCaches.get(i)?.close();
          this.paneCaches.delete(i);
          this.#paneKeys.delete(i);
          this.#paneReady.delete(i);
        }
      }
    } else {
      for (const cache of this.paneCaches.values()) cache.close();
      this.paneCaches.clear();
      this.#paneKeys.clear();
      this.#paneReady.clear();
    }
    if (runs.perPane.length === 0 && runs.single.originalPaths.length > 0) {
      const { identity, key } = runWindowIdentity(runs.single, zero, fps);
      if (this.#singleKey !== key) {
        this.singleCache.configure(identity);
        this.#singleKey = key;
        this.#singleReady = false;
        changed = true;
      }
    } else if (this.#singleKey !== null || this.singleCache.configured) {
      this.singleCache.close();
      this.#singleKey = null;
      this.#singleReady = false;
      this.#clearRunWindows();
    }
    this.#publishReadiness();
    if (changed) this.startRunAudio();
    this.#prepRepeats = 0;
    void this.#prepare();
  }

  #unprepared(): { paneIdx: number; cache: RunAudioWindowCache; setReady: (ready: boolean) => void }[] {
    if (this.paneCaches.size > 0) {
      return [...this.paneCaches.entries()]
        .filter(([i, cache]) => cache.configured && !this.#paneReady.get(i))
        .map(([i, cache]) => ({ paneIdx: i, cache, setReady: (ready: boolean) => this.#paneReady.set(i, ready) }));
    }
    if (this.singleCache.configured && !this.#singleReady) {
      return [{ paneIdx: 0, cache: this.singleCache, setReady: (ready: boolean) => (this.#singleReady = ready) }];
    }
    return [];
  }

  async #prepare(): Promise<void> {
    if (this.#preparing || this.#destroyed) return;
    const targets = this.#unprepared();
    if (targets.length === 0) {
      this.#prepRepeats = 0;
      return;
    }
    this.#preparing = true;
    const started = performance.now();
    const panes = targets.map((t) => t.paneIdx);
    this.#trace('prep_audio_start', { panes });
    try {
      await Promise.all(
        targets.map(async ({ paneIdx, cache, setReady }) => {
          const t0 = performance.now();
          const identity = cache.id;
          const buffer = await cache.getWindow(cache.windowIndexAt(this.#host.showTimeMs()));
          if (this.#destroyed || cache.id !== identity) return;
          setReady(buffer !== null);
          this.#trace('prep_audio_pane_done', { paneIdx, ms: Math.round(performance.now() - t0) });
          const heard = this.paneCaches.size > 0 ? this.#host.activePane() : 0;
          if (buffer !== null && paneIdx === heard && this.#host.playing()) this.startRunAudio();
        }),
      );
      this.#trace('prep_audio_end', { panes, ms: Math.round(performance.now() - started) });
    } finally {
      this.#preparing = false;
    }
    this.#publishReadiness();
    if (this.#destroyed) return;
    if (this.paneCaches.size > 0 && this.#unprepared().length > 0 && this.#prepRepeats < PREP_REPEATS) {
      this.#prepRepeats++;
      void this.#prepare();
    } else {
      this.#prepRepeats = 0;
    }
  }

  #publishReadiness(): void {
    let total: number;
    let prepared: number;
    if (this.#host.runs().perPane.length > 0) {
      total = this.paneCaches.size;
      prepared = [...this.paneCaches.keys()].filter((i) => this.#paneReady.get(i)).length;
    } else {
      total = this.singleCache.configured ? 1 : 0;
      prepared = total > 0 && this.#singleReady ? 1 : 0;
    }
    this.#host.setAudioReadiness({ audioPaneTotal: total, audioPreparedCount: prepared, audioReady: total === 0 || prepared === total });
  }

  // --- run windows: scheduling ----------------------------------------------------------------

  #clearRunWindows(): void {
    this.schedGen++;
    if (this.scheduled.size > 0) {
      for (const node of this.scheduled) stopNode(node);
      this.scheduled.clear();
      this.#trace('audio_run_clear', {});
    }
    this.#scheduledIdx.clear();
    this.coveredTo = -1;
    this.#runStarted = false;
  }

  #ctxTimeOfShow(showMs: number): number | null {
    const anchor = this.#host.clock.anchorPoint;
    return anchor ? anchor.ctxTime + (showMs - anchor.showMs) / 1000 : null;
  }

  #canSchedule(): boolean {
    const host = this.#host;
    return (
      !this.usesFragmentAudio() &&
      !this.scrubbing &&
      !this.#activeHasRemote() &&
      host.playing() &&
      host.speed() === 1 &&
      this.#runsGiven() &&
      this.ctx !== null &&
      host.activePane() >= 0 &&
      (this.currentCache()?.configured ?? false) &&
      host.clock.anchored
    );
  }

  /** Clears what is scheduled and, when run windows carry the sound, schedules from the show time. */
  startRunAudio(): void {
    this.#clearRunWindows();
    if (!this.#canSchedule()) return;
    const cache = this.currentCache()!;
    const gen = this.schedGen;
    const show = Math.max(0, this.#host.showTimeMs());
    const i = cache.windowIndexAt(show);
    this.#trace('audio_run_scheduled', {
      ...(this.#perPaneRuns() ? { paneIdx: this.#host.activePane() } : {}),
      windowIdx: i,
      offsetSec: (show - i * WINDOW_MS) / 1000,
      showMs: show,
    });
    this.coveredTo = i + 1;
    this.#runStarted = true;
    void (async () => {
      for (const k of [i, i + 1]) {
        const buffer = await cache.getWindow(k);
        if (gen !== this.schedGen) return;
        if (buffer) this.#scheduleWindow(k, buffer, gen);
      }
      cache.prefetch(i + 2);
    })();
  }

  #scheduleWindow(k: number, buffer: AudioBuffer, gen: number): void {
    const ctx = this.ctx;
    const anchor = this.#host.clock.anchorPoint;
    if (gen !== this.schedGen || !ctx || !this.master || !anchor) return;
    const startCtx = this.#ctxTimeOfShow(k * WINDOW_MS)!;
    const endCtx = this.#ctxTimeOfShow((k + 1) * WINDOW_MS)!;
    const now = ctx.currentTime;
    if (endCtx - now <= WINDOW_END_SLACK_SEC) return;
    let when = startCtx;
    let offset = 0;
    if (startCtx < now) {
      when = now;
      offset = (anchor.showMs + (now - anchor.ctxTime) * 1000 - k * WINDOW_MS) / 1000;
    }
    if (offset >= buffer.duration || this.#scheduledIdx.has(k)) return;
    this.#scheduledIdx.add(k);
    const node = ctx.createBufferSource();
    node.buffer = buffer;
    node.connect(this.master);
    node.onended = () => this.scheduled.delete(node);
    node.start(when, offset);
    node.stop(endCtx);
    this.scheduled.add(node);
    this.#trace('audio_window_scheduled', { paneIdx: this.#host.activePane(), windowIdx: k, ctxStart: when, offsetSec: offset });
  }

  #extendRunAudio(showMs: number): void {
    if (!this.#runStarted || !this.#canSchedule()) return;
    const cache = this.currentCache()!;
    const current = cache.windowIndexAt(showMs);
    while (this.coveredTo < current + 1) {
      const k = ++this.coveredTo;
      const gen = this.schedGen;
      void cache.getWindow(k).then((buffer) => {
        if (buffer && gen === this.schedGen) this.#scheduleWindow(k, buffer, gen);
      });
      cache.prefetch(k + 1);
    }
  }

  // --- the player's operations ----------------------------------------------------------------

  /** Play was pressed: the context exists (or is asked to run) and the sound starts. */
  play(): void {
    if (this.#destroyed) return;
    this.ensureContext();
    const frag = this.#ensureFragmentAudio();
    if (frag) frag.play(this.#host.currentTimeMs());
    else if (this.#elementsFollow()) this.#followElements(this.#host.currentTimeMs());
  }

  pause(): void {
    this.#clearRunWindows();
    if (this.#elementBurst !== null) clearTimeout(this.#elementBurst);
    this.#elementBurst = null;
    for (const pane of this.panes) pane?.el.pause();
    this.frag?.pause();
  }

  /** Every tick while playing, with the show time. */
  tick(showMs: number): void {
    if (this.#destroyed) return;
    if (this.#elementsFollow()) this.#followElements(showMs);
    this.#extendRunAudio(showMs);
  }

  /**
   * A pane finished configuring: a local pane's audio-only source can be cut from its file now,
   * and pane 0 while playing brings fragment audio in.
   */
  paneConfigured(paneIdx: number): void {
    if (this.#destroyed) return;
    const pane = this.panes[paneIdx];
    if (pane?.audioOnly && !pane.remote && !pane.mounting) void this.#mountRemote(paneIdx, pane);
    if (paneIdx === 0 && this.#host.playing() && this.ctx) {
      const before = this.frag;
      const frag = this.#ensureFragmentAudio();
      if (frag && frag !== before) frag.play(this.#host.currentTimeMs());
    }
  }

  /** The speed or the playing state changed: the run audio starts again. */
  speedChanged(): void {
    this.startRunAudio();
  }

  seek(ms: number): void {
    if (this.#destroyed) return;
    const host = this.#host;
    this.scrubbing = true;
    this.#clearRunWindows();
    if (this.#scrubTimer !== null) clearTimeout(this.#scrubTimer);
    this.#scrubTimer = setTimeout(() => this.#scrubEnded(), SCRUB_END_MS);
    if (host.scrubAudioEnabled() && this.ctx && this.master) {
      const now = this.ctx.currentTime;
      const cache = this.currentCache();
      if (cache?.configured && (this.#burstCtxTime === null || now - this.#burstCtxTime >= RUN_SCRUB_SPACING_SEC)) {
        const k = cache.windowIndexAt(ms);
        const buffer = cache.peek(k);
        if (buffer) {
          const offset = (ms - k * WINDOW_MS) / 1000;
          this.#stopBurst();
          const node = this.ctx.createBufferSource();
          node.buffer = buffer;
          node.connect(this.master);
          node.start(now, Math.max(0, offset), RUN_SCRUB_BURST_SEC);
          this.#burstNode = node;
          this.#burstCtxTime = now;
          this.#trace('scrub_audio_burst_run', { offsetSec: offset, windowIdx: k, paneIdx: host.activePane() });
        } else {
          cache.prefetch(k);
        }
      }
    }
    if (!host.playing()) {
      const active = host.activePane();
      for (const [i, pane] of this.panes.entries()) if (pane && i !== active) pane.el.pause();
      const ctx = this.ensureContext();
      if (this.usesFragmentAudio()) {
        this.#ensureFragmentAudio()?.scrub(ms);
        return;
      }
      const pane = this.panes[active];
      const paneMs = ms - host.paneOffsetMs(active);
      if (!pane || paneMs < 0 || paneMs >= host.paneDurationMs(active)) return;
      pane.el.currentTime = paneMs / 1000;
      pane.el.play().catch(() => {});
      if (this.#elementBurst !== null) clearTimeout(this.#elementBurst);
      this.#elementBurst = setTimeout(() => {
        this.#elementBurst = null;
        if (!host.playing()) pane.el.pause();
      }, ELEMENT_SCRUB_BURST_MS);
      this.#trace('scrub_audio_burst', { paneIdx: active, sourcePtsMs: paneMs, showTimeMs: ms, ctxState: ctx.state });
      return;
    }
    if (this.#elementsFollow()) this.#followElements(ms);
    this.frag?.scrub(ms);
  }

  #stopBurst(): void {
    const node = this.#burstNode;
    this.#burstNode = null;
    if (node) stopNode(node);
  }

  #scrubEnded(): void {
    this.#scrubTimer = null;
    this.scrubbing = false;
    this.#stopBurst();
    if (!this.#host.playing()) return;
    this.startRunAudio();
    void this.frag?.seek(this.#host.currentTimeMs());
  }

  /** The clock moved to another source: the sound starts again where the show is. */
  #clockReanchored(showMs: number): void {
    if (!this.#host.playing() || this.#destroyed) return;
    void this.frag?.seek(showMs);
    this.startRunAudio();
  }

  destroy(): void {
    if (this.#destroyed) return;
    this.#destroyed = true;
    this.#stopClock();
    if (this.#scrubTimer !== null) clearTimeout(this.#scrubTimer);
    if (this.#elementBurst !== null) clearTimeout(this.#elementBurst);
    this.frag?.destroy();
    this.frag = null;
    this.#clearRunWindows();
    this.#stopBurst();
    this.singleCache.close();
    for (const cache of this.paneCaches.values()) cache.close();
    for (let i = 0; i < this.panes.length; i++) this.#removePane(i);
    this.master?.disconnect();
    if (this.ctx) {
      this.#host.clock.attach(null);
      this.ctx.close().catch(() => {});
    }
  }
}
