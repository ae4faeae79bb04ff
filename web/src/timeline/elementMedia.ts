// A media element as the grid's sync rules see it. A refused play is the rules' business
// (they try again on the next pass), never an unhandled rejection.

import type { MediaSnapshot } from './gridSync';

export class ElementMedia implements MediaSnapshot {
  readonly el: HTMLVideoElement;

  constructor(el: HTMLVideoElement) {
    this.el = el;
  }

  get ready(): boolean {
    return this.el.readyState >= HTMLMediaElement.HAVE_METADATA;
  }

  get currentTime(): number {
    return this.el.currentTime;
  }

  get seeking(): boolean {
    return this.el.seeking;
  }

  get paused(): boolean {
    return this.el.paused;
  }

  get playbackRate(): number {
    return this.el.playbackRate;
  }

  seek(seconds: number): void {
    this.el.currentTime = seconds;
  }

  play(): void {
    if (this.el.paused) this.el.play().catch(() => {});
  }

  pause(): void {
    this.el.pause();
  }

  setMuted(muted: boolean): void {
    this.el.muted = muted;
  }
}
