// Channel listening in the edit workspace: per angle a choice of stereo pair, summed channels
// or one channel, heard through the channel listening engine while the Source monitor shows
// the picture of any angle. The audio angle follows the picture angle until the user picks
// another one (pinned); the engine's clip follows the audio angle's own clips by timecode, so
// listening carries on across its clip boundaries whatever the picture angle shows.

import { get, writable, type Readable } from 'svelte/store';
import type { Clip, Track } from '../timeline/types';
import { angleClipAt } from './model';

/** The pair of channels 1 and 2, left and right: an angle's choice when it has none. */
export const CHOICE_STEREO = -2;
/** Every channel summed: the picture's own sound. */
export const CHOICE_SUMMED = -1;

export const PIN_TITLE = "Stop listening to this — follow the picture's audio again";

/** What the workspace needs of `ChannelListeningEngine`. */
export interface ListeningEngine {
  readonly ctx: { readonly state: string } & Pick<EventTarget, 'addEventListener' | 'removeEventListener'>;
  setPan(pan: number): void;
  configureClip(path: string | null): void;
  setSelection(left: number, right: number | null): void;
  start(getClipMs: () => number, speed: number): void;
  pause(): void;
  resume(): void;
  close(): void;
}

/** What the Source monitor shows, as the workspace knows it. */
export interface ListeningSource {
  /** The angles of the loaded rushes, in track order. */
  tracks: readonly Track<Clip>[];
  /** The file of an angle clip, by clip id. */
  pathOf: (clipId: string) => string | undefined;
  /** The largest number of audio streams among an angle's clips. */
  channelCounts: ReadonlyMap<string, number>;
  /** An angle clip in use and no platform source. */
  showsAngleClip: boolean;
  pictureAngle: string | null;
  /** The Source position plus the angle clip's start timecode. */
  absTcMs: number;
  playing: boolean;
}

export interface ListeningDeps {
  engine: ListeningEngine | null;
  /** The label of an angle's channel (zero-based), or the empty text. */
  labelOf: (angle: string, channel: number) => string;
  onStatus: (text: string) => void;
}

export interface AudioMenuAt {
  angle: string;
  channels: number;
  left: number;
  top: number;
}

export interface ListeningState {
  audioAngle: string | null;
  pinned: boolean;
  choices: Readonly<Record<string, number>>;
  pans: Readonly<Record<string, number>>;
  /** The engine plays instead of the picture. */
  active: boolean;
  /** The Source picture's own sound: muted only while the engine can actually be heard. */
  pictureVolume: number;
  /** The pin button is shown. */
  showPin: boolean;
  menu: AudioMenuAt | null;
}

export const choiceOf = (choices: Readonly<Record<string, number>>, angle: string): number => {
  const choice = choices[angle];
  return typeof choice === 'number' && Number.isInteger(choice) && choice >= CHOICE_STEREO ? choice : CHOICE_STEREO;
};

/** The engine's selection for a choice: left stream (−1 off) and right stream. */
export function selectionOf(choice: number): [number, number | null] {
  if (choice === CHOICE_STEREO) return [0, 1];
  if (choice === CHOICE_SUMMED) return [-1, null];
  return [choice, null];
}

export function listeningStatus(angle: string, choice: number, label: string): string {
  if (choice === CHOICE_SUMMED) return `${angle}: all channels (summed)`;
  if (choice === CHOICE_STEREO) return `${angle}: stereo (1+2)`;
  return `${angle}: ${label || `channel ${choice + 1}`}`;
}

export function pinText(angle: string, choice: number, label: string): string {
  if (choice === CHOICE_SUMMED) return `${angle} · summed`;
  if (choice === CHOICE_STEREO) return `${angle} · stereo 1+2`;
  return `${angle} · ${label || `ch ${choice + 1}`}`;
}

const MENU_WIDTH = 280;
const MENU_MARGIN = 8;
const MENU_BOTTOM_GAP = 12;

/** Where the audio menu opens for a pointer; in a window too small for it, the top-left margin wins. */
export function audioMenuPosition(
  pointer: { x: number; y: number },
  channels: number,
  win: { width: number; height: number },
): { left: number; top: number } {
  const height = Math.min(win.height * 0.8, 170 + 36 * channels + 210);
  const clamp = (v: number, hi: number) => Math.max(MENU_MARGIN, Math.min(hi, v));
  return {
    left: clamp(pointer.x, win.width - MENU_WIDTH),
    top: clamp(pointer.y, win.height - height - MENU_BOTTOM_GAP),
  };
}

export interface ListenMatch {
  angle: string;
  channel: number;
  label: string;
}

/** Labelled channels whose label holds the text, ignoring case; none for a blank text. */
export function listenMatches(
  text: string,
  angles: readonly { roll: string; channels: number }[],
  labelOf: (angle: string, channel: number) => string,
): ListenMatch[] {
  const needle = text.trim().toLowerCase();
  if (needle === '') return [];
  const found: ListenMatch[] = [];
  for (const { roll, channels } of angles) {
    for (let channel = 0; channel < channels; channel++) {
      const label = labelOf(roll, channel);
      if (label !== '' && label.toLowerCase().includes(needle)) found.push({ angle: roll, channel, label });
    }
  }
  return found;
}

const NO_SOURCE: ListeningSource = {
  tracks: [],
  pathOf: () => undefined,
  channelCounts: new Map(),
  showsAngleClip: false,
  pictureAngle: null,
  absTcMs: 0,
  playing: false,
};

/**
 * The listening state of one edit workspace over its engine. The workspace reports what the
 * Source monitor shows through `update` and the user's choices through the other methods; the
 * engine is driven from here and closed with it.
 */
export class ChannelListening {
  readonly #deps: ListeningDeps;
  readonly #state = writable<ListeningState>({
    audioAngle: null,
    pinned: false,
    choices: {},
    pans: {},
    active: false,
    pictureVolume: 1,
    showPin: false,
    menu: null,
  });
  readonly state: Readable<ListeningState> = { subscribe: this.#state.subscribe };
  #source: ListeningSource = NO_SOURCE;
  #audioAngle: string | null = null;
  #pinned = false;
  #choices: Record<string, number> = {};
  #pans: Record<string, number> = {};
  #menu: AudioMenuAt | null = null;
  /** The engine's clip: its id and start timecode. */
  #clipId: string | null = null;
  #timeBase = 0;
  #running = false;
  readonly #onContextState = () => this.#publish();

  constructor(deps: ListeningDeps) {
    this.#deps = deps;
    deps.engine?.ctx.addEventListener('statechange', this.#onContextState);
  }

  get choices(): Readonly<Record<string, number>> {
    return this.#choices;
  }

  /** The choices kept with an edit session. */
  setChoices(choices: Readonly<Record<string, number>>): void {
    this.#choices = { ...choices };
    this.apply();
  }

  /** What the Source monitor shows; only the fields given change. */
  update(change: Partial<ListeningSource>): void {
    const before = this.#source;
    this.#source = { ...before, ...change };
    const pictureMoved = this.#source.pictureAngle !== before.pictureAngle;
    if (!this.#pinned && (pictureMoved || this.#audioAngle !== this.#source.pictureAngle)) {
      this.#audioAngle = this.#source.pictureAngle;
      this.apply();
      return;
    }
    if (this.#source.showsAngleClip !== before.showsAngleClip || this.#source.tracks !== before.tracks) {
      this.apply();
      return;
    }
    if (this.#source.absTcMs !== before.absTcMs && this.#isActive()) this.#followClip();
    this.#drive();
  }

  /** The Source player is ready with a new picture. */
  ready(): void {
    this.apply();
  }

  /**
   * The user selected an angle as the picture: a pin on that same angle is let go. What is
   * heard does not change; the audio simply follows the picture from now on.
   */
  selectPicture(angle: string): void {
    if (this.#pinned && this.#audioAngle === angle) {
      this.#pinned = false;
      this.#publish();
    }
  }

  /** Listens to an angle: pinned while it differs from the picture angle. */
  listenTo(angle: string): void {
    this.#audioAngle = angle;
    this.#pinned = angle !== this.#source.pictureAngle;
    this.apply();
  }

  /** Stores an angle's choice and listens to that angle. */
  choose(angle: string, choice: number): void {
    this.#choices = { ...this.#choices, [angle]: choice };
    this.#menu = null;
    this.listenTo(angle);
  }

  /** The pin button: the audio follows the picture again. */
  release(): void {
    this.#pinned = false;
    this.#audioAngle = this.#source.pictureAngle;
    this.apply();
  }

  setPan(angle: string, pan: number): void {
    const value = Math.min(1, Math.max(-1, Number.isFinite(pan) ? pan : 0));
    this.#pans = { ...this.#pans, [angle]: value };
    if (angle === this.#audioAngle) this.#deps.engine?.setPan(value);
    this.#publish();
  }

  openMenu(angle: string, pointer: { x: number; y: number }, win: { width: number; height: number }): void {
    const channels = this.#source.channelCounts.get(angle) ?? 0;
    this.#menu = { angle, channels, ...audioMenuPosition(pointer, channels, win) };
    this.#publish();
  }

  closeMenu(): void {
    this.#menu = null;
    this.#publish();
  }

  /** For the play controls, inside the user's gesture: the web view lets audio start only then. */
  resume(): void {
    this.#deps.engine?.resume();
  }

  close(): void {
    const engine = this.#deps.engine;
    if (!engine) return;
    engine.ctx.removeEventListener('statechange', this.#onContextState);
    engine.close();
  }

  /** Hands the current choice of the audio angle to the engine. */
  apply(): void {
    this.#apply();
    this.#drive();
  }

  #apply(): void {
    const engine = this.#deps.engine;
    if (!engine) return;
    const angle = this.#audioAngle;
    if (angle === null) {
      engine.setSelection(-1, null);
      return;
    }
    engine.setPan(this.#pans[angle] ?? 0);
    const choice = choiceOf(this.#choices, angle);
    if (choice === CHOICE_SUMMED) {
      engine.setSelection(-1, null);
      this.#deps.onStatus(listeningStatus(angle, choice, ''));
      return;
    }
    const t = this.#source.showsAngleClip ? this.#source.absTcMs : 0;
    const clip = this.#clipOf(angle, t);
    if (!clip || !clip.tc) {
      engine.setSelection(-1, null);
      return;
    }
    if (!this.#useClip(clip)) return;
    const [left, right] = selectionOf(choice);
    engine.setSelection(left, right);
    this.#deps.onStatus(listeningStatus(angle, choice, choice >= 0 ? this.#deps.labelOf(angle, choice) : ''));
  }

  /** While listening, the engine's clip is the audio angle's clip under the playhead. */
  #followClip(): void {
    const clip = this.#clipOf(this.#audioAngle!, this.#source.absTcMs);
    if (clip?.tc && clip.assetId !== this.#clipId) this.#useClip(clip);
  }

  #useClip(clip: Clip): boolean {
    const path = this.#source.pathOf(clip.assetId);
    if (path === undefined) return false;
    this.#deps.engine!.configureClip(path);
    this.#clipId = clip.assetId;
    this.#timeBase = clip.tc!.startTcMs;
    return true;
  }

  #clipOf(angle: string, t: number): Clip | null {
    const track = this.#source.tracks.find((tr) => tr.cameraRoll === angle);
    return track ? angleClipAt(track.playableClips, t) : null;
  }

  #isActive(): boolean {
    const angle = this.#audioAngle;
    return this.#source.showsAngleClip && angle !== null && choiceOf(this.#choices, angle) !== CHOICE_SUMMED;
  }

  /** Runs the engine on the Source's clock while listening plays, else holds it. */
  #drive(): void {
    const engine = this.#deps.engine;
    const run = engine !== null && this.#isActive() && this.#source.playing;
    if (run && !this.#running) {
      this.#followClip();
      engine.start(() => Math.max(0, this.#source.absTcMs - this.#timeBase), 1);
    } else if (!run && this.#running) {
      engine?.pause();
    }
    this.#running = run;
    this.#publish();
  }

  /** Publishes only a changed state: the Source's position arrives with every frame. */
  #publish(): void {
    const active = this.#isActive();
    const heard = active && this.#deps.engine?.ctx.state === 'running';
    const next: ListeningState = {
      audioAngle: this.#audioAngle,
      pinned: this.#pinned,
      choices: this.#choices,
      pans: this.#pans,
      active,
      pictureVolume: heard ? 0 : 1,
      showPin: this.#pinned && this.#source.showsAngleClip,
      menu: this.#menu,
    };
    const now = get(this.#state);
    if ((Object.keys(next) as (keyof ListeningState)[]).some((key) => next[key] !== now[key])) this.#state.set(next);
  }
}
