import { describe, expect, it } from 'vitest';
import { FakeAudioContext } from '../../test/fakeAudio';
import { ShowClock } from './showClock';

function rig(state: string) {
  let wall = 1000;
  const traces: [string, Record<string, unknown>][] = [];
  const clock = new ShowClock({ now: () => wall, trace: (n, p) => traces.push([n, p]) });
  const ctx = new FakeAudioContext({ state });
  ctx.currentTime = 5;
  clock.attach(ctx);
  return { clock, ctx, traces, advance: (wallMs: number, ctxSec: number) => ((wall += wallMs), (ctx.currentTime += ctxSec)) };
}

describe('ShowClock', () => {
  it.each([
    // state, wall ms passed, context s passed, speed → show ms after anchoring at 10 000
    ['suspended', 250, 0, 1, 10_250],
    ['suspended', 250, 0, 2, 10_500],
    ['running', 250, 0.1, 1, 10_100],
    ['running', 250, 0.1, 1.5, 10_150],
    ['interrupted', 40, 7, 1, 10_040],
  ])('%s: %d ms wall, %d s context, speed %d → %d', (state, wallMs, ctxSec, speed, expected) => {
    const { clock, advance } = rig(state);
    clock.setSpeed(speed);
    clock.anchor(10_000);
    advance(wallMs, ctxSec);
    expect(clock.showMs(-1)).toBeCloseTo(expected, 6);
  });

  it('answers the given time while not anchored', () => {
    const { clock, advance } = rig('running');
    advance(100, 0.1);
    expect(clock.showMs(1234)).toBe(1234);
    clock.anchor(0);
    clock.unanchor();
    expect(clock.showMs(77)).toBe(77);
  });

  it('keeps the show time continuous when the context starts and stops running', () => {
    const { clock, ctx, traces, advance } = rig('suspended');
    const reanchored: number[] = [];
    clock.onReanchor((ms) => reanchored.push(ms));
    clock.anchor(2_000);
    advance(730, 0);
    const before = clock.showMs(0);
    ctx.setState('running');
    expect(Math.abs(clock.showMs(0) - before)).toBeLessThan(1);
    expect(reanchored).toEqual([before]);
    expect(clock.source).toBe('context');

    // From now on only the context counts: the wall clock running ahead changes nothing.
    advance(5_000, 0.5);
    expect(clock.showMs(0)).toBeCloseTo(before + 500, 6);

    const running = clock.showMs(0);
    ctx.setState('suspended');
    advance(100, 0);
    expect(clock.showMs(0)).toBeCloseTo(running + 100, 6);
    expect(traces.map(([n, p]) => [n, p.source])).toEqual([
      ['clock_source', 'wall'],
      ['clock_source', 'context'],
      ['clock_source', 'wall'],
    ]);
  });

  it('does not re-anchor on a state change while stopped', () => {
    const { clock, ctx } = rig('suspended');
    const reanchored: number[] = [];
    clock.onReanchor((ms) => reanchored.push(ms));
    ctx.setState('running');
    expect(reanchored).toEqual([]);
    expect(clock.anchored).toBe(false);
  });

  it('goes on from the reached time when the speed changes', () => {
    const { clock, advance } = rig('running');
    clock.anchor(0);
    advance(0, 1);
    clock.setSpeed(2);
    advance(0, 1);
    expect(clock.showMs(0)).toBeCloseTo(3_000, 6);
  });
});
