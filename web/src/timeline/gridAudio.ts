// The multicam grid's sound: one Web Audio context per grid, the chosen element's media
// source split into its (up to 8) channels, and one gain per listened channel into the
// stereo output. Each gain carries the effective volume divided by the number of listened
// channels, so that channels playing together never sum past full scale.

export type AudioMode = 'ok' | 'muted' | 'off';

export interface GridAudioOptions {
  createContext?: () => AudioContext;
  onMode?: (mode: AudioMode) => void;
}

const SPLIT = 8;

function defaultContext(): AudioContext {
  if (typeof AudioContext === 'undefined') throw new Error('AudioContext unavailable');
  return new AudioContext();
}

export class GridAudio {
  #ctx: AudioContext | null = null;
  #sources = new Map<HTMLMediaElement, MediaElementAudioSourceNode>();
  #resumeOnPlay = new WeakSet<HTMLMediaElement>();
  #routed: HTMLMediaElement | null = null;
  #source: MediaElementAudioSourceNode | null = null;
  #splitter: ChannelSplitterNode | null = null;
  #gains: GainNode[] = [];
  #volume = 1;
  #channels: readonly number[] = [0, 1];
  readonly #createContext: () => AudioContext;
  readonly #onMode: (mode: AudioMode) => void;

  constructor(options: GridAudioOptions = {}) {
    this.#createContext = options.createContext ?? defaultContext;
    this.#onMode = options.onMode ?? (() => {});
  }

  get routedElement(): HTMLMediaElement | null {
    return this.#routed;
  }

  /** The gain nodes now connected, one per listened channel. */
  get gains(): readonly GainNode[] {
    return this.#gains;
  }

  get state(): AudioContextState | 'none' {
    return this.#ctx?.state ?? 'none';
  }

  /** Sends `el`'s sound, channels `channels`, to the output. */
  route(el: HTMLMediaElement, channels: readonly number[]): void {
    this.#channels = channels;
    if (el === this.#routed) {
      this.rebuild(channels);
      return;
    }
    try {
      this.#ctx ??= this.#createContext();
      const ctx = this.#ctx;
      this.#source?.disconnect();
      let source = this.#sources.get(el);
      if (!source) {
        // An element gives one media source for its whole life; it cannot be made twice.
        source = ctx.createMediaElementSource(el);
        this.#sources.set(el, source);
      }
      this.#source = source;
      this.#routed = el;
      el.muted = false;
      if (!this.#resumeOnPlay.has(el)) {
        this.#resumeOnPlay.add(el);
        el.addEventListener('play', () => this.resume());
      }
      this.rebuild(channels);
      this.#onMode('ok');
      console.log(`[mcg] audio routed: source channels [${channels.join(', ')}] → stereo. ctx.state=${ctx.state}`);
    } catch (err) {
      console.warn('[mcg] Web Audio setup failed — muting native audio:', err);
      this.#routed = null;
      this.#source = null;
      el.muted = true;
      this.#onMode('muted');
    }
  }

  /** Splits the routed source again for `channels`: one gain per channel 0–7, others skipped. */
  rebuild(channels: readonly number[]): void {
    this.#channels = channels;
    const ctx = this.#ctx;
    const source = this.#source;
    if (!ctx || !source) {
      console.log(`[mcg] rebuildAudioRouting skipped — no audioCtx/source yet. requested channels=[${channels.join(', ')}]`);
      return;
    }
    this.#disconnectGraph();
    const splitter = ctx.createChannelSplitter(SPLIT);
    source.connect(splitter);
    this.#splitter = splitter;
    for (const channel of channels) {
      if (!Number.isInteger(channel) || channel < 0 || channel >= SPLIT) continue;
      const gain = ctx.createGain();
      splitter.connect(gain, channel);
      gain.connect(ctx.destination);
      this.#gains.push(gain);
    }
    this.#applyGains();
    console.log(
      `[mcg] audio routing rebuilt: channels=[${channels.join(', ')}] gain=${this.#gainValue().toFixed(2)} ctx.state=${ctx.state}`,
    );
  }

  /** The effective volume (0 in privacy mode). */
  setVolume(volume: number): void {
    this.#volume = volume;
    this.#applyGains();
  }

  #gainValue(): number {
    return this.#gains.length === 0 ? 0 : this.#volume / this.#gains.length;
  }

  #applyGains(): void {
    const value = this.#gainValue();
    for (const gain of this.#gains) gain.gain.value = value;
  }

  resume(): void {
    if (this.#ctx?.state === 'suspended') this.#ctx.resume().catch(() => {});
  }

  /** Nothing is routed any more; the graph stays until the next routing or `close`. */
  forget(): void {
    this.#source?.disconnect();
    this.#disconnectGraph();
    this.#routed = null;
    this.#source = null;
    this.#onMode('off');
  }

  #disconnectGraph(): void {
    this.#source?.disconnect();
    this.#splitter?.disconnect();
    for (const gain of this.#gains) gain.disconnect();
    this.#splitter = null;
    this.#gains = [];
  }

  /** `el` is going away: its media source goes with it. */
  release(el: HTMLMediaElement): void {
    if (el === this.#routed) {
      this.#disconnectGraph();
      this.#routed = null;
      this.#source = null;
    }
    this.#sources.get(el)?.disconnect();
    this.#sources.delete(el);
  }

  /** Tears the graph down and closes the context. */
  close(): void {
    this.#disconnectGraph();
    for (const source of this.#sources.values()) source.disconnect();
    this.#sources.clear();
    this.#routed = null;
    this.#source = null;
    const ctx = this.#ctx;
    this.#ctx = null;
    if (ctx && ctx.state !== 'closed') ctx.close().catch(() => {});
  }

  /** The channels of the last routing, for a rebuild when they change. */
  get channels(): readonly number[] {
    return this.#channels;
  }
}
