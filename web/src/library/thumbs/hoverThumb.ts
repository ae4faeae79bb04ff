// What a hover thumbnail does, without its markup: one thumbnailer for the clip it names, the
// box's still at the clip's start, and the pop-up that follows the pointer across the clip's
// range. The pointer outruns the decoder, so only the newest position's frame is ever shown.

import { ThumbRequests } from '../../timeline/trackRow';
import { FrameThumbnailer, THUMBNAIL_WIDTH } from './frameThumbnailer';
import { popupPosition } from './geometry';

/** What the hover thumbnail needs of a `FrameThumbnailer`. */
export interface FrameGrabber {
  readonly durationMs: number;
  grab(ms: number): Promise<string | null>;
  destroy(): void;
}

export interface HoverClip {
  /** The clip's URL, or null when it has none (yet). */
  resolveUrl: () => Promise<string | null>;
  startMs: number;
  endMs: number;
  keyId: string;
}

export interface HoverPopup {
  left: number;
  top: number;
  image: string | null;
  /** Where the pointer is across the box, 0..1. */
  fraction: number;
}

export interface HoverView {
  box: string | null;
  popup: HoverPopup | null;
}

export class HoverThumbControl {
  readonly #changed: (view: HoverView) => void;
  readonly #create: (url: string) => FrameGrabber;
  #clip: HoverClip = { resolveUrl: async () => null, startMs: 0, endMs: 0, keyId: '' };
  #view: HoverView = { box: null, popup: null };

  #heldKey: string | null = null;
  #held: Promise<FrameGrabber | null> | null = null;
  /** Raised whenever the held thumbnailer is let go, so that a late `resolveUrl` answer is dropped. */
  #heldGeneration = 0;
  /** The thumbnailer the open pop-up scrubs with. */
  #scrubbing: FrameGrabber | null = null;
  #boxKey = '';
  #destroyed = false;
  readonly #requests = new ThumbRequests((image) => {
    if (this.#view.popup) this.#show({ popup: { ...this.#view.popup, image } });
  });

  constructor(changed: (view: HoverView) => void, create: (url: string) => FrameGrabber = (url) => new FrameThumbnailer(url, THUMBNAIL_WIDTH)) {
    this.#changed = changed;
    this.#create = create;
  }

  get view(): HoverView {
    return this.#view;
  }

  /** Takes the clip's current properties; a new key clears the box and grabs its first frame. */
  setClip(clip: HoverClip): void {
    this.#clip = clip;
    if (this.#destroyed || clip.keyId === '' || clip.keyId === this.#boxKey) return;
    const key = clip.keyId;
    this.#boxKey = key;
    this.#show({ box: null });
    void this.#thumbnailer().then(async (thumbnailer) => {
      const image = (await thumbnailer?.grab(clip.startMs)) ?? null;
      if (this.#boxKey === key && !this.#destroyed) this.#show({ box: image });
    });
  }

  /** The pointer came over the box at `box`, in a window of the given size. */
  async enter(box: { right: number; top: number }, windowWidth: number, windowHeight: number): Promise<void> {
    if (this.#destroyed) return;
    const popup: HoverPopup = { ...popupPosition(box, windowWidth, windowHeight), image: null, fraction: 0 };
    this.#show({ popup });
    this.#requests.enter();
    const thumbnailer = await this.#thumbnailer();
    if (!thumbnailer || this.#view.popup !== popup) return;
    this.#scrubbing = thumbnailer;
    const startMs = this.#clip.startMs;
    this.#requests.request(() => thumbnailer.grab(startMs));
  }

  /** The pointer is at `fraction` (0..1) across the box. */
  move(fraction: number): void {
    const popup = this.#view.popup;
    const thumbnailer = this.#scrubbing;
    if (!popup || !thumbnailer) return;
    const f = Math.min(1, Math.max(0, fraction));
    this.#show({ popup: { ...popup, fraction: f } });
    const { startMs, endMs } = this.#clip;
    const end = endMs > startMs ? endMs : thumbnailer.durationMs || startMs + 1;
    const ms = startMs + f * (end - startMs);
    this.#requests.request(() => thumbnailer.grab(ms));
  }

  leave(): void {
    this.#scrubbing = null;
    this.#requests.leave();
    this.#show({ popup: null });
  }

  destroy(): void {
    this.#destroyed = true;
    this.leave();
    this.#letGo();
  }

  #thumbnailer(): Promise<FrameGrabber | null> {
    const { keyId, resolveUrl } = this.#clip;
    if (this.#held && this.#heldKey === keyId) return this.#held;
    this.#letGo();
    this.#heldKey = keyId;
    const mine = this.#heldGeneration;
    this.#held = (async () => {
      let url: string | null = null;
      try {
        url = await resolveUrl();
      } catch {
        url = null;
      }
      if (!url || mine !== this.#heldGeneration || this.#destroyed) return null;
      return this.#create(url);
    })();
    return this.#held;
  }

  #letGo(): void {
    const held = this.#held;
    this.#held = null;
    this.#heldKey = null;
    this.#heldGeneration += 1;
    this.#scrubbing = null;
    void held?.then((thumbnailer) => thumbnailer?.destroy());
  }

  #show(change: Partial<HoverView>): void {
    this.#view = { ...this.#view, ...change };
    this.#changed(this.#view);
  }
}
