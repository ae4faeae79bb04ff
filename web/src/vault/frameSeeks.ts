// Seeks asked faster than the screen draws (a dragged scrub bar or lane handle) are applied once
// per animation frame, the last one asked: each seek restarts decoding, so the ones in between
// would only delay the picture the user is pointing at.

export interface FrameScheduler {
  request(run: () => void): number;
  cancel(handle: number): void;
}

const animationFrames: FrameScheduler = {
  request: (run) => requestAnimationFrame(run),
  cancel: (handle) => cancelAnimationFrame(handle),
};

export class LatestPerFrame<T> {
  private handle: number | null = null;
  private latest: { value: T } | null = null;

  constructor(
    private readonly apply: (value: T) => void,
    private readonly frames: FrameScheduler = animationFrames,
  ) {}

  push(value: T): void {
    this.latest = { value };
    if (this.handle !== null) return;
    this.handle = this.frames.request(() => {
      this.handle = null;
      const next = this.latest;
      this.latest = null;
      if (next) this.apply(next.value);
    });
  }

  /** The value waiting for its frame: a step asked meanwhile goes on from there, not from the old time. */
  get pending(): T | null {
    return this.latest ? this.latest.value : null;
  }

  /** Drops the seek waiting for its frame (the workspace is left). */
  cancel(): void {
    if (this.handle !== null) this.frames.cancel(this.handle);
    this.handle = null;
    this.latest = null;
  }
}
