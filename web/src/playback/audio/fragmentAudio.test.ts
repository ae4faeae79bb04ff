import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeAudioContext, fakeAudioDecoders, type FakeAudioDecoderScript } from '../../../test/fakeAudio';
import { installFakeCore } from '../../../test/fakeCore';
import { localFileHandlers } from '../../../test/fakeMediaCore.mjs';
import { fixtureUrl } from '../../../test/media';
import { probeSource, probeSourceRun, type SourceManifest } from '../probe';
import { fragmentAudioConfig, FragmentAudioPlayer, RunFragmentAudioPlayer, runAudioClips } from './fragmentAudio';

type Trace = [string, Record<string, unknown>];

let decoders: ReturnType<typeof fakeAudioDecoders>;

function useDecoders(script: FakeAudioDecoderScript = {}) {
  decoders = fakeAudioDecoders(script);
  vi.stubGlobal('AudioDecoder', decoders.AudioDecoder);
  vi.stubGlobal('EncodedAudioChunk', decoders.EncodedAudioChunk);
}

beforeEach(() => {
  installFakeCore(localFileHandlers());
  useDecoders();
});

afterEach(() => vi.useRealTimers());

let toneManifest: SourceManifest | null = null;
async function tone(): Promise<SourceManifest> {
  toneManifest ??= await probeSource(await fixtureUrl('tone-steps'));
  return toneManifest;
}

function player(manifest: SourceManifest, ctx: FakeAudioContext, getShowMs: () => number) {
  const traces: Trace[] = [];
  const p = new FragmentAudioPlayer(
    ctx as unknown as BaseAudioContext,
    ctx.destination as unknown as AudioNode,
    fragmentAudioConfig(manifest, (name, props) => traces.push([name, props]), getShowMs),
  );
  return { p, traces };
}

/** Parses every fragment, so that what follows runs on the caches and the fake timers alone. */
async function warm(p: FragmentAudioPlayer) {
  for (let t = 0; t < 9000; t += 250) await p.findFragment(t);
}

function fakeTimers() {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'performance'] });
}

/** A player of the tone fixture at context time `ctxTime`, its fragments parsed, on fake timers. */
async function warmPlayer(ctxTime = 0) {
  const ctx = new FakeAudioContext();
  ctx.currentTime = ctxTime;
  const made = player(await tone(), ctx, () => 0);
  await warm(made.p);
  fakeTimers();
  return { ctx, ...made };
}

describe('FragmentAudioPlayer', () => {
  it('finds the fragment of a media time', async () => {
    const m = await tone();
    const { p, traces } = player(m, new FakeAudioContext(), () => 0);
    await p.prime();
    expect(traces[0][0]).toBe('frag_audio_warm');
    expect(p.avgFragMs).toBeGreaterThan(900);
    const n = m.fragments.length;
    expect(n).toBe(8);
    for (const [ms, want] of [
      [-5, 0],
      [0, 0],
      [500, 0],
      [2_500, 2],
      [7_500, n - 1],
      [60_000, n - 1],
    ]) {
      expect(await p.findFragment(ms), `${ms} ms`).toBe(want);
    }
  });

  it('anchors at the show time and starts the first buffer at the anchor, then joins buffers 0.25 s apart', async () => {
    // Outputs of 0.1 s, the second 0.1 s after the first ends, the third 0.3 s after the second.
    useDecoders({ framesPerOutput: 4800, retime: (n) => [0, 200_000, 500_000][n] ?? 100e6 + n * 1e5 });
    const { ctx, p, traces } = await warmPlayer(7);
    void p.play(0);
    await vi.advanceTimersByTimeAsync(50);
    expect(traces.find(([n]) => n === 'frag_audio_run_started')?.[1]).toEqual({ startFrag: 0, anchorMs: 0, fragments: 8 });
    const starts = ctx.starts().slice(0, 3);
    expect(starts.map((s) => [s.when, s.offset])).toEqual([
      [7, 0],
      [7.1, 0],
      [7.5, 0],
    ]);
    p.destroy();
  });

  it('enters a late buffer at now, drops one that is over', async () => {
    useDecoders({ framesPerOutput: 4800, retime: (n) => [0, 1_000_000][n] ?? 100e6 + n * 1e5 });
    const { ctx, p } = await warmPlayer();
    void p.play(0);
    await Promise.resolve();
    ctx.currentTime = 1.06; // the first buffer (0–0.1 s) is over, the second (1–1.1 s) 0.06 s in
    await vi.advanceTimersByTimeAsync(50);
    const starts = ctx.starts();
    expect(starts[0].when).toBeCloseTo(1.06, 9);
    expect(starts[0].offset).toBeCloseTo(0.06, 9);
    // Each channel of the output lands in its own channel of the buffer.
    const buffer = starts[0].buffer!;
    expect(buffer.getChannelData(1)[100] - buffer.getChannelData(0)[100]).toBe(1);
    p.destroy();
  });

  it('decodes at most 3 s ahead of the show clock', async () => {
    const { ctx, p } = await warmPlayer();
    void p.play(0);
    await vi.advanceTimersByTimeAsync(2_000);
    const fedUpTo = () => Math.max(...decoders.decoders[0].fed.map((c) => c.timestamp)) / 1000;
    const held = fedUpTo();
    expect(held).toBeGreaterThan(2_900);
    expect(held).toBeLessThan(4_000);

    ctx.currentTime = 3;
    await vi.advanceTimersByTimeAsync(200);
    expect(fedUpTo()).toBeGreaterThan(held + 900);
    p.destroy();
  });

  it('drops decoded audio of a run that a pause ended', async () => {
    const { ctx, p } = await warmPlayer();
    void p.play(0);
    await Promise.resolve();
    await Promise.resolve();
    p.pause();
    await vi.advanceTimersByTimeAsync(500);
    expect(ctx.starts()).toEqual([]);
    expect(decoders.outputs.every((d) => d.closed)).toBe(true);
  });

  it('plays at most the first and the last of ten scrubs within 50 ms, faded in and out', async () => {
    const { ctx, p } = await warmPlayer();
    const positions = Array.from({ length: 10 }, (_, i) => 1_000 + i * 100);
    for (const ms of positions) {
      p.scrub(ms);
      await vi.advanceTimersByTimeAsync(5);
    }
    await vi.advanceTimersByTimeAsync(1_000);
    const snippets = ctx.sources.filter((s) => s.started);
    expect(snippets).toHaveLength(2);
    const played = [];
    for (const [i, s] of snippets.entries()) {
      const frag = await p.findFragment(positions[i === 0 ? 0 : 9]);
      played.push((p.fragStartMs[frag] ?? 0) + s.started!.offset * 1000);
      expect(s.started!.duration).toBeLessThanOrEqual(0.2);
    }
    expect(played[0]).toBeCloseTo(1_000, 6);
    expect(played[1]).toBeCloseTo(1_900, 6);
    const fade = snippets[1].outputs[0] as unknown as { gain: { events: { kind: string; value: number }[] } };
    expect(fade.gain.events.map((e) => [e.kind, e.value])).toEqual([
      ['set', 0],
      ['ramp', 1],
      ['set', 1],
      ['ramp', 0],
    ]);
    p.destroy();
  });

  it('plays nothing for a scrub beyond its fragment’s audio', async () => {
    const { ctx, p } = await warmPlayer();
    p.scrub(9_500);
    await vi.advanceTimersByTimeAsync(500);
    expect(ctx.sources.filter((s) => s.started)).toEqual([]);
    p.destroy();
  });

  it('traces the missing decoder and plays nothing without WebCodecs', async () => {
    vi.stubGlobal('AudioDecoder', undefined);
    const ctx = new FakeAudioContext();
    const { p, traces } = player(await tone(), ctx, () => 0);
    await p.prime();
    await p.play(0);
    expect(traces).toEqual([['frag_audio_no_webcodecs', {}]]);
    expect(ctx.sources).toEqual([]);
  });
});

describe('RunFragmentAudioPlayer', () => {
  async function run() {
    const [a, b, c] = await Promise.all([fixtureUrl('run-a'), fixtureUrl('run-b'), fixtureUrl('run-c')]);
    return probeSourceRun([a, b, c]);
  }

  it('cuts a run into clips on its show timeline', async () => {
    const clips = runAudioClips(await run());
    expect(clips.map((c) => [c.startMs, c.endMs, c.srcInMs])).toEqual([
      [0, 1200, 0],
      [1200, 2400, 0],
      [4000, 5200, 0],
    ]);
  });

  it('switches clips at the boundary, primes the next one and keeps at most three players', async () => {
    const manifest = await run();
    const ctx = new FakeAudioContext();
    let show = 1_000;
    const traces: Trace[] = [];
    const r = new RunFragmentAudioPlayer(ctx as unknown as BaseAudioContext, ctx.destination as unknown as AudioNode, {
      manifest,
      trace: (n, props) => traces.push([n, props]),
      getShowMs: () => show,
    });
    const plays = vi.spyOn(FragmentAudioPlayer.prototype, 'play');
    fakeTimers();
    r.play(show);
    const clip0 = r.inners.get(0)!;
    expect(plays.mock.calls.at(-1)).toEqual([1_000]);
    await vi.advanceTimersByTimeAsync(80);
    expect([...r.inners.keys()].sort()).toEqual([0, 1]); // clip 0 ends within 1.5 s: clip 1 primed

    show = 1_200;
    await vi.advanceTimersByTimeAsync(80);
    const clip1 = r.inners.get(1)!;
    expect(r.activeIdx).toBe(1);
    expect(clip0.playing).toBe(false);
    expect(clip1.playing).toBe(true);
    expect(plays.mock.contexts.at(-1)).toBe(clip1);
    expect(plays.mock.calls.at(-1)).toEqual([0]);
    expect(traces.filter(([n]) => n === 'run_frag_audio_switch').map(([, p]) => p)).toEqual([
      { clip: 0, showMs: 1_000 },
      { clip: 1, showMs: 1_200 },
    ]);

    show = 4_100;
    await vi.advanceTimersByTimeAsync(80);
    expect(r.activeIdx).toBe(2);
    expect(clip0.destroyed).toBe(true);
    expect([...r.inners.keys()].sort()).toEqual([1, 2]);
    expect(plays.mock.calls.at(-1)).toEqual([100]);
    r.destroy();
    expect(clip1.destroyed).toBe(true);
  });
});
