// The multicam grid's timekeeping: one shared timecode that a master element leads while
// playing, panes kept on it by re-seeks and drift correction, paused panes following the
// timecode, a separate monitor source aligned with the panes, and the rule for which element
// carries the sound. Pure: the clock, the timers and the elements come in through small
// interfaces, so the rules run the same under a test's fake clock as in the page.

import type { Pane } from './types';

/** What the rules read of a media element and do to it. One object per element, kept stable. */
export interface MediaSnapshot {
  /** Metadata has loaded. */
  readonly ready: boolean;
  readonly currentTime: number;
  readonly seeking: boolean;
  readonly paused: boolean;
  readonly playbackRate: number;
  seek(seconds: number): void;
  play(): void;
  pause(): void;
  setMuted(muted: boolean): void;
}

export interface Clock {
  now(): number;
  requestFrame(run: () => void): number;
  cancelFrame(id: number): void;
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(id: unknown): void;
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
}

export const browserClock: Clock = {
  now: () => performance.now(),
  requestFrame: (run) => requestAnimationFrame(run),
  cancelFrame: (id) => cancelAnimationFrame(id),
  setInterval: (run, ms) => setInterval(run, ms),
  clearInterval: (id) => clearInterval(id as ReturnType<typeof setInterval>),
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
};

/** The grid's state as the rules see it, read afresh on every step. */
export interface GridState {
  tcMs(): number;
  setTcMs(ms: number): void;
  playing(): boolean;
  panes(): readonly Pane[];
  /** The element of the pane at `index`, once its metadata has loaded. */
  element(index: number): MediaSnapshot | null;
  audioPaneIndex(): number;
  /** The monitor source's element and the source's start, while a monitor source is set. */
  monitor(): { media: MediaSnapshot; startMs: number } | null;
}

/** Where the sound goes: the routing graph, seen from the rules. */
export interface SoundRouting {
  routedTo(): MediaSnapshot | null;
  routeTo(media: MediaSnapshot): void;
  resume(): void;
  /** Nothing carries the sound any more. */
  forget(): void;
}

export const SEEK_GUARD_MS = 500;
export const DRIFT_EVERY_MS = 250;
export const DIAGNOSTICS_EVERY_MS = 1000;
export const MONITOR_RESNAP_MS = 250;
export const MONITOR_COMPENSATION_MS = 330;
const REPOSITION_MS = 200;
const WRITE_MS = 1;
const DRIFT_S = 0.2;
const DRIFT_SEEK_EVERY_MS = 350;
const PAUSED_S = 0.01;
const MONITOR_S = 0.05;
const MONITOR_DRIFT_MS = 200;
const MONITOR_SNAP_EVERY_MS = 5000;

/** Seconds into a clip that start at `startMs` for a timecode. */
function positionFor(tcMs: number, startMs: number): number {
  return Math.max(0, (tcMs - startMs) / 1000);
}

function attempt(step: () => void): void {
  try {
    step();
  } catch {
    // a refused play or seek leaves the element as it was; the next pass tries again
  }
}

export class GridSync {
  #frame: number | null = null;
  #drift: unknown = null;
  #diagnostics: unknown = null;
  #guard: unknown = null;
  #resnap: unknown = null;
  #guardOn = false;
  #writing = false;
  #lastDriftSeek = new Map<number, number>();
  #monitorSeekedOnce = false;
  #lastSnapAt = -Infinity;
  // The timecode the clock loop last took charge of (written, or re-seeked the panes to), when,
  // and which element led it. A lead of the master that the time since then explains is
  // playback seen through a late frame, not a jump.
  #anchor: { tcMs: number; at: number; media: MediaSnapshot | null } | null = null;

  constructor(
    private readonly state: GridState,
    private readonly routing: SoundRouting,
    private readonly clock: Clock = browserClock,
    private readonly log: (line: string) => void = (line) => console.log(line),
  ) {}

  get running(): boolean {
    return this.#frame !== null;
  }

  get seekGuard(): boolean {
    return this.#guardOn;
  }

  /** Each ready, non-empty pane with its element. */
  #readyPanes(): { index: number; pane: Pane; media: MediaSnapshot }[] {
    const out: { index: number; pane: Pane; media: MediaSnapshot }[] = [];
    this.state.panes().forEach((pane, index) => {
      const media = this.state.element(index);
      if (!pane.isEmpty && media?.ready) out.push({ index, pane, media });
    });
    return out;
  }

  #audioPane(): { pane: Pane; media: MediaSnapshot } | null {
    const index = this.state.audioPaneIndex();
    const pane = this.state.panes()[index];
    const media = this.state.element(index);
    return pane && !pane.isEmpty && media ? { pane, media } : null;
  }

  #seekPanesTo(tcMs: number): void {
    for (const { pane, media } of this.#readyPanes()) attempt(() => media.seek(positionFor(tcMs, pane.clipStartTcMs)));
  }

  // ---- element events ----------------------------------------------------------------------

  /** A pane's element has its metadata: place it, set its sound and start it with the grid. */
  elementReady(index: number): void {
    const pane = this.state.panes()[index];
    const media = this.state.element(index);
    if (!pane || !media) return;
    attempt(() => media.seek(positionFor(this.state.tcMs(), pane.clipStartTcMs)));
    const monitored = this.state.monitor() !== null;
    const isAudio = index === this.state.audioPaneIndex();
    if (monitored || !isAudio) media.setMuted(true);
    if (isAudio && !monitored) this.routing.routeTo(media);
    if (this.state.playing()) attempt(() => media.play());
  }

  /** The audio pane stalls: the others wait for it. */
  audioWaiting(): void {
    const audio = this.#audioPane()?.media;
    for (const { media } of this.#readyPanes()) if (media !== audio) attempt(() => media.pause());
  }

  /** The audio pane plays again: so do the others. */
  audioPlaying(): void {
    if (!this.state.playing()) return;
    const audio = this.#audioPane()?.media;
    for (const { media } of this.#readyPanes()) if (media !== audio && media.paused) attempt(() => media.play());
  }

  audioSeeked(): void {
    this.#endGuard();
  }

  // ---- play state ------------------------------------------------------------------------------

  /** Follows the play state: elements, the clock loop and the timers. */
  setPlaying(playing: boolean): void {
    if (playing) this.#start();
    else this.#stop();
  }

  #start(): void {
    for (const { media } of this.#readyPanes()) attempt(() => media.play());
    this.#seekPanesTo(this.state.tcMs());
    this.#takeCharge(this.state.tcMs(), this.#master()?.media ?? null);
    if (this.#frame !== null) return;
    this.#frame = this.clock.requestFrame(() => this.#tick());
    this.#drift = this.clock.setInterval(() => this.correctDrift(), DRIFT_EVERY_MS);
    this.#diagnostics = this.clock.setInterval(() => this.diagnose(), DIAGNOSTICS_EVERY_MS);
  }

  #stop(): void {
    this.state.panes().forEach((_, index) => {
      const media = this.state.element(index);
      if (media?.ready) attempt(() => media.pause());
    });
    this.#stopTimers();
  }

  #stopTimers(): void {
    if (this.#frame !== null) this.clock.cancelFrame(this.#frame);
    if (this.#drift !== null) this.clock.clearInterval(this.#drift);
    if (this.#diagnostics !== null) this.clock.clearInterval(this.#diagnostics);
    this.#frame = this.#drift = this.#diagnostics = null;
    this.#endGuard();
  }

  /** Stops everything the rules started; nothing runs afterwards. */
  dispose(): void {
    this.#stopTimers();
    if (this.#resnap !== null) this.clock.clearTimeout(this.#resnap);
    this.#resnap = null;
  }

  // ---- clock loop --------------------------------------------------------------------------------

  #master(): { media: MediaSnapshot; startMs: number } | null {
    const monitor = this.state.monitor();
    if (monitor?.media.ready) return monitor;
    const audio = this.#audioPane();
    return audio ? { media: audio.media, startMs: audio.pane.clipStartTcMs } : null;
  }

  #tick(): void {
    this.#frame = this.clock.requestFrame(() => this.#tick());
    this.step();
  }

  /** One frame of the clock loop. */
  step(): void {
    const master = this.#master();
    if (!master || !master.media.ready || master.media.seeking || this.#guardOn) return;
    const masterTc = master.startMs + master.media.currentTime * 1000;
    const tcMs = this.state.tcMs();
    const diff = Math.abs(masterTc - tcMs);
    if (diff > REPOSITION_MS && !this.#lateFrame(master.media, masterTc, tcMs)) {
      this.#startGuard();
      this.#seekPanesTo(tcMs);
      this.#takeCharge(tcMs, master.media);
      // A monitor that leads must come along, or it would pull the panes back every time.
      const monitor = this.state.monitor();
      if (monitor && monitor.media === master.media) attempt(() => monitor.media.seek(positionFor(tcMs, monitor.startMs)));
    } else if (diff > WRITE_MS) {
      this.#writing = true;
      try {
        this.state.setTcMs(masterTc);
      } finally {
        this.#writing = false;
      }
      this.#takeCharge(this.state.tcMs(), master.media);
    }
  }

  #takeCharge(tcMs: number, media: MediaSnapshot | null): void {
    this.#anchor = { tcMs, at: this.clock.now(), media };
  }

  /**
   * The master ran ahead of a timecode the loop itself set, by no more than it can have played
   * since: frames came late (a loaded machine). Pulling it back would repeat on every late frame
   * and the clock would never advance.
   */
  #lateFrame(media: MediaSnapshot, masterTc: number, tcMs: number): boolean {
    const anchor = this.#anchor;
    if (!anchor || anchor.media !== media || anchor.tcMs !== tcMs) return false;
    const lead = masterTc - tcMs;
    const playable = (this.clock.now() - anchor.at) * Math.max(media.playbackRate, 0);
    return lead > 0 && lead <= playable + REPOSITION_MS;
  }

  #startGuard(): void {
    this.#endGuard();
    this.#guardOn = true;
    this.#guard = this.clock.setTimeout(() => this.#endGuard(), SEEK_GUARD_MS);
  }

  #endGuard(): void {
    if (this.#guard !== null) this.clock.clearTimeout(this.#guard);
    this.#guard = null;
    this.#guardOn = false;
  }

  // ---- drift and following -----------------------------------------------------------------

  /** Brings panes that drifted from the audio pane back onto it, each at most every 350 ms. */
  correctDrift(): void {
    const audio = this.#audioPane();
    if (!audio || !audio.media.ready) return;
    const reference = audio.pane.clipStartTcMs + audio.media.currentTime * 1000;
    const now = this.clock.now();
    for (const { index, pane, media } of this.#readyPanes()) {
      if (media === audio.media || media.seeking) continue;
      const target = positionFor(reference, pane.clipStartTcMs);
      if (Math.abs(media.currentTime - target) <= DRIFT_S) continue;
      const last = this.#lastDriftSeek.get(index);
      if (last !== undefined && now - last < DRIFT_SEEK_EVERY_MS) continue;
      this.#lastDriftSeek.set(index, now);
      attempt(() => media.seek(target));
    }
  }

  /** While paused, panes and the monitor follow the timecode and the panes. */
  follow(): void {
    if (this.state.playing() || this.#writing) return;
    const tcMs = this.state.tcMs();
    for (const { pane, media } of this.#readyPanes()) {
      const target = positionFor(tcMs, pane.clipStartTcMs);
      if (Math.abs(media.currentTime - target) > PAUSED_S) attempt(() => media.seek(target));
    }
    const monitor = this.state.monitor();
    if (monitor?.media.ready) {
      const target = positionFor(tcMs, monitor.startMs);
      if (Math.abs(monitor.media.currentTime - target) > MONITOR_S) attempt(() => monitor.media.seek(target));
    }
  }

  // ---- monitor source ----------------------------------------------------------------------

  /** A new monitor source (or none): its first "seeked" aligns the panes again. */
  monitorChanged(): void {
    this.#monitorSeekedOnce = false;
    if (this.#resnap !== null) this.clock.clearTimeout(this.#resnap);
    this.#resnap = null;
  }

  monitorReady(): void {
    const monitor = this.state.monitor();
    if (!monitor) return;
    attempt(() => monitor.media.seek(positionFor(this.state.tcMs(), monitor.startMs)));
    monitor.media.setMuted(false);
    this.state.panes().forEach((_, index) => this.state.element(index)?.setMuted(true));
    this.routing.routeTo(monitor.media);
    if (this.state.playing()) attempt(() => monitor.media.play());
  }

  monitorSeeked(): void {
    if (this.#monitorSeekedOnce) return;
    this.#monitorSeekedOnce = true;
    const snap = () => {
      this.alignToMonitor(0);
      if (!this.state.playing()) return;
      for (const { media } of this.#readyPanes()) if (media.paused) attempt(() => media.play());
    };
    snap();
    this.#resnap = this.clock.setTimeout(() => {
      this.#resnap = null;
      snap();
    }, MONITOR_RESNAP_MS);
  }

  /** Seeks the panes that are off the monitor's timecode (plus `compensationMs`). */
  alignToMonitor(compensationMs = MONITOR_COMPENSATION_MS): void {
    const monitor = this.state.monitor();
    if (!monitor) return;
    const monAbsTc = monitor.startMs + monitor.media.currentTime * 1000;
    const target = monAbsTc + compensationMs;
    let snapped = 0;
    for (const { pane, media } of this.#readyPanes()) {
      const position = positionFor(target, pane.clipStartTcMs);
      if (Math.abs(media.currentTime - position) <= MONITOR_S) continue;
      snapped += 1;
      attempt(() => media.seek(position));
    }
    this.log(
      `[mcg/monitor] alignVisible: monAbsTc=${Math.round(monAbsTc)} target=${Math.round(target)} (+${compensationMs}ms comp) snapped ${snapped}/${this.state.panes().length} pane(s) to match audio`,
    );
  }

  // ---- who carries the sound -----------------------------------------------------------------

  /** Settles which element carries the sound and which are muted; run on every change. */
  supervise(): void {
    const monitor = this.state.monitor();
    const panes = this.state.panes();
    if (monitor) {
      if (this.routing.routedTo() !== monitor.media) {
        panes.forEach((_, index) => {
          const media = this.state.element(index);
          if (!media) return;
          media.setMuted(true);
          attempt(() => media.pause());
        });
        this.routing.routeTo(monitor.media);
        this.routing.resume();
        this.#lastSnapAt = this.clock.now();
      }
      if (this.state.playing()) attempt(() => monitor.media.play());
      else attempt(() => monitor.media.pause());
      return;
    }
    const audioIndex = this.state.audioPaneIndex();
    panes.forEach((_, index) => {
      if (index !== audioIndex) this.state.element(index)?.setMuted(true);
    });
    const audio = this.#audioPane();
    if (!audio) {
      this.routing.forget();
      return;
    }
    if (this.routing.routedTo() === audio.media) return;
    const target = positionFor(this.state.tcMs(), audio.pane.clipStartTcMs);
    if (audio.media.ready && Math.abs(audio.media.currentTime - target) > MONITOR_S) attempt(() => audio.media.seek(target));
    this.routing.routeTo(audio.media);
    this.routing.resume();
  }

  // ---- diagnostics -------------------------------------------------------------------------------

  diagnose(): void {
    const tcMs = this.state.tcMs();
    const audio = this.#audioPane();
    const paneTc = audio ? audio.pane.clipStartTcMs + audio.media.currentTime * 1000 : NaN;
    const monitor = this.state.monitor();
    if (monitor) {
      const monitorTc = monitor.startMs + monitor.media.currentTime * 1000;
      const drift = monitorTc - paneTc;
      this.log(
        `[mcg/avlog] monitor-mode tc=${Math.round(tcMs)} pane=${audio ? audio.media.currentTime.toFixed(3) : '-'}s monitor=${monitor.media.currentTime.toFixed(3)}s drift=${Number.isFinite(drift) ? Math.round(drift) : '-'}ms`,
      );
      const now = this.clock.now();
      if (Math.abs(drift) > MONITOR_DRIFT_MS && now - this.#lastSnapAt > MONITOR_SNAP_EVERY_MS) {
        this.alignToMonitor();
        this.#lastSnapAt = now;
      }
      return;
    }
    this.log(
      `[mcg/avlog] visible-mode paneTc=${Number.isFinite(paneTc) ? Math.round(paneTc) : '-'} diff=${Number.isFinite(paneTc) ? Math.round(paneTc - tcMs) : '-'}ms`,
    );
  }
}

/** Insets that keep overlays on the picture of a video fitted into its tile; null until both sizes are known. */
export function letterboxInsets(tileW: number, tileH: number, videoW: number, videoH: number): { x: number; y: number } | null {
  if (!(tileW > 0 && tileH > 0 && videoW > 0 && videoH > 0)) return null;
  const aspect = videoW / videoH;
  if (aspect > tileW / tileH) return { x: 0, y: Math.round((tileH - tileW / aspect) / 2) };
  return { x: Math.round((tileW - tileH * aspect) / 2), y: 0 };
}
