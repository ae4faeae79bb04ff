// The player's show clock while playing. It follows the audio context's clock, so that the
// picture stays locked to the sound scheduled on that context, but only while the context is
// running: the web view keeps a context suspended until the user really clicks (and `resume()`
// never settles before that), so a clock on a suspended context would freeze the picture.
// Until then it follows the wall clock, and when the context starts running it re-anchors at
// the current show time and tells its listeners, who restart the audio there.

import { CLOCK_SOURCE } from './traceNames';

/** What the clock needs of an audio context. */
export interface ClockContext {
  readonly currentTime: number;
  readonly state: string;
  addEventListener(type: 'statechange', listener: () => void): void;
  removeEventListener(type: 'statechange', listener: () => void): void;
}

export type ClockSource = 'context' | 'wall';

export interface ShowClockOptions {
  /** Wall time in ms; `performance.now` unless given. */
  now?: () => number;
  trace?: (name: string, props: Record<string, unknown>) => void;
}

interface Anchor {
  showMs: number;
  ctxTime: number;
  wallMs: number;
  source: ClockSource;
}

export class ShowClock {
  readonly #now: () => number;
  readonly #trace: (name: string, props: Record<string, unknown>) => void;
  #ctx: ClockContext | null = null;
  #anchor: Anchor | null = null;
  #speed = 1;
  #lastSource: ClockSource | null = null;
  readonly #listeners = new Set<(showMs: number) => void>();
  readonly #onStateChange = () => this.#stateChanged();

  constructor(options: ShowClockOptions = {}) {
    this.#now = options.now ?? (() => performance.now());
    this.#trace = options.trace ?? (() => {});
  }

  /** Follows this context from now on (null: the wall clock only). */
  attach(ctx: ClockContext | null): void {
    if (ctx === this.#ctx) return;
    const show = this.#anchor ? this.showMs(0) : null;
    this.#ctx?.removeEventListener('statechange', this.#onStateChange);
    this.#ctx = ctx;
    ctx?.addEventListener('statechange', this.#onStateChange);
    if (show !== null) this.#anchorAt(show);
  }

  /** Starts counting from `showMs` now. */
  anchor(showMs: number): void {
    this.#anchorAt(showMs);
  }

  /** Stops counting (paused, or waiting for the panes). */
  unanchor(): void {
    this.#anchor = null;
  }

  get anchored(): boolean {
    return this.#anchor !== null;
  }

  get speed(): number {
    return this.#speed;
  }

  /** A new rate; an anchored clock goes on from the show time it has reached. */
  setSpeed(speed: number): void {
    const rate = Number.isFinite(speed) && speed > 0 ? speed : 1;
    if (rate === this.#speed) return;
    const show = this.#anchor ? this.showMs(0) : null;
    this.#speed = rate;
    if (show !== null) this.#anchorAt(show);
  }

  /** The source the clock follows now. */
  get source(): ClockSource {
    return this.#ctx !== null && this.#ctx.state === 'running' ? 'context' : 'wall';
  }

  /** The show time in ms, or `unanchoredMs` while the clock is not anchored. */
  showMs(unanchoredMs: number): number {
    const a = this.#anchor;
    if (a === null) return unanchoredMs;
    if (a.source === 'context' && this.#ctx !== null) {
      return a.showMs + (this.#ctx.currentTime - a.ctxTime) * 1000 * this.#speed;
    }
    return a.showMs + (this.#now() - a.wallMs) * this.#speed;
  }

  /** The show time and the context time of the anchor, or null while not anchored. */
  get anchorPoint(): { showMs: number; ctxTime: number } | null {
    return this.#anchor ? { showMs: this.#anchor.showMs, ctxTime: this.#anchor.ctxTime } : null;
  }

  /** Called with the show time whenever the clock re-anchors on a change of its source. */
  onReanchor(listener: (showMs: number) => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  detach(): void {
    this.attach(null);
    this.#listeners.clear();
  }

  #anchorAt(showMs: number): void {
    const source = this.source;
    this.#anchor = { showMs, ctxTime: this.#ctx?.currentTime ?? 0, wallMs: this.#now(), source };
    if (source !== this.#lastSource) {
      this.#lastSource = source;
      this.#trace(CLOCK_SOURCE, { source });
    }
  }

  #stateChanged(): void {
    const a = this.#anchor;
    if (a === null || a.source === this.source) return;
    // Read the show time on the old source, then continue from it on the new one.
    const show = this.showMs(0);
    this.#anchorAt(show);
    for (const listener of [...this.#listeners]) {
      try {
        listener(show);
      } catch (err) {
        console.error('[clock] re-anchor listener failed:', err);
      }
    }
  }
}
