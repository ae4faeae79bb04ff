import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { GridSync, letterboxInsets, type Clock, type MediaSnapshot, type SoundRouting } from './gridSync';
import type { Pane } from './types';

class FakeMedia implements MediaSnapshot {
  ready = true;
  seeking = false;
  paused = true;
  muted = false;
  playbackRate = 1;
  seeks: number[] = [];
  constructor(public currentTime = 0) {}
  // A seek is recorded but the position stays: the rules must not rely on it landing.
  seek(seconds: number) {
    this.seeks.push(seconds);
  }
  play() {
    this.paused = false;
  }
  pause() {
    this.paused = true;
  }
  setMuted(muted: boolean) {
    this.muted = muted;
  }
}

const FRAME_MS = 16;

/** The page's clock on Vitest's fake timers; animation frames every 16 ms. */
const clock: Clock = {
  now: () => Date.now(),
  requestFrame: (run) => setTimeout(run, FRAME_MS) as unknown as number,
  cancelFrame: (id) => clearTimeout(id),
  setInterval: (run, ms) => setInterval(run, ms),
  clearInterval: (id) => clearInterval(id as number),
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (id) => clearTimeout(id as number),
};

function pane(roll: string, clipStartTcMs: number, isEmpty = false): Pane {
  return { roll, clipAssetId: isEmpty ? null : roll, proxyUrl: isEmpty ? null : `${roll}.mp4`, clipStartTcMs, isEmpty };
}

function rig(options: {
  panes: Pane[];
  media: (FakeMedia | null)[];
  tcMs: number;
  monitor?: { media: FakeMedia; startMs: number };
  clock?: Clock;
}) {
  const grid = {
    tcMs: options.tcMs,
    playing: false,
    audioPaneIndex: 0,
    panes: options.panes,
    media: options.media,
    monitor: options.monitor ?? null,
    writes: [] as number[],
  };
  const routing: SoundRouting & { routed: MediaSnapshot | null; calls: string[] } = {
    routed: null,
    calls: [],
    routedTo: () => routing.routed,
    routeTo(media: MediaSnapshot) {
      routing.routed = media;
      routing.calls.push(`route ${grid.media.indexOf(media as FakeMedia)}`);
    },
    resume: () => void routing.calls.push('resume'),
    forget() {
      routing.routed = null;
      routing.calls.push('forget');
    },
  };
  const lines: string[] = [];
  const sync = new GridSync(
    {
      tcMs: () => grid.tcMs,
      setTcMs: (ms) => {
        grid.tcMs = ms;
        grid.writes.push(ms);
      },
      playing: () => grid.playing,
      panes: () => grid.panes,
      element: (i) => grid.media[i] ?? null,
      audioPaneIndex: () => grid.audioPaneIndex,
      monitor: () => grid.monitor,
    },
    routing,
    options.clock ?? clock,
    (line) => lines.push(line),
  );
  const play = () => {
    grid.playing = true;
    sync.setPlaying(true);
    for (const m of grid.media) if (m) m.seeks = [];
  };
  return { grid, routing, sync, lines, play };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('the clock loop', () => {
  it('re-seeks every pane once when the master is 250 ms ahead, then waits out the guard', () => {
    const a = new FakeMedia(10.25);
    const b = new FakeMedia(9.25);
    const { sync, play, grid } = rig({ panes: [pane('A', 0), pane('B', 1_000)], media: [a, b], tcMs: 10_000 });
    play();
    vi.advanceTimersByTime(FRAME_MS);
    expect([a.seeks, b.seeks]).toEqual([[10], [9]]);
    vi.advanceTimersByTime(400);
    expect([a.seeks, b.seeks]).toEqual([[10], [9]]);
    // A lead that the half second since cannot explain: re-seeked again once the guard is off.
    a.currentTime = 11;
    vi.advanceTimersByTime(120);
    expect(a.seeks).toEqual([10, 10]);
    expect(grid.writes).toEqual([]);
    sync.dispose();
  });

  it('ends the guard early when the audio pane reports "seeked"', () => {
    const a = new FakeMedia(10.25);
    const { sync, play } = rig({ panes: [pane('A', 0)], media: [a], tcMs: 10_000 });
    play();
    vi.advanceTimersByTime(FRAME_MS);
    vi.advanceTimersByTime(100);
    expect(a.seeks).toEqual([10]);
    sync.audioSeeked();
    a.currentTime = 11;
    vi.advanceTimersByTime(FRAME_MS);
    expect(a.seeks).toEqual([10, 10]);
    sync.dispose();
  });

  it('writes the master timecode for a small lead without seeking', () => {
    const a = new FakeMedia(10.0015);
    const { sync, play, grid } = rig({ panes: [pane('A', 0)], media: [a], tcMs: 10_000 });
    play();
    vi.advanceTimersByTime(FRAME_MS);
    expect(grid.tcMs).toBeCloseTo(10_001.5, 6);
    expect(a.seeks).toEqual([]);
    a.currentTime = 10.0015 + 0.0005;
    vi.advanceTimersByTime(FRAME_MS);
    expect(grid.writes).toHaveLength(1);
    sync.dispose();
  });

  describe('with frames 300 ms apart (a loaded machine)', () => {
    const lateClock: Clock = { ...clock, requestFrame: (run) => setTimeout(run, 300) as unknown as number };

    function lateRig() {
      const a = new FakeMedia(10);
      const b = new FakeMedia(9);
      const made = rig({ panes: [pane('A', 0), pane('B', 1_000)], media: [a, b], tcMs: 10_000, clock: lateClock });
      made.play();
      /** One late frame during which both elements played on. */
      const frame = () => {
        a.currentTime += 0.3;
        b.currentTime += 0.3;
        vi.advanceTimersByTime(300);
      };
      return { ...made, a, b, frame };
    }

    it('follows the master instead of pulling it back on every frame', () => {
      const { sync, grid, a, b, frame } = lateRig();
      for (let i = 0; i < 5; i++) frame();
      expect([a.seeks, b.seeks]).toEqual([[], []]);
      expect(grid.tcMs).toBeCloseTo(11_500, 6);
      sync.dispose();
    });

    it('still re-seeks the panes to a timecode set from outside, and when another element takes the lead', () => {
      const { sync, grid, a, b, frame } = lateRig();
      frame();
      grid.tcMs = 20_000;
      frame();
      expect([a.seeks, b.seeks]).toEqual([[20], [19]]);
      // The seeks land and the audio pane reports "seeked"; late frames are followed again.
      [a.currentTime, b.currentTime, a.seeks, b.seeks] = [20, 19, [], []];
      sync.audioSeeked();
      frame();
      expect([a.seeks, b.seeks, grid.tcMs]).toEqual([[], [], 20_300]);
      // B leads by 400 ms, which one late frame of the same master would explain.
      b.currentTime += 0.4;
      grid.audioPaneIndex = 1;
      vi.advanceTimersByTime(300);
      expect(b.seeks).toHaveLength(1);
      expect(b.seeks[0]).toBeCloseTo(19.3, 6);
      sync.dispose();
    });
  });

  it('is led by a ready monitor, which comes along when the panes are re-seeked', () => {
    const a = new FakeMedia(10);
    const monitor = { media: new FakeMedia(4.5), startMs: 5_000 };
    const { sync, play } = rig({ panes: [pane('A', 0)], media: [a], tcMs: 10_000, monitor });
    play();
    monitor.media.seeks = [];
    vi.advanceTimersByTime(FRAME_MS);
    expect(a.seeks).toEqual([10]);
    expect(monitor.media.seeks).toEqual([5]);
    sync.dispose();
  });
});

describe('drift correction', () => {
  it('seeks a pane 0.3 s off the audio pane, at most once per 350 ms', () => {
    const a = new FakeMedia(10);
    const b = new FakeMedia(10.3);
    const c = new FakeMedia(10.15);
    const { sync, play } = rig({ panes: [pane('A', 0), pane('B', 0), pane('C', 0)], media: [a, b, c], tcMs: 10_000 });
    play();
    vi.advanceTimersByTime(250);
    expect(b.seeks).toEqual([10]);
    vi.advanceTimersByTime(250);
    expect(b.seeks).toEqual([10]);
    vi.advanceTimersByTime(250);
    expect(b.seeks).toEqual([10, 10]);
    expect(c.seeks).toEqual([]);
    expect(a.seeks).toEqual([]);
    sync.dispose();
  });

  it('leaves seeking and empty panes alone', () => {
    const a = new FakeMedia(10);
    const b = new FakeMedia(12);
    b.seeking = true;
    const { sync } = rig({ panes: [pane('A', 0), pane('B', 0), pane('C', 0, true)], media: [a, b, new FakeMedia(50)], tcMs: 10_000 });
    sync.correctDrift();
    expect(b.seeks).toEqual([]);
  });
});

describe('paused following', () => {
  it.each([
    [0.005, []],
    [0.02, [10]],
  ])('a pane %s s off is seeked to %j', (off, seeks) => {
    const a = new FakeMedia(10 + off);
    const { sync } = rig({ panes: [pane('A', 0)], media: [a], tcMs: 10_000 });
    sync.follow();
    expect(a.seeks).toEqual(seeks);
  });

  it('moves the monitor only when it is more than 0.05 s off, and nothing while playing', () => {
    const monitor = { media: new FakeMedia(4.96), startMs: 5_000 };
    const { sync, grid } = rig({ panes: [], media: [], tcMs: 10_000, monitor });
    sync.follow();
    expect(monitor.media.seeks).toEqual([]);
    monitor.media.currentTime = 4.9;
    grid.playing = true;
    sync.follow();
    expect(monitor.media.seeks).toEqual([]);
    grid.playing = false;
    sync.follow();
    expect(monitor.media.seeks).toEqual([5]);
  });
});

describe('the monitor source', () => {
  it('snaps only the panes more than 0.05 s off its timecode plus 330 ms', () => {
    const near = new FakeMedia(10.29);
    const far = new FakeMedia(10.39);
    const monitor = { media: new FakeMedia(10), startMs: 0 };
    const { sync, lines } = rig({ panes: [pane('A', 0), pane('B', 0)], media: [near, far], tcMs: 10_000, monitor });
    sync.alignToMonitor();
    expect(near.seeks).toEqual([]);
    expect(far.seeks).toEqual([10.33]);
    expect(lines).toEqual([
      '[mcg/monitor] alignVisible: monAbsTc=10000 target=10330 (+330ms comp) snapped 1/2 pane(s) to match audio',
    ]);
  });

  it('aligns without compensation at its first "seeked" and again 250 ms later', () => {
    const a = new FakeMedia(3);
    const monitor = { media: new FakeMedia(10), startMs: 0 };
    const { sync, grid, lines } = rig({ panes: [pane('A', 0)], media: [a], tcMs: 10_000, monitor });
    grid.playing = true;
    sync.monitorSeeked();
    sync.monitorSeeked();
    expect(a.seeks).toEqual([10]);
    expect(a.paused).toBe(false);
    vi.advanceTimersByTime(250);
    expect(a.seeks).toEqual([10, 10]);
    expect(lines.every((l) => l.includes('(+0ms comp)'))).toBe(true);
    sync.monitorChanged();
    sync.monitorSeeked();
    expect(a.seeks).toHaveLength(3);
    sync.dispose();
    expect(vi.getTimerCount()).toBe(0);
  });

  it('is placed, unmuted and given the sound when its metadata loads', () => {
    const a = new FakeMedia(3);
    const monitor = { media: new FakeMedia(0), startMs: 4_000 };
    const { sync, routing, grid } = rig({ panes: [pane('A', 0)], media: [a], tcMs: 10_000, monitor });
    monitor.media.muted = true;
    grid.playing = true;
    sync.monitorReady();
    expect(monitor.media).toMatchObject({ seeks: [6], muted: false, paused: false });
    expect(a.muted).toBe(true);
    expect(routing.routed).toBe(monitor.media);
  });

  it('re-aligns the panes on a drift above 200 ms, at most every 5 s', () => {
    const a = new FakeMedia(10);
    const monitor = { media: new FakeMedia(10.3), startMs: 0 };
    const { sync, play, lines } = rig({ panes: [pane('A', 0)], media: [a], tcMs: 10_000, monitor });
    sync.supervise();
    play();
    vi.advanceTimersByTime(5_000);
    expect(lines.filter((l) => l.startsWith('[mcg/monitor]'))).toEqual([]);
    vi.advanceTimersByTime(1_000);
    expect(lines.filter((l) => l.startsWith('[mcg/monitor]'))).toHaveLength(1);
    expect(lines.find((l) => l.startsWith('[mcg/avlog] monitor-mode'))).toContain('drift=300ms');
    sync.dispose();
  });
});

describe('who carries the sound', () => {
  it('mutes every pane but the audio pane, which is placed and routed', () => {
    const [a, b] = [new FakeMedia(3), new FakeMedia(10)];
    const { sync, routing, grid } = rig({ panes: [pane('A', 0), pane('B', 0)], media: [a, b], tcMs: 10_000 });
    grid.audioPaneIndex = 1;
    sync.supervise();
    expect([a.muted, b.muted]).toEqual([true, false]);
    expect(routing.calls).toEqual(['route 1', 'resume']);
    sync.supervise();
    expect(routing.calls).toHaveLength(2);
    grid.audioPaneIndex = 0;
    sync.supervise();
    expect(a.seeks).toEqual([10]);
    expect(routing.calls.slice(2)).toEqual(['route 0', 'resume']);
  });

  it('hands the sound to a monitor, pausing the panes, and forgets it with neither', () => {
    const a = new FakeMedia(10);
    a.paused = false;
    const monitor = { media: new FakeMedia(0), startMs: 0 };
    const { sync, routing, grid } = rig({ panes: [pane('A', 0)], media: [a], tcMs: 10_000, monitor });
    sync.supervise();
    expect(a).toMatchObject({ muted: true, paused: true });
    expect(routing.routed).toBe(monitor.media);
    grid.monitor = null;
    grid.panes = [pane('A', 0, true)];
    grid.media = [null];
    sync.supervise();
    expect(routing.calls.at(-1)).toBe('forget');
  });

  it('places, mutes and starts a pane whose metadata loads', () => {
    const [a, b] = [new FakeMedia(0), new FakeMedia(0)];
    const { sync, routing, grid } = rig({ panes: [pane('A', 2_000), pane('B', 20_000)], media: [a, b], tcMs: 10_000 });
    grid.playing = true;
    sync.elementReady(0);
    sync.elementReady(1);
    expect([a.seeks, b.seeks]).toEqual([[8], [0]]);
    expect([a.muted, b.muted, a.paused, b.paused]).toEqual([false, true, false, false]);
    expect(routing.calls).toEqual(['route 0']);
  });
});

describe('play, pause and teardown', () => {
  it('runs one loop and three timers while playing and none after pause or teardown', () => {
    const a = new FakeMedia(10);
    const { sync, play, grid } = rig({ panes: [pane('A', 0)], media: [a], tcMs: 10_000 });
    play();
    sync.setPlaying(true);
    expect(vi.getTimerCount()).toBe(3);
    grid.playing = false;
    sync.setPlaying(false);
    expect(a.paused).toBe(true);
    expect(vi.getTimerCount()).toBe(0);
    play();
    sync.dispose();
    expect(vi.getTimerCount()).toBe(0);
    expect(sync.running).toBe(false);
  });
});

describe('letterbox insets', () => {
  it.each([
    [400, 300, 1920, 1080, { x: 0, y: 38 }],
    [400, 300, 1080, 1920, { x: 116, y: 0 }],
    [400, 300, 4, 3, { x: 0, y: 0 }],
    [0, 300, 16, 9, null],
    [400, 300, 0, 0, null],
  ])('tile %s×%s, video %s×%s', (tw, th, vw, vh, insets) => {
    expect(letterboxInsets(tw, th, vw, vh)).toEqual(insets);
  });
});
