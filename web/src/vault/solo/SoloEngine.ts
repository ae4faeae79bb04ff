// Plays one microphone track of a proxy, or two as a stereo pair, in step with the Source
// monitor: each track is a fragment audio player reading the proxy's own fragments, scheduled on
// this engine's audio context against the Source's time.

import { fragmentAudioConfig, FragmentAudioPlayer, probeSource, type FragmentAudioConfig, type SourceManifest } from '../../playback';
import type { TraceFn } from '../../playback/audio/shared';
import { traceEvent } from '../../services/trace';
import { traceUrl } from './soloLogic';

/** What the engine asks of a voice's player. */
export interface SoloVoicePlayer {
  prime(): Promise<void>;
  play(ms: number): Promise<void> | void;
  pause(): void;
  seek(ms: number): Promise<void> | void;
  destroy(): void;
}

export interface SoloVoice {
  player: SoloVoicePlayer;
  /** Only the sides of a stereo pair have one. */
  panner: StereoPannerNode | null;
}

export interface SoloEngineOptions {
  createContext?: () => AudioContext;
  createPlayer?: (ctx: AudioContext, destination: AudioNode, cfg: FragmentAudioConfig) => SoloVoicePlayer;
  probe?: (url: string) => Promise<SourceManifest>;
  /** Records named "solo_…"; the page's trace (category "playback") unless given. */
  trace?: TraceFn;
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, Number.isFinite(v) ? v : 0));

function ignoring(fn: () => void): void {
  try {
    fn();
  } catch {
    // a voice that is already gone has nothing left to undo
  }
}

export class SoloEngine {
  readonly ctx: AudioContext;
  readonly gain: GainNode;
  voices: SoloVoice[] = [];
  gen = 0;
  playing = false;
  curKey = '';
  readonly getShowMs: () => number;
  readonly #createPlayer: NonNullable<SoloEngineOptions['createPlayer']>;
  readonly #probe: (url: string) => Promise<SourceManifest>;
  readonly #trace: TraceFn;
  /** The selection being loaded and its promise, so that asking for it again waits for it. */
  #loading: { key: string; done: Promise<void> } | null = null;

  constructor(getShowMs: () => number, options: SoloEngineOptions = {}) {
    this.getShowMs = getShowMs;
    this.ctx = (options.createContext ?? (() => new AudioContext()))();
    this.#createPlayer = options.createPlayer ?? ((ctx, destination, cfg) => new FragmentAudioPlayer(ctx, destination, cfg));
    this.#probe = options.probe ?? ((url) => probeSource(url));
    this.#trace = options.trace ?? ((name, props) => traceEvent('playback', name, props));
    this.gain = this.ctx.createGain();
    // Isolated microphones are recorded well below the programme mix.
    this.gain.gain.value = 2;
    this.gain.connect(this.ctx.destination);
  }

  /** Never awaited: a context may stay suspended until the user's next click. */
  resume(): void {
    if (this.ctx.state === 'suspended') this.ctx.resume().catch(() => undefined);
  }

  setVolume(volume: number): void {
    this.gain.gain.value = clamp01(volume) * 2;
  }

  select(url: string | null, ch: number, chR: number | null, manifest?: SourceManifest | null): Promise<void> {
    const key = `${url ?? ''}#${ch}#${chR ?? -1}`;
    if (key === this.curKey && this.voices.length > 0) return Promise.resolve();
    if (this.#loading?.key === key) return this.#loading.done;
    const gen = ++this.gen;
    this.teardownVoices();
    this.curKey = '';
    this.#loading = null;
    if (!url || ch < 0) return Promise.resolve();
    const done = this.#load(gen, key, url, ch, chR, manifest ?? null).finally(() => {
      if (this.#loading?.done === done) this.#loading = null;
    });
    this.#loading = { key, done };
    return done;
  }

  async #load(gen: number, key: string, url: string, ch: number, chR: number | null, given: SourceManifest | null): Promise<void> {
    let manifest = given;
    if (!manifest) {
      try {
        manifest = await this.#probe(url);
      } catch {
        return;
      }
      if (gen !== this.gen) return;
    }
    const stereo = chR !== null && chR >= 0;
    const sides: { track: number; pan: number | null }[] = stereo
      ? [
          { track: ch, pan: -1 },
          { track: chR, pan: 1 },
        ]
      : [{ track: ch, pan: null }];
    const voiceTrace: TraceFn = (name, props) => this.#trace(`solo_${name}`, props);
    const voices: SoloVoice[] = [];
    for (const side of sides) {
      const audio = manifest.audioTracks[side.track];
      if (!audio) continue;
      let panner: StereoPannerNode | null = null;
      let destination: AudioNode = this.gain;
      if (side.pan !== null) {
        panner = this.ctx.createStereoPanner();
        panner.pan.value = side.pan;
        panner.connect(this.gain);
        destination = panner;
      }
      const cfg: FragmentAudioConfig = { ...fragmentAudioConfig(manifest, voiceTrace, this.getShowMs), audio };
      const player = this.#createPlayer(this.ctx, destination, cfg);
      player.prime().catch(() => undefined);
      if (this.playing) void Promise.resolve(player.play(this.getShowMs())).catch(() => undefined);
      voices.push({ player, panner });
    }
    this.voices = voices;
    this.curKey = key;
    this.#trace('solo_select', { url: traceUrl(url), chL: ch, chR: chR ?? -1, voices: voices.length, playing: this.playing });
  }

  clear(): void {
    this.gen++;
    this.#loading = null;
    this.curKey = '';
    this.teardownVoices();
  }

  play(): void {
    if (this.playing) return;
    this.playing = true;
    this.resume();
    const at = this.getShowMs();
    for (const v of this.voices) void Promise.resolve(v.player.play(at)).catch(() => undefined);
    this.#trace('solo_play', { at: Math.round(at), voices: this.voices.length });
  }

  pause(): void {
    if (!this.playing) return;
    this.playing = false;
    for (const v of this.voices) v.player.pause();
    this.#trace('solo_pause', {});
  }

  seek(): void {
    const at = this.getShowMs();
    for (const v of this.voices) void Promise.resolve(v.player.seek(at)).catch(() => undefined);
  }

  destroy(): void {
    this.clear();
    this.ctx.close().catch(() => undefined);
  }

  teardownVoices(): void {
    for (const v of this.voices) {
      ignoring(() => v.player.destroy());
      ignoring(() => v.panner?.disconnect());
    }
    this.voices = [];
  }
}
