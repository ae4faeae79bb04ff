// The page's one loader of sprite sheets. A vault folder can show hundreds of file tiles, and
// each sheet is a large image, so at most three load at a time, each address is fetched once
// for the page's life, and tiles that share a sheet share its load.

export const SPRITE_LOADS_IN_FLIGHT = 3;

export type LoadImage<I> = (url: string) => Promise<I>;

interface Waiting<I> {
  url: string;
  resolve: (image: I) => void;
  reject: (err: Error) => void;
}

/** Loads an image for canvas use: anonymous cross-origin access keeps the canvas readable. */
export function loadCrossOriginImage(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.crossOrigin = 'anonymous';
    // Signed storage addresses need no page address beside them.
    image.referrerPolicy = 'no-referrer';
    image.decoding = 'async';
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error(`sprite sheet failed to load: ${url}`));
    image.src = url;
  });
}

export class SpriteLoader<I> {
  readonly #cache = new Map<string, I>();
  /** Every address asked for and not yet settled, queued or loading: a second ask joins it. */
  readonly #joined = new Map<string, Promise<I>>();
  readonly #queue: Waiting<I>[] = [];
  #inFlight = 0;

  constructor(
    private readonly loadImage: LoadImage<I>,
    private readonly limit = SPRITE_LOADS_IN_FLIGHT,
  ) {}

  load(url: string): Promise<I> {
    const cached = this.#cache.get(url);
    if (cached !== undefined) return Promise.resolve(cached);
    const joined = this.#joined.get(url);
    if (joined) return joined;
    const answer = new Promise<I>((resolve, reject) => this.#queue.push({ url, resolve, reject }));
    this.#joined.set(url, answer);
    this.#pump();
    return answer;
  }

  /** The sheet at `url` when it has loaded already. */
  cached(url: string): I | undefined {
    return this.#cache.get(url);
  }

  get inFlight(): number {
    return this.#inFlight;
  }

  #pump(): void {
    while (this.#inFlight < this.limit && this.#queue.length > 0) {
      const next = this.#queue.shift()!;
      const cached = this.#cache.get(next.url);
      if (cached !== undefined) {
        this.#settle(next.url);
        next.resolve(cached);
        continue;
      }
      this.#inFlight += 1;
      let loading: Promise<I>;
      try {
        loading = this.loadImage(next.url);
      } catch (err) {
        loading = Promise.reject(err);
      }
      loading.then(
        (image) => {
          this.#cache.set(next.url, image);
          this.#finish(next.url);
          next.resolve(image);
        },
        (err: unknown) => {
          this.#finish(next.url);
          next.reject(err instanceof Error ? err : new Error(String(err)));
        },
      );
    }
  }

  #settle(url: string): void {
    this.#joined.delete(url);
  }

  #finish(url: string): void {
    this.#inFlight -= 1;
    this.#settle(url);
    this.#pump();
  }
}

/** The loader every file thumbnail of the page shares. */
export const spriteLoader = new SpriteLoader<HTMLImageElement>(loadCrossOriginImage);
