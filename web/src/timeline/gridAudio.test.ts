import { beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeAudioContext, FakeAudioElement, FakeNode } from '../../test/fakeAudio';
import { GridAudio, type AudioMode } from './gridAudio';

class FakeSplitter extends FakeNode {
  readonly taps: { output: number; node: FakeNode }[] = [];
  override connect<T extends FakeNode>(node: T, output = 0): T {
    this.taps.push({ output, node });
    return super.connect(node);
  }
  override disconnect(): void {
    super.disconnect();
    this.taps.length = 0;
  }
}

class SplittingContext extends FakeAudioContext {
  readonly splitters: FakeSplitter[] = [];
  createChannelSplitter(outputs: number): FakeSplitter {
    expect(outputs).toBe(8);
    const s = new FakeSplitter(this, 'splitter');
    this.splitters.push(s);
    return s;
  }
}

function setUp() {
  const ctx = new SplittingContext();
  const modes: AudioMode[] = [];
  const audio = new GridAudio({
    createContext: () => ctx as unknown as AudioContext,
    onMode: (m) => modes.push(m),
  });
  const el = () => new FakeAudioElement() as unknown as HTMLMediaElement;
  /** The gains now reaching the output, by the splitter output that feeds them. */
  const live = () => {
    const splitter = ctx.splitters.at(-1);
    return (splitter?.taps ?? [])
      .filter((t) => t.node.outputs.includes(ctx.destination))
      .map((t) => ({ channel: t.output, gain: (t.node as unknown as GainNode).gain.value }));
  };
  return { ctx, audio, modes, el, live };
}

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
});

describe('the grid audio graph', () => {
  it.each([
    [[0, 1], [{ channel: 0, gain: 0.5 }, { channel: 1, gain: 0.5 }]],
    [[2, 9], [{ channel: 2, gain: 1 }]],
    [[-1, 1.5, 7], [{ channel: 7, gain: 1 }]],
    [[], []],
  ])('channels %j give one gain each, sharing the volume', (channels, gains) => {
    const { audio, live, el, modes } = setUp();
    audio.route(el(), channels);
    expect(live()).toEqual(gains);
    expect(modes).toEqual(['ok']);
  });

  it('sets every gain to the effective volume over the channel count, 0 in privacy mode', () => {
    const { audio, live, el } = setUp();
    audio.setVolume(0.8);
    audio.route(el(), [0, 1, 2, 3]);
    expect(live().map((g) => g.gain)).toEqual([0.2, 0.2, 0.2, 0.2]);
    audio.setVolume(0);
    expect(live().map((g) => g.gain)).toEqual([0, 0, 0, 0]);
  });

  it('keeps one media source per element across re-routing and rebuilds in place', () => {
    const { audio, ctx, el, live } = setUp();
    const [a, b] = [el(), el()];
    audio.route(a, [0, 1]);
    audio.route(b, [0, 1]);
    audio.route(a, [3]);
    expect(ctx.elementSources.map((s) => s.el)).toEqual([a, b]);
    expect(a.muted).toBe(false);
    expect(live()).toEqual([{ channel: 3, gain: 1 }]);
    expect(ctx.splitters.slice(0, -1).every((s) => s.taps.length === 0)).toBe(true);
  });

  it('resumes a suspended context when the routed element plays', () => {
    const { audio, ctx, el } = setUp();
    const a = el();
    audio.route(a, [0]);
    a.dispatchEvent(new Event('play'));
    expect(ctx.resumeCalls).toBe(1);
  });

  it('mutes the element and reports "muted" when Web Audio cannot be set up', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const modes: AudioMode[] = [];
    const audio = new GridAudio({
      createContext: () => {
        throw new Error('AudioContext unavailable');
      },
      onMode: (m) => modes.push(m),
    });
    const a = new FakeAudioElement() as unknown as HTMLMediaElement;
    audio.route(a, [0, 1]);
    expect([a.muted, audio.routedElement, modes]).toEqual([true, null, ['muted']]);
    expect(warn.mock.calls[0][0]).toBe('[mcg] Web Audio setup failed — muting native audio:');
  });

  it('skips a rebuild before anything is routed, and closes the whole graph at teardown', () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const { audio, ctx, el, live, modes } = setUp();
    audio.rebuild([0, 1]);
    expect(log).toHaveBeenCalledWith('[mcg] rebuildAudioRouting skipped — no audioCtx/source yet. requested channels=[0, 1]');
    audio.route(el(), [0, 1]);
    expect(log).toHaveBeenCalledWith('[mcg] audio routing rebuilt: channels=[0, 1] gain=0.50 ctx.state=suspended');
    audio.forget();
    expect([live(), modes.at(-1)]).toEqual([[], 'off']);
    audio.close();
    expect(ctx.closed).toBe(true);
    expect(ctx.elementSources.every((s) => s.node.disconnected)).toBe(true);
  });
});
