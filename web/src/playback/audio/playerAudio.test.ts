import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  FakeAudioContext,
  FakeAudioElement,
  fakeAudioDecoders,
  FakeMediaSource,
  type FakeGainNode,
  makeWav,
} from '../../../test/fakeAudio';
import { readFileSync } from 'node:fs';
import { installFakeCore, type FakeCore } from '../../../test/fakeCore';
import { mediaFixtures } from '../../../test/media';
import { moovEnd } from '../mp4';
import { packRemoteRange } from '../../../test/fakeMediaCore.mjs';
import type { SourceManifest } from '../probe';
import { ShowClock } from '../showClock';
import {
  PlayerAudio,
  realStartTcMs,
  RunAudioWindowCache,
  runWindowIdentity,
  type AudioReadiness,
  type PlayerAudioHost,
  type PlayerRuns,
  type RunLists,
} from './playerAudio';

type Trace = [string, Record<string, unknown>];

function run(sources: string[], originalPaths: string[] = [], startTcMs: number[] = []): RunLists {
  return {
    sources,
    originalPaths,
    startTcMs,
    clipDurMs: originalPaths.map(() => 60_000),
    sourceStartMs: [],
    sourceDurationMs: [],
  };
}

/** A manifest of the sounding fixture as the probe gives it, and the file's bytes. */
async function soundingFile() {
  const bytes = new Uint8Array(readFileSync((await mediaFixtures('tone-steps'))['tone-steps']));
  const initLen = moovEnd(bytes);
  return { bytes, initLen, manifest: { ...manifest(true), sizeBytes: bytes.length, initSegment: bytes.slice(0, initLen) } };
}

function manifest(withAudio: boolean): SourceManifest {
  const audio = { trackId: 2, codec: 'mp4a.40.2' as const, sampleRate: 48000, numberOfChannels: 2, description: new Uint8Array([17, 144]) };
  return {
    src: 'asset://localhost/%2Fm%2Fa.mp4',
    sizeBytes: 1000,
    video: null,
    audio: withAudio ? audio : null,
    audioTracks: withAudio ? [audio] : [],
    fragments: [{ byteOffset: 100, byteSize: 900, startFrame: 0 }],
    initSegment: new Uint8Array(100),
  };
}

class FakeHost implements PlayerAudioHost {
  readonly clock = new ShowClock();
  manifests: (SourceManifest | null)[] = [];
  decoders: boolean[] = [];
  urls: string[] = [];
  offsets: number[] = [];
  durations: number[] = [];
  preserve = false;
  identities: (string | null)[] = [];
  zero = 0;
  fps: number | null = 25;
  current = 0;
  isPlaying = false;
  rate = 1;
  runList: PlayerRuns = { single: run([]), perPane: [] };
  active = 0;
  vol = 1;
  multiClip = false;
  scrubAudio = false;
  readiness: AudioReadiness[] = [];

  paneCount = () => this.urls.length;
  paneManifest = (i: number) => this.manifests[i] ?? null;
  paneHasDecoder = (i: number) => this.decoders[i] ?? false;
  paneOffsetMs = (i: number) => this.offsets[i] ?? 0;
  paneDurationMs = (i: number) => this.durations[i] ?? 60_000;
  paneAudioUrl = (i: number) => this.urls[i] ?? '';
  paneAudioIdentity = (i: number) => this.identities[i] ?? null;
  preserveAudioOnVideoSwap = () => this.preserve;
  showZeroMs = () => this.zero;
  frameRate = () => this.fps;
  currentTimeMs = () => this.current;
  showTimeMs = () => (this.isPlaying && this.clock.anchored ? this.clock.showMs(this.current) : this.current);
  playing = () => this.isPlaying;
  speed = () => this.rate;
  runs = () => this.runList;
  activePane = () => this.active;
  volume = () => this.vol;
  multiClipFragmentAudio = () => this.multiClip;
  scrubAudioEnabled = () => this.scrubAudio;
  engineLabel = () => 'mc';
  setAudioReadiness = (r: AudioReadiness) => void this.readiness.push(r);
}

function rig(configure: (host: FakeHost) => void = () => {}) {
  const host = new FakeHost();
  configure(host);
  const traces: Trace[] = [];
  const elements: FakeAudioElement[] = [];
  const ctx = new FakeAudioContext({ state: 'running' });
  ctx.currentTime = 100;
  const audio = new PlayerAudio({
    host,
    trace: (name, props) => traces.push([name, props]),
    createContext: () => ctx as unknown as AudioContext,
    createElement: () => {
      const el = new FakeAudioElement();
      elements.push(el);
      return el as unknown as HTMLMediaElement;
    },
  });
  const named = (name: string) => traces.filter(([n]) => n === name).map(([, p]) => p);
  return { host, audio, ctx, traces, elements, named };
}

/** A fake core whose run windows are 30-second WAVs, optionally held or failing per window. */
function windowCore(options: { hold?: Map<number, Promise<void>>; fail?: (args: { srcs: string[]; windowStartMs: number }) => boolean } = {}): FakeCore {
  const wav = makeWav({ seconds: 30, sampleRate: 1000, channels: 1 });
  return installFakeCore({
    extract_run_audio_window: async (args) => {
      await options.hold?.get(args.windowStartMs / 30_000);
      if (options.fail?.(args)) throw 'ffmpeg exited with status 1';
      return `/cache/runwin1s_${args.srcs[0].replace(/\W/g, '')}_${args.windowStartMs}.wav`;
    },
    local_file_size: () => wav.length,
    read_local_range: () => wav,
  });
}

async function until(what: string, ok: () => boolean, deadlineMs = 5_000) {
  const end = Date.now() + deadlineMs;
  while (!ok()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 1));
  }
}

beforeEach(() => {
  vi.stubGlobal('MediaSource', FakeMediaSource);
  vi.spyOn(URL, 'createObjectURL').mockReturnValue('blob:app://localhost/ms');
  vi.spyOn(URL, 'revokeObjectURL').mockReturnValue(undefined);
});

afterEach(() => vi.useRealTimers());

describe('choosing the way', () => {
  it.each([
    // AudioDecoder, pane 0 audio, files per pane run, multiClipFragmentAudio → fragment, elements, windows
    [true, true, [1, 1], false, true, false, false],
    [true, true, [2, 1], false, false, false, true],
    [true, true, [2, 1], true, true, false, false],
    [false, true, [1, 1], false, false, true, true],
    [true, false, [1, 1], false, false, true, true],
    [false, false, [2, 1], true, false, false, true],
  ])('decoder %s, audio %s, runs %j, multi-clip %s → fragment %s, elements %s, windows %s', (decoder, hasAudio, files, multi, fragment, elements, windows) => {
    windowCore();
    if (decoder) vi.stubGlobal('AudioDecoder', fakeAudioDecoders().AudioDecoder);
    else vi.stubGlobal('AudioDecoder', undefined);
    const { audio } = rig((h) => {
      h.manifests = [manifest(hasAudio)];
      h.multiClip = multi;
      h.urls = files.map((_, i) => `asset://localhost/%2Fp${i}.mp4`);
      h.runList = {
        single: run([]),
        perPane: files.map((n, p) => run(Array.from({ length: n }, (_, f) => `p${p}f${f}.mp4`), [`/o/p${p}.mov`], [3_600_000])),
      };
    });
    audio.runsChanged();
    expect(audio.ways()).toEqual({ fragment, elements, windows });
    audio.destroy();
  });

  it('lets elements follow when no runs are given, and schedules no windows', () => {
    const { audio } = rig((h) => (h.urls = ['asset://localhost/%2Fa.mp4']));
    expect(audio.ways()).toEqual({ fragment: false, elements: true, windows: false });
  });
});

describe('run window identity', () => {
  it('orders files by start timecode (none last, ties by position) in its key', () => {
    const lists: RunLists = {
      sources: [],
      originalPaths: ['/c.mov', '/none.mov', '/a.mov', '/b.mov', '/a2.mov'],
      startTcMs: [3_000, 0, 1_000, 2_000, 1_000],
      clipDurMs: [10, 20, 30, 40, 50],
      sourceStartMs: [0, 0, 5, 0, 7],
      sourceDurationMs: [100, 200, 300, 400, 500],
    };
    expect(runWindowIdentity(lists, 500, 25).key).toBe(
      '/a.mov|/a2.mov|/b.mov|/c.mov|/none.mov@1000,1000,2000,3000,0#500$5,7,0,0,0:300,500,400,100,200',
    );
    expect(runWindowIdentity({ ...lists, sourceStartMs: [], sourceDurationMs: [] }, NaN, 25).key).toBe(
      '/a.mov|/a2.mov|/b.mov|/c.mov|/none.mov@1000,1000,2000,3000,0#0',
    );
  });

  it.each([
    // timecode after show zero, show zero, frame rate → real ms after show zero
    [10_000, 36_000_000, 23.976, 10_010],
    [10_000, 36_000_000, 25, 10_000],
    [10_000, 36_000_000, null, 10_000],
    [-1_000, 36_000_000, 29.97, -1_001],
    [10_000, 0, 23.976, 10_010],
  ])('a start %d ms after show zero %d at %s fps is sent as %d ms after it', (after, zero, fps, real) => {
    expect(realStartTcMs(zero + after, zero, fps) - zero).toBe(real);
  });

  it('sends converted starts and the anchor to the core', async () => {
    const core = windowCore();
    const { audio } = rig((h) => {
      h.zero = 36_000_000;
      h.fps = 23.976;
      h.runList = { single: run(['x.mp4', 'y.mp4'], ['/o/x.mov', '/o/y.mov'], [36_010_000, 36_000_000]), perPane: [] };
    });
    audio.ensureContext();
    audio.runsChanged();
    await until('the window request', () => core.calls.length > 0);
    expect(core.calls[0]).toEqual({
      cmd: 'extract_run_audio_window',
      args: {
        srcs: ['/o/x.mov', '/o/y.mov'],
        startTcMs: [36_010_010, 36_000_000],
        durMs: [60_000, 60_000],
        windowStartMs: 0,
        windowDurMs: 30_000,
        runAnchorMs: 36_000_000,
        sourceStartMs: null,
        sourceDurationMs: null,
      },
    });
    audio.destroy();
  });

  it('drops a window that arrives for an old identity', async () => {
    let release!: () => void;
    const hold = new Map([[0, new Promise<void>((r) => (release = r))]]);
    windowCore({ hold });
    const traces: Trace[] = [];
    const ctx = new FakeAudioContext();
    const cache = new RunAudioWindowCache(() => ctx as unknown as BaseAudioContext, (n, p) => traces.push([n, p]));
    const ids = ['/a.mov', '/b.mov'].map((p) => runWindowIdentity(run([], [p], [1]), 0, 25).identity);
    cache.configure(ids[0]);
    const old = cache.getWindow(0);
    cache.configure(ids[1]);
    release();
    expect(await old).toBeNull();
    expect(cache.peek(0)).toBeNull();
    expect(traces).toEqual([]);
    // The new identity fetches its own window.
    expect(await cache.getWindow(0)).not.toBeNull();
    expect(cache.peek(0)).not.toBeNull();
  });

  it('keeps three windows, the least recently used going first', async () => {
    windowCore();
    const ctx = new FakeAudioContext();
    const cache = new RunAudioWindowCache(() => ctx as unknown as BaseAudioContext, () => {});
    cache.configure(runWindowIdentity(run([], ['/a.mov'], [1]), 0, 25).identity);
    for (const k of [0, 1, 2, 0, 3]) await cache.getWindow(k);
    expect([...cache.cache.keys()]).toEqual([2, 0, 3]);
    expect(cache.windowIndexAt(-5)).toBe(0);
    expect(cache.windowIndexAt(59_999)).toBe(1);
  });
});

describe('run windows', () => {
  function singleRun(h: FakeHost) {
    h.runList = { single: run(['x.mp4', 'y.mp4'], ['/o/x.mov', '/o/y.mov'], [1_000, 61_000]), perPane: [] };
    h.isPlaying = true;
    h.current = 29_500;
  }

  it('schedules nothing at a speed other than 1', async () => {
    windowCore();
    const { host, audio, ctx, named } = rig((h) => {
      singleRun(h);
      h.rate = 2;
    });
    audio.runsChanged();
    audio.play();
    host.clock.anchor(29_500);
    audio.startRunAudio();
    expect(named('audio_run_scheduled')).toEqual([]);
    await until('preparation', () => named('prep_audio_end').length > 0);
    expect(ctx.starts()).toEqual([]);
  });

  it('from 29.5 s schedules windows 0 and 1, entering window 0 at 29.5 s', async () => {
    windowCore();
    const { host, audio, ctx, named } = rig(singleRun);
    audio.runsChanged();
    audio.play();
    host.clock.anchor(29_500);
    audio.startRunAudio();
    await until('two windows', () => ctx.starts().length === 2);
    expect(ctx.starts().map((s) => [s.when, s.offset])).toEqual([
      [100, 29.5],
      [100.5, 0],
    ]);
    expect(named('audio_run_scheduled')[0]).toEqual({ windowIdx: 0, offsetSec: 29.5, showMs: 29_500 });
    expect(ctx.sources.map((s) => s.stoppedAt)).toEqual([100.5, 130.5]);
    audio.destroy();
  });

  it('counts a window whose end passed before it arrived as covered, and does not play it', async () => {
    let release!: () => void;
    windowCore({ hold: new Map([[0, new Promise<void>((r) => (release = r))]]) });
    const { host, audio, ctx, named } = rig(singleRun);
    audio.runsChanged();
    audio.play();
    host.clock.anchor(29_500);
    audio.startRunAudio();
    ctx.currentTime = 101; // show time 30.5 s: window 0 is over
    release();
    await until('window 1', () => named('audio_window_scheduled').some((p) => p.windowIdx === 1));
    const scheduled = named('audio_window_scheduled');
    expect(scheduled.filter((p) => p.windowIdx === 0)).toEqual([]);
    expect(scheduled.find((p) => p.windowIdx === 1)?.offsetSec).toBeCloseTo(0.5, 9);
    expect(audio.coveredTo).toBeGreaterThanOrEqual(1);
    expect(ctx.starts().every((s) => s.when >= 101)).toBe(true);
    audio.destroy();
  });

  it('plays at most one run-window burst per 110 ms while seeking every 50 ms', async () => {
    windowCore();
    const { host, audio, ctx, named } = rig((h) => {
      singleRun(h);
      h.isPlaying = false;
      h.scrubAudio = true;
    });
    audio.runsChanged();
    audio.ensureContext();
    await audio.singleCache.getWindow(0);
    const burstsAt: number[] = [];
    for (let i = 0; i < 10; i++) {
      ctx.currentTime += 0.05;
      const before = ctx.sources.length;
      audio.seek(1_000 + i * 50);
      if (ctx.sources.length > before) burstsAt.push(ctx.currentTime);
    }
    expect(burstsAt.length).toBe(named('scrub_audio_burst_run').length);
    expect(burstsAt.length).toBeGreaterThan(1);
    for (let i = 1; i < burstsAt.length; i++) expect(burstsAt[i] - burstsAt[i - 1]).toBeGreaterThanOrEqual(0.11 - 1e-9);
    expect(ctx.starts().every((s) => s.duration === 0.18)).toBe(true);
    expect(host.isPlaying).toBe(false);
    audio.destroy();
  });

  it('starts the windows again where the show is when the context starts running', async () => {
    windowCore();
    const { host, audio, ctx, named } = rig(singleRun);
    ctx.state = 'suspended';
    audio.runsChanged();
    audio.play();
    host.clock.anchor(29_500);
    audio.startRunAudio();
    await until('two windows', () => ctx.starts().length === 2);
    await until('preparation', () => named('prep_audio_end').length > 0);
    const [scheduled, cleared] = [named('audio_run_scheduled').length, named('audio_run_clear').length];
    ctx.setState('running');
    expect(named('audio_run_scheduled')).toHaveLength(scheduled + 1);
    expect(named('audio_run_clear')).toHaveLength(cleared + 1);
    expect(host.clock.source).toBe('context');
    audio.destroy();
  });
});

describe('readiness', () => {
  it('is ready with nothing to prepare when the runs have no original files', () => {
    const { audio, host } = rig((h) => {
      h.runList = { single: run([]), perPane: [run(['a.mp4']), run(['b.mp4'])] };
    });
    audio.runsChanged();
    expect(host.readiness.at(-1)).toEqual({ audioPaneTotal: 0, audioPreparedCount: 0, audioReady: true });
  });

  it('repeats the preparation of a pane whose window fails at most four times', async () => {
    const core = windowCore({ fail: (args) => args.srcs[0] === '/o/b.mov' });
    const { audio, host, named } = rig((h) => {
      h.runList = { single: run([]), perPane: [run(['a.mp4'], ['/o/a.mov'], [1]), run(['b.mp4'], ['/o/b.mov'], [1])] };
    });
    audio.ensureContext();
    audio.runsChanged();
    await until('the preparations', () => named('prep_audio_end').length === 5);
    const asked = (path: string) =>
      core.calls.filter((c) => c.cmd === 'extract_run_audio_window' && (c.args.srcs as string[])[0] === path).length;
    expect([asked('/o/a.mov'), asked('/o/b.mov')]).toEqual([1, 5]);
    expect(host.readiness.at(-1)).toEqual({ audioPaneTotal: 2, audioPreparedCount: 1, audioReady: false });
    audio.destroy();
  });
});

describe('pane elements', () => {
  function localPanes(h: FakeHost) {
    h.urls = ['asset://localhost/%2Fa.mp4', 'asset://localhost/%2Fb.mp4'];
  }

  it('routes local elements through a gain each, ramped to the active pane within 8 ms', () => {
    const { audio, host, ctx, elements, named } = rig(localPanes);
    audio.syncPanes();
    // The element never gets the file itself, which holds pictures: its source is cut from it.
    expect(elements.map((el) => el.attributeLog)).toEqual([[], []]);
    audio.ensureContext();
    elements.forEach((el) => el.loadMetadata());
    expect(named('audio_pane_connected').map((p) => p.mode)).toEqual(['webaudio', 'webaudio']);
    const gains = ctx.elementSources.map((s) => s.node.outputs[0] as FakeGainNode);
    expect(gains.map((g) => g.gain.value)).toEqual([1, 0]);

    ctx.currentTime = 100;
    host.active = 1;
    audio.activePaneChanged();
    const ramps = gains.map((g) => g.gain.events.filter((e) => e.kind === 'ramp').map((e) => [e.value, e.time]));
    expect(ramps).toEqual([[[0, 100.008]], [[1, 100.008]]]);
    expect(named('audio_active_switched')).toEqual([{ to: 1, rampMs: 8 }]);
  });

  it('connects elements that loaded before the context once it exists', () => {
    const { audio, ctx, elements } = rig(localPanes);
    audio.syncPanes();
    elements[0].loadMetadata();
    expect(ctx.elementSources).toHaveLength(0);
    audio.ensureContext();
    expect(ctx.elementSources.map((s) => s.el)).toEqual([elements[0]]);
  });

  it.each([
    [400, 10],
    [600, 10.6],
    [-600, 9.4],
  ])('leaves an element %d ms off its pane time at %d s alone or moves it', (drift, expected) => {
    const { audio, host, elements } = rig((h) => {
      h.urls = ['asset://localhost/%2Fa.mp4'];
      h.isPlaying = true;
    });
    audio.syncPanes();
    elements[0].currentTime = 10;
    host.current = 10_000 + drift;
    audio.tick(host.current);
    expect(elements[0].currentTime).toBeCloseTo(expected, 9);
    expect(elements[0].paused).toBe(false);
  });

  it('pauses an element outside its pane', () => {
    const { audio, elements } = rig((h) => {
      h.urls = ['asset://localhost/%2Fa.mp4'];
      h.offsets = [5_000];
      h.durations = [10_000];
    });
    audio.syncPanes();
    audio.tick(6_000);
    expect(elements[0].paused).toBe(false);
    audio.tick(15_000);
    expect(elements[0].paused).toBe(true);
  });

  it('keeps a pane’s element while only its video changes, with its audio identity kept', () => {
    const { audio, host, elements } = rig((h) => {
      h.urls = ['asset://localhost/%2Fa.mp4'];
      h.preserve = true;
      h.identities = ['cam-a'];
    });
    audio.syncPanes();
    host.urls = ['asset://localhost/%2Fa-proxy.mp4'];
    audio.syncPanes();
    expect(elements).toHaveLength(1);
    host.identities = ['cam-b'];
    audio.syncPanes();
    expect(elements).toHaveLength(2);
    expect(elements[0].src).toBe('');
  });

  it('plays a 500 ms burst of the active pane when a paused player seeks', async () => {
    const { audio, host, elements, named } = rig((h) => (h.urls = ['asset://localhost/%2Fa.mp4']));
    audio.syncPanes();
    vi.useFakeTimers();
    audio.seek(12_000);
    expect(elements[0].currentTime).toBe(12);
    expect(elements[0].paused).toBe(false);
    expect(named('scrub_audio_burst')).toEqual([{ paneIdx: 0, sourcePtsMs: 12_000, showTimeMs: 12_000, ctxState: 'running' }]);
    await vi.advanceTimersByTimeAsync(500);
    expect(elements[0].paused).toBe(true);
    expect(host.isPlaying).toBe(false);
    audio.destroy();
  });

  describe('remote panes', () => {
    const remote = 'https://store.test/day1/a.mp4?X-Amz-Signature=secret';

    it('mounts a Media Source player once the pane has a manifest and a decoder', async () => {
      const file = await soundingFile();
      const core = installFakeCore({
        range_fetch_remote: ({ start, endInclusive }) => packRemoteRange(null, file.bytes.slice(start, endInclusive + 1)),
      });
      const { audio, host, elements, named } = rig((h) => (h.urls = [remote]));
      audio.syncPanes();
      vi.useFakeTimers();
      elements[0].loadMetadata();
      expect(named('audio_pane_connected')).toEqual([{ paneIdx: 0, mode: 'remote-mse', srcHost: 'store.test/day1/…' }]);
      expect(elements[0].getAttribute('crossorigin')).toBeNull();
      await vi.advanceTimersByTimeAsync(300);
      host.manifests = [file.manifest];
      host.decoders = [true];
      await vi.advanceTimersByTimeAsync(100);
      expect(named('remote_audio_mse_mount_start')).toEqual([{ paneIdx: 0, hasExisting: false, elSrc: 'store.test/day1/…' }]);
      expect(named('remote_audio_mse_mount_ready')).toEqual([{ paneIdx: 0, attempts: 4, initBytes: file.initLen }]);
      expect(named('remote_audio_mse_mount_complete')).toEqual([{ paneIdx: 0 }]);
      expect(named('remote_audio_mse_seq_pump_start')[0]).toMatchObject({
        paneIdx: 0,
        totalSize: file.bytes.length,
        initSegmentBytes: file.initLen,
      });
      await vi.advanceTimersByTimeAsync(0);
      // The first read is the header of the box after the init segment.
      expect(core.calls.find((c) => c.cmd === 'range_fetch_remote')?.args).toMatchObject({
        url: remote,
        start: file.initLen,
        endInclusive: file.initLen + 7,
      });
      // The element's own events are traced, and a heartbeat every 2 s.
      elements[0].dispatchEvent(new Event('playing'));
      expect(named('audio_el_playing')[0]).toMatchObject({ paneIdx: 0, duration: 60, paused: true });
      await vi.advanceTimersByTimeAsync(2_000);
      expect(named('audio_el_heartbeat').length).toBeGreaterThanOrEqual(1);
      audio.destroy();
    });

    it('pumps the first file of a run up to its own end, not the run’s, and leaves a file the run lacks alone', async () => {
      const file = await soundingFile();
      const other = 'https://store.test/day1/b.mp4?X-Amz-Signature=other';
      const fragments = [{ byteOffset: file.initLen, byteSize: file.bytes.length - file.initLen, startFrame: 0 }];
      const runManifest: SourceManifest = {
        ...file.manifest,
        src: remote,
        sizeBytes: 2 * file.bytes.length,
        fragments: [...fragments.map((f) => ({ ...f, src: remote })), ...fragments.map((f) => ({ ...f, src: other }))],
        runSegments: [
          { src: remote, startFrame: 0, frameCount: 1, srcInMs: 0 },
          { src: other, startFrame: 1, frameCount: 1, srcInMs: 0 },
        ],
      };
      installFakeCore({
        range_fetch_remote: ({ start, endInclusive }) => {
          if (start >= file.bytes.length) throw 'Range fetch failed: 416 Range Not Satisfiable';
          return packRemoteRange(null, file.bytes.slice(start, endInclusive + 1));
        },
      });
      for (const [url, pumped] of [
        [remote, file.bytes.length],
        ['https://store.test/day1/c.mp4', null],
      ] as const) {
        const { audio, elements, named } = rig((h) => {
          h.urls = [url];
          h.manifests = [runManifest];
          h.decoders = [true];
        });
        audio.syncPanes();
        elements[0].loadMetadata();
        await until('the mount to end', () => named('remote_audio_mse_mount_complete').length + named('remote_audio_mse_mount_gave_up').length > 0);
        if (pumped === null) {
          expect(named('remote_audio_mse_mount_gave_up')).toEqual([
            { paneIdx: 0, attempts: 0, hasManifest: true, hasDecoder: true, fileInManifest: false },
          ]);
        } else {
          expect(named('remote_audio_mse_seq_pump_start')[0]).toMatchObject({ totalSize: pumped });
          await until('the pump to end', () => named('remote_audio_mse_seq_pump_done').length + named('remote_audio_mse_seq_pump_failed').length > 0);
          expect(named('remote_audio_mse_seq_pump_failed')).toEqual([]);
        }
        audio.destroy();
      }
    });

    it('gives a local pane an audio-only source read from its file once the pane is configured, heard through Web Audio', async () => {
      const local = 'asset://localhost/%2Fa.mp4';
      const file = await soundingFile();
      const core = installFakeCore({
        read_local_range: ({ start, length }) => file.bytes.slice(Number(start), Number(start) + Number(length)),
        local_file_size: () => file.bytes.length,
      });
      const { audio, host, ctx, elements, named } = rig((h) => (h.urls = [local]));
      audio.syncPanes();
      expect(named('remote_audio_mse_mount_start')).toEqual([]);
      host.manifests = [file.manifest];
      host.decoders = [true];
      audio.paneConfigured(0);
      await until('the pump', () => named('remote_audio_mse_seq_pump_start').length > 0);
      expect(named('remote_audio_mse_seq_pump_start')[0]).toMatchObject({
        paneIdx: 0,
        totalSize: file.bytes.length,
        initSegmentBytes: file.initLen,
      });
      await until('a local read', () => core.names().includes('read_local_range'));
      expect(core.names()).not.toContain('range_fetch_remote');
      expect(elements[0].src).toBe('blob:app://localhost/ms');
      audio.ensureContext();
      elements[0].loadMetadata();
      expect(named('audio_pane_connected')).toEqual([{ paneIdx: 0, mode: 'webaudio' }]);
      expect(ctx.elementSources.map((s) => s.el)).toEqual([elements[0]]);
      audio.destroy();
    });

    it('gives up after 50 checks 100 ms apart', async () => {
      const { audio, elements, named } = rig((h) => (h.urls = [remote]));
      audio.syncPanes();
      vi.useFakeTimers();
      elements[0].loadMetadata();
      await vi.advanceTimersByTimeAsync(4_900);
      expect(named('remote_audio_mse_mount_gave_up')).toEqual([]);
      await vi.advanceTimersByTimeAsync(100);
      expect(named('remote_audio_mse_mount_gave_up')).toEqual([
        { paneIdx: 0, attempts: 50, hasManifest: false, hasDecoder: false },
      ]);
      audio.destroy();
    });
  });
});

describe('fragment audio', () => {
  it('takes over from the elements, and is rebuilt when pane 0’s source changes', () => {
    vi.stubGlobal('AudioDecoder', fakeAudioDecoders().AudioDecoder);
    const { audio, host, elements, named } = rig((h) => {
      h.manifests = [manifest(true)];
      h.urls = ['asset://localhost/%2Fa.mp4'];
      h.runList = { single: run([]), perPane: [run(['a.mp4'])] };
      h.isPlaying = true;
    });
    audio.syncPanes();
    audio.play();
    expect(named('frag_audio_rebuilt')).toEqual([{ key: 'one|asset://localhost/%2Fm%2Fa.mp4|1', mon: 'mc' }]);
    expect(named('frag_audio_took_over')).toEqual([{ panes: 1, mon: 'mc' }]);
    expect(elements[0].muted).toBe(true);
    const first = audio.frag;
    audio.paneConfigured(0);
    expect(audio.frag).toBe(first);
    host.manifests = [{ ...manifest(true), src: 'asset://localhost/%2Fm%2Fb.mp4' }];
    audio.paneConfigured(0);
    expect(audio.frag).not.toBe(first);
    expect(named('frag_audio_rebuilt')).toHaveLength(2);
    audio.destroy();
  });
});
