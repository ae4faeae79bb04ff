import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeAudioContext, makeWav } from '../../../test/fakeAudio';
import { installFakeCore, type FakeCore } from '../../../test/fakeCore';
import { ChannelListeningEngine } from './listeningEngine';

type Trace = [string, Record<string, unknown>];

const WAV = makeWav({ seconds: 30, sampleRate: 1000, channels: 1 });

function core(options: { hold?: () => Promise<void>; fail?: boolean } = {}): FakeCore {
  return installFakeCore({
    extract_clip_audio_window: async (args) => {
      await options.hold?.();
      if (options.fail) throw 'mic-window extract failed (exit 1)';
      return `/cache/mic_${args.audioStream}_${args.windowStartMs}.wav`;
    },
    local_file_size: () => WAV.length,
    read_local_range: () => WAV,
  });
}

function engine(state = 'running') {
  const ctx = new FakeAudioContext({ state });
  ctx.currentTime = 50;
  const traces: Trace[] = [];
  const e = new ChannelListeningEngine({
    createContext: () => ctx as unknown as AudioContext,
    trace: (n, p) => traces.push([n, p]),
  });
  const named = (name: string) => traces.filter(([n]) => n === name).map(([, p]) => p);
  return { e, ctx, traces, named };
}

const windowCalls = (c: FakeCore) => c.calls.filter((call) => call.cmd === 'extract_clip_audio_window');

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'performance'] });
});

afterEach(() => vi.useRealTimers());

describe('ChannelListeningEngine', () => {
  it('anchors a clip time of 61 s in window 2 at 1.05 s, and chains window 3 behind it', async () => {
    const c = core();
    const { e, ctx, named } = engine();
    e.configureClip('/clips/a.mov');
    e.setSelection(2, 3);
    let clipMs = 61_000;
    e.start(() => clipMs, 1);
    await vi.advanceTimersByTimeAsync(80);
    expect(named('anchor')[0]).toMatchObject({ window: 2, offsetSec: 1.05, startClipMs: 61_050 });
    expect(ctx.starts()[0]).toMatchObject({ when: 50.05, offset: 1.05 });
    expect(windowCalls(c)[0].args).toEqual({
      src: '/clips/a.mov',
      audioStream: 2,
      audioStreamR: 3,
      windowStartMs: 60_000,
      windowDurMs: 30_000,
    });
    // Near the end of window 2 the next one is chained at its end.
    ctx.currentTime = 50.05 + 28.6;
    clipMs = 61_050 + 28_600;
    await vi.advanceTimersByTimeAsync(80);
    expect(named('chain_window')[0]).toMatchObject({ window: 3, at: 50.05 + 28.95 });
    e.close();
  });

  it('re-anchors within one tick when the clip clock jumps by more than 200 ms', async () => {
    core();
    const { e, ctx, named } = engine();
    e.configureClip('/clips/a.mov');
    e.setSelection(0, null);
    let clipMs = 1_000;
    e.start(() => clipMs, 1);
    await vi.advanceTimersByTimeAsync(80);
    expect(named('anchor')).toHaveLength(1);
    ctx.currentTime += 0.1;
    clipMs += 150; // 50 ms against the audio: kept
    await vi.advanceTimersByTimeAsync(80);
    expect(named('drift_reanchor')).toEqual([]);
    clipMs += 250;
    await vi.advanceTimersByTimeAsync(80);
    expect(named('drift_reanchor')).toHaveLength(1);
    expect(named('anchor')).toHaveLength(2);
    expect(ctx.sources[0].stoppedAt).not.toBeNull();
    e.close();
  });

  it('discards a window that arrives after the channel selection changed', async () => {
    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    let first = true;
    core({ hold: () => (first ? ((first = false), held) : Promise.resolve()) });
    const { e, named } = engine();
    e.configureClip('/clips/a.mov');
    e.setSelection(1, null);
    e.start(() => 0, 1);
    e.setSelection(4, null);
    release();
    await vi.advanceTimersByTimeAsync(80);
    const decoded = named('window_decoded');
    expect(decoded.filter((p) => p.window === 0).map((p) => p.streamL)).toEqual([4]);
    expect(decoded.every((p) => p.streamL === 4)).toBe(true);
    expect(named('anchor')).toHaveLength(1);
    e.close();
  });

  it('does nothing with stream −1', async () => {
    const c = core();
    const { e, ctx } = engine();
    e.configureClip('/clips/a.mov');
    e.setSelection(-1, null);
    e.start(() => 5_000, 1);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(c.calls).toEqual([]);
    expect(ctx.sources).toEqual([]);
    e.close();
  });

  it('asks a failing window again at 0, 80, 240, 560 and 1,200 ms, then about once a second', async () => {
    const at: number[] = [];
    const failing = installFakeCore({
      extract_clip_audio_window: () => {
        at.push(performance.now());
        throw 'mic-window extract failed (exit 1)';
      },
    });
    const { e, named } = engine();
    const t0 = performance.now();
    e.configureClip('/clips/a.mov');
    e.setSelection(0, null);
    e.start(() => 0, 1);
    await vi.advanceTimersByTimeAsync(5_000);
    const times = at.map((t) => t - t0);
    expect(times.slice(0, 5)).toEqual([0, 80, 240, 560, 1_200]);
    const later = times.slice(5);
    expect(later.length).toBeGreaterThanOrEqual(3);
    for (let i = 1; i < later.length; i++) expect(later[i] - later[i - 1]).toBeGreaterThanOrEqual(1_000);
    for (let i = 1; i < later.length; i++) expect(later[i] - later[i - 1]).toBeLessThanOrEqual(1_080);
    expect(named('window_error')).toHaveLength(windowCalls(failing).length);

    // Another clip starts afresh: asked at once and again on the first tick 80 ms on.
    at.length = 0;
    e.configureClip('/clips/b.mov');
    await vi.advanceTimersByTimeAsync(200);
    expect(at).toHaveLength(2);
    e.close();
  });

  it('anchors nothing and fetches one window while the context is suspended, then starts once it runs', async () => {
    const c = core();
    const { e, ctx, named } = engine('suspended');
    e.configureClip('/clips/a.mov');
    e.setSelection(0, null);
    e.start(() => 61_000, 1);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(windowCalls(c).map((call) => call.args.windowStartMs)).toEqual([60_000]);
    expect(named('anchor')).toEqual([]);
    expect(named('drift_reanchor')).toEqual([]);
    expect(ctx.sources).toEqual([]);
    expect(ctx.resumeCalls).toBe(1);

    ctx.setState('running');
    expect(named('anchor')).toHaveLength(1);
    expect(ctx.starts()).toHaveLength(1);
    e.close();
  });

  it('keeps five decoded windows and at most four playing nodes', async () => {
    core();
    const { e, ctx } = engine();
    e.configureClip('/clips/a.mov');
    e.setSelection(0, null);
    for (let w = 0; w < 7; w++) await e.fetchWindow(w);
    expect([...e.cache.keys()]).toEqual([2, 3, 4, 5, 6]);
    let clipMs = 0;
    e.start(() => clipMs, 1);
    for (let i = 0; i < 6; i++) {
      ctx.currentTime += 30;
      clipMs += 30_000;
      await vi.advanceTimersByTimeAsync(80);
    }
    expect(e.active.length).toBeLessThanOrEqual(4);
    e.close();
    expect(ctx.closed).toBe(true);
  });
});
