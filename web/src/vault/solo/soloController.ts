// The solo of one mounted vault workspace: what the user chose, which clip of the solo angle
// goes with the Source's clip, that clip's playable address, and the engine told to follow the
// Source. The Source's own sound is silent while a solo plays.

import { writable, type Readable } from 'svelte/store';
import type { SourceManifest } from '../../playback';
import { sameSolo, soloClipFor, type SoloAngle, type SoloClip, type SoloSelection } from './soloLogic';

/** What the controller asks of the engine (`SoloEngine`). */
export interface SoloEngineLike {
  resume(): void;
  setVolume(volume: number): void;
  select(url: string | null, ch: number, chR: number | null, manifest?: SourceManifest | null): Promise<void>;
  clear(): void;
  play(): void;
  pause(): void;
  seek(): void;
  destroy(): void;
}

/** The Source monitor as the workspace knows it. */
export interface SoloSource {
  angles: readonly SoloAngle[];
  currentAngle: number;
  currentClip: number;
  /** The Source shows the loaded review instead of a clip of an angle. */
  review: boolean;
  playing: boolean;
  sourceDurationMs: number;
  masterVolume: number;
  startTcMs: (assetId: string) => number | undefined;
  measuredMs: (assetId: string) => number | undefined;
  manifestOf: (assetId: string) => SourceManifest | undefined;
}

export interface SoloState {
  solo: SoloSelection | null;
  /** The Source monitor's volume. */
  sourceVolume: number;
  /** The address the solo plays, once resolved. */
  url: string | null;
}

export interface SoloDeps {
  engine: SoloEngineLike;
  /** A vault asset's playable proxy address; may fail or answer the empty text. */
  refreshClipUrl: (assetId: string) => Promise<string>;
}

const NO_SOURCE: SoloSource = {
  angles: [],
  currentAngle: 0,
  currentClip: 0,
  review: false,
  playing: false,
  sourceDurationMs: 0,
  masterVolume: 1,
  startTcMs: () => undefined,
  measuredMs: () => undefined,
  manifestOf: () => undefined,
};

export class SoloController {
  readonly #deps: SoloDeps;
  #source: SoloSource = NO_SOURCE;
  #solo: SoloSelection | null = null;
  /** The asset whose address is resolved or being resolved, and that address once known. */
  #urlAsset: string | null = null;
  #url: string | null = null;
  #urlGen = 0;
  #destroyed = false;
  readonly #state = writable<SoloState>({ solo: null, sourceVolume: 1, url: null });
  readonly state: Readable<SoloState> = { subscribe: this.#state.subscribe };

  constructor(deps: SoloDeps) {
    this.#deps = deps;
  }

  get solo(): SoloSelection | null {
    return this.#solo;
  }

  /** What the Source shows; only the fields given change. */
  update(change: Partial<SoloSource>): void {
    this.#source = { ...this.#source, ...change };
    this.#apply();
  }

  /** The same selection again switches the solo off; none switches it off. */
  toggle(selection: SoloSelection | null): void {
    this.#deps.engine.resume();
    this.#solo = selection === null || sameSolo(selection, this.#solo) ? null : { ...selection };
    this.#apply();
  }

  /** The channel menu's choice: the selection, never toggled off. */
  choose(selection: SoloSelection | null): void {
    this.#deps.engine.resume();
    this.#solo = selection === null ? null : { ...selection };
    this.#apply();
  }

  /** The Source jumped (transport, scrub, ready, transcript). */
  seek(): void {
    if (!this.#destroyed) this.#deps.engine.seek();
  }

  destroy(): void {
    this.#destroyed = true;
    this.#urlGen++;
    this.#deps.engine.destroy();
  }

  #apply(): void {
    if (this.#destroyed) return;
    const choice = soloClipFor(this.#solo, {
      angles: this.#source.angles,
      currentAngle: this.#source.currentAngle,
      currentClip: this.#source.currentClip,
      startTcMs: this.#source.startTcMs,
      measuredMs: this.#source.measuredMs,
      sourceDurationMs: this.#source.sourceDurationMs,
    });
    if (choice && choice.value.assetId !== this.#urlAsset) this.#resolve(choice.value);
    this.#drive(choice?.value ?? null);
  }

  #resolve(clip: SoloClip): void {
    const gen = ++this.#urlGen;
    this.#urlAsset = clip.assetId;
    this.#url = null;
    const settle = (url: string) => {
      if (gen !== this.#urlGen || this.#destroyed) return;
      this.#url = url || clip.proxyUrl || null;
      this.#apply();
    };
    this.#deps.refreshClipUrl(clip.assetId).then(settle, () => settle(''));
  }

  #drive(clip: SoloClip | null): void {
    const { engine } = this.#deps;
    const solo = this.#solo;
    const { review, playing, masterVolume } = this.#source;
    engine.setVolume(masterVolume);
    if (solo && clip && clip.assetId === this.#urlAsset && this.#url && !review) {
      void engine.select(this.#url, solo.ch, solo.chR, this.#source.manifestOf(clip.assetId) ?? null);
      if (playing) engine.play();
      else engine.pause();
    } else {
      engine.clear();
    }
    this.#state.set({ solo, sourceVolume: solo && !review ? 0 : masterVolume, url: this.#url });
  }
}
