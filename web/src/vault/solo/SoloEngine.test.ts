import '../../../test/pageGlobals';
import { describe, expect, it } from 'vitest';
import { FakeAudioContext, FakeNode, FakePannerNode } from '../../../test/fakeAudio';
import { installFakeCore } from '../../../test/fakeCore';
import { localFileHandlers } from '../../../test/fakeMediaCore.mjs';
import { fixtureUrl } from '../../../test/media';
import type { FragmentAudioConfig, SourceManifest } from '../../playback';
import { SoloEngine, type SoloVoicePlayer } from './SoloEngine';

const track = (trackId: number) => ({ trackId, codec: 'mp4a.40.2' as const, sampleRate: 48000, numberOfChannels: 1, description: new Uint8Array(2) });

function manifest(src: string, tracks: number): SourceManifest {
  return {
    src,
    sizeBytes: 9_000,
    video: null,
    audio: track(1),
    audioTracks: Array.from({ length: tracks }, (_, i) => track(i + 1)),
    fragments: [{ byteOffset: 1_000, byteSize: 8_000, startFrame: 0 }],
    initSegment: new Uint8Array(8),
  };
}

class FakePlayer implements SoloVoicePlayer {
  readonly calls: string[] = [];
  constructor(
    readonly destination: FakeNode,
    readonly cfg: FragmentAudioConfig,
    readonly failDestroy = false,
  ) {}
  prime() {
    this.calls.push('prime');
    return Promise.resolve();
  }
  play(ms: number) {
    this.calls.push(`play ${ms}`);
  }
  pause() {
    this.calls.push('pause');
  }
  seek(ms: number) {
    this.calls.push(`seek ${ms}`);
  }
  destroy() {
    this.calls.push('destroy');
    if (this.failDestroy) throw new Error('gone');
  }
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (err: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

function rig(options: { failDestroy?: boolean; realProbe?: boolean } = {}) {
  const ctx = new FakeAudioContext();
  const panners: FakePannerNode[] = [];
  const makePanner = ctx.createStereoPanner.bind(ctx);
  ctx.createStereoPanner = () => {
    const p = makePanner();
    panners.push(p);
    return p;
  };
  const players: FakePlayer[] = [];
  const probes: { url: string; answer: ReturnType<typeof deferred<SourceManifest>> }[] = [];
  const traces: { name: string; props: Record<string, unknown> }[] = [];
  let showMs = 4_200.4;
  const engine = new SoloEngine(() => showMs, {
    createContext: () => ctx as unknown as AudioContext,
    createPlayer: (_ctx, destination, cfg) => {
      const p = new FakePlayer(destination as unknown as FakeNode, cfg, options.failDestroy);
      players.push(p);
      return p;
    },
    probe: options.realProbe
      ? undefined
      : (url) => {
      const answer = deferred<SourceManifest>();
      probes.push({ url, answer });
      return answer.promise;
        },
    trace: (name, props) => traces.push({ name, props }),
  });
  const gain = ctx.gains[0];
  return { ctx, engine, gain, panners, players, probes, traces, setShow: (ms: number) => (showMs = ms) };
}

describe('solo engine', () => {
  it('plays a mono track straight into the gain, with no panner', async () => {
    const { engine, gain, panners, players, ctx } = rig();
    expect(gain.outputs).toEqual([ctx.destination]);
    await engine.select('https://store/p.mp4', 2, null, manifest('https://store/p.mp4', 4));
    expect(panners).toHaveLength(0);
    expect(engine.voices.map((v) => v.panner)).toEqual([null]);
    expect(players).toHaveLength(1);
    expect(players[0].destination).toBe(gain);
    expect(players[0].cfg.audio.trackId).toBe(3);
    expect(players[0].cfg).toMatchObject({ src: 'https://store/p.mp4', fragmentOffsets: [1_000], totalSize: 9_000 });
    expect(engine.curKey).toBe('https://store/p.mp4#2#-1');
  });

  it('pans a stereo pair fully left and right, each side its own track', async () => {
    const { engine, gain, panners, players } = rig();
    await engine.select('https://store/p.mp4', 2, 3, manifest('https://store/p.mp4', 4));
    expect(panners.map((p) => p.pan.value)).toEqual([-1, 1]);
    expect(panners.every((p) => p.outputs[0] === gain)).toBe(true);
    expect(players.map((p) => [p.destination, p.cfg.audio.trackId])).toEqual([
      [panners[0], 3],
      [panners[1], 4],
    ]);
  });

  it('skips a side whose track the proxy lacks; a negative channel is silence', async () => {
    const { engine, players, probes } = rig();
    await engine.select('https://store/p.mp4', 1, 5, manifest('https://store/p.mp4', 3));
    expect(players.map((p) => p.cfg.audio.trackId)).toEqual([2]);
    await engine.select('https://store/p.mp4', -1, null);
    await engine.select(null, 0, null);
    expect(engine.voices).toEqual([]);
    expect(probes).toHaveLength(0);
    expect(players[0].calls).toContain('destroy');
  });

  it('builds one key once, asked again while probing or after', async () => {
    const { engine, players, probes } = rig();
    const first = engine.select('https://store/p.mp4?sig=1', 0, null);
    const again = engine.select('https://store/p.mp4?sig=1', 0, null);
    expect(probes).toHaveLength(1);
    probes[0].answer.resolve(manifest('https://store/p.mp4', 2));
    await Promise.all([first, again]);
    await engine.select('https://store/p.mp4?sig=1', 0, null);
    expect(probes).toHaveLength(1);
    expect(players).toHaveLength(1);
    expect(players[0].calls).not.toContain('destroy');
  });

  it('drops a probe that settles after a newer select', async () => {
    const { engine, players, probes, traces } = rig();
    const stale = engine.select('https://store/old.mp4', 0, null);
    await engine.select('https://store/new.mp4', 1, null, manifest('https://store/new.mp4', 2));
    probes[0].answer.resolve(manifest('https://store/old.mp4', 2));
    await stale;
    expect(players.map((p) => p.cfg.src)).toEqual(['https://store/new.mp4']);
    expect(engine.curKey).toBe('https://store/new.mp4#1#-1');
    expect(traces.filter((t) => t.name === 'solo_select')).toHaveLength(1);
  });

  it('is silent after a failed probe, and after clear() a late probe builds nothing', async () => {
    const { engine, players, probes } = rig();
    const failed = engine.select('https://store/a.mp4', 0, null);
    probes[0].answer.reject(new Error('404'));
    await failed;
    const late = engine.select('https://store/b.mp4', 0, null);
    engine.clear();
    probes[1].answer.resolve(manifest('https://store/b.mp4', 1));
    await late;
    expect(players).toHaveLength(0);
    expect(engine.curKey).toBe('');
  });

  it('starts voices at the Source time, traces play, pause and select with a short address', async () => {
    const { engine, players, traces, setShow, ctx } = rig();
    await engine.select('https://store/proxies/day1/clip.mp4?X-Amz-Signature=abc', 0, null, manifest('x', 1));
    engine.play();
    expect(ctx.resumeCalls).toBe(1);
    engine.play();
    setShow(9_000);
    engine.seek();
    engine.pause();
    engine.pause();
    await engine.select('https://store/b.mp4', 0, 1, manifest('b', 2));
    engine.play();
    expect(players[0].calls).toEqual(['prime', 'play 4200.4', 'seek 9000', 'pause', 'destroy']);
    expect(players[1].calls).toEqual(['prime', 'play 9000']);
    expect(traces.map((t) => t.name)).toEqual(['solo_select', 'solo_play', 'solo_pause', 'solo_select', 'solo_play']);
    expect(traces[0].props).toEqual({ url: 'https://store/proxies/day1/clip.mp4', chL: 0, chR: -1, voices: 1, playing: false });
    expect(traces[1].props).toEqual({ at: 4200, voices: 1 });
    // Voices built while playing start at once.
    const built = rig();
    built.engine.play();
    await built.engine.select('https://store/c.mp4', 0, null, manifest('c', 1));
    expect(built.players[0].calls).toEqual(['prime', 'play 4200.4']);
  });

  it('plays at twice the master volume, clamped', () => {
    const { engine, gain } = rig();
    expect(gain.gain.value).toBe(2);
    for (const [volume, expected] of [
      [0.5, 1],
      [1.7, 2],
      [-1, 0],
      [Number.NaN, 0],
    ]) {
      engine.setVolume(volume);
      expect(gain.gain.value).toBe(expected);
    }
  });

  it('tears voices down past a failing player and closes the context when destroyed', async () => {
    const { engine, ctx, panners, players } = rig({ failDestroy: true });
    await engine.select('https://store/p.mp4', 0, 1, manifest('p', 2));
    engine.destroy();
    expect(players.map((p) => p.calls.at(-1))).toEqual(['destroy', 'destroy']);
    expect(panners.every((p) => p.disconnected)).toBe(true);
    expect(engine.voices).toEqual([]);
    expect(ctx.closed).toBe(true);
  });

  it('finds each track of a four-track proxy by probing it', async () => {
    installFakeCore(localFileHandlers());
    const url = await fixtureUrl('tones-4');
    const { engine, players, panners } = rig({ realProbe: true });
    await engine.select(url, 3, 0);
    expect(players.map((p) => [p.cfg.audio.trackId, p.cfg.src])).toEqual([
      [5, url],
      [2, url],
    ]);
    expect(panners.map((p) => p.pan.value)).toEqual([-1, 1]);
    expect(players[0].cfg.fragmentOffsets.length).toBeGreaterThan(1);
  });
});
