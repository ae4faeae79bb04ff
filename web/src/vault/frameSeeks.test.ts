import { describe, expect, it } from 'vitest';
import { LatestPerFrame, type FrameScheduler } from './frameSeeks';

function manualFrames() {
  const waiting = new Map<number, () => void>();
  let next = 1;
  const frames: FrameScheduler = {
    request: (run) => {
      waiting.set(next, run);
      return next++;
    },
    cancel: (handle) => void waiting.delete(handle),
  };
  const draw = () => {
    const runs = [...waiting.values()];
    waiting.clear();
    for (const run of runs) run();
  };
  return { frames, draw, pending: () => waiting.size };
}

describe('seeks coalesced per animation frame', () => {
  it('applies only the last seek of a frame, once, and the next frame starts afresh', () => {
    const { frames, draw, pending } = manualFrames();
    const applied: number[] = [];
    const seeks = new LatestPerFrame<number>((ms) => applied.push(ms), frames);
    seeks.push(100);
    seeks.push(250);
    seeks.push(180);
    expect(pending()).toBe(1);
    expect(seeks.pending).toBe(180);
    expect(applied).toEqual([]);
    draw();
    expect(applied).toEqual([180]);
    expect(seeks.pending).toBeNull();
    draw();
    expect(applied).toEqual([180]);
    seeks.push(0);
    draw();
    expect(applied).toEqual([180, 0]);
  });

  it('a cancelled seek never lands, and a later one still does', () => {
    const { frames, draw, pending } = manualFrames();
    const applied: number[] = [];
    const seeks = new LatestPerFrame<number>((ms) => applied.push(ms), frames);
    seeks.push(500);
    seeks.cancel();
    expect(pending()).toBe(0);
    draw();
    expect(applied).toEqual([]);
    seeks.push(700);
    draw();
    expect(applied).toEqual([700]);
  });
});
