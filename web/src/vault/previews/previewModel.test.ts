import { afterEach, describe, expect, it, vi } from 'vitest';
import type { PendingClip as SequenceClip } from '../editSteps';
import type { VaultAngle } from '../workspaceModel';
import { angleLanePoint, LatestThrottle, popupX, reviewLanePoint, sequenceLanePoint } from './previewModel';

afterEach(() => {
  vi.useRealTimers();
});

describe('the lane throttle', () => {
  it('moves at 0, 10, 30 and 70 ms run 0, then 30 at 60 ms, then 70 at 120 ms', () => {
    vi.useFakeTimers();
    const ran: [number, number][] = [];
    const throttle = new LatestThrottle<number>((t) => ran.push([t, Date.now() - start]));
    const start = Date.now();
    for (const [at, previous] of [[0, 0], [10, 0], [30, 10], [70, 30]]) {
      vi.advanceTimersByTime(at - previous);
      throttle.push(at);
    }
    vi.advanceTimersByTime(500);
    expect(ran).toEqual([[0, 0], [30, 60], [70, 120]]);
  });

  it('after a quiet interval the next request runs at once; cancel drops the waiting one', () => {
    vi.useFakeTimers();
    const ran: number[] = [];
    const throttle = new LatestThrottle<number>((t) => ran.push(t));
    throttle.push(1);
    vi.advanceTimersByTime(200);
    throttle.push(2);
    throttle.push(3);
    throttle.cancel();
    vi.advanceTimersByTime(200);
    throttle.push(4);
    expect(ran).toEqual([1, 2, 4]);
  });
});

describe('pop-up placement', () => {
  it.each([
    [20, 1280, 88],
    [1250, 1280, 1192],
    [640, 1280, 640],
  ])('pointer x %d of %d → %d', (x, width, expected) => {
    expect(popupX(x, width)).toBe(expected);
  });
});

describe('the frame under the pointer on a lane', () => {
  const angle: VaultAngle = {
    cameraRoll: 'B',
    playableClips: [
      { assetId: 'b0', name: 'b0', proxyUrl: 'u/b0', tc: { durationMs: 10_000 } },
      { assetId: 'b1', name: 'b1', proxyUrl: 'u/b1', tc: { durationMs: 20_000 } },
    ],
  };
  const startTcs = new Map([['b1', 36_000_000]]);

  it.each<[string, number, { url: string; sourceMs: number; timecodeMs: number } | null]>([
    ['inside the first clip', 0.1, { url: 'u/b0', sourceMs: 6_000, timecodeMs: 6_000 }],
    ['inside the second clip, with its timecode', 0.3, { url: 'u/b1', sourceMs: 8_000, timecodeMs: 36_008_000 }],
    ['past a short angle\'s end: the last clip at its full lane duration', 0.9, { url: 'u/b1', sourceMs: 20_000, timecodeMs: 36_020_000 }],
  ])('%s', (_, fraction, expected) => {
    expect(angleLanePoint(angle, new Map(), 60_000, fraction, startTcs)).toEqual(expected);
  });

  it('a clip without a proxy, or an angle without clips, shows nothing', () => {
    const noProxy: VaultAngle = { cameraRoll: 'C', playableClips: [{ ...angle.playableClips[0], proxyUrl: '' }] };
    expect(angleLanePoint(noProxy, new Map(), 60_000, 0.1, startTcs)).toBeNull();
    expect(angleLanePoint({ cameraRoll: 'D', playableClips: [] }, new Map(), 60_000, 0.1, startTcs)).toBeNull();
  });

  it('the sequence lane looks into the clip\'s source; the review lane into the review', () => {
    const clips: SequenceClip[] = [
      { assetId: 'x', name: 'x', url: 's/x', inMs: 5_000, outMs: 9_000, durMs: 0 },
      { assetId: 'y', name: 'y', url: 's/y', inMs: 0, outMs: 0, durMs: 6_000 },
    ];
    const resolved = new Map([['x', 'r/x']]);
    expect(sequenceLanePoint(clips, resolved, 10_000, 0.2, new Map([['x', 36_000_000]]), undefined)).toEqual({
      url: 'r/x',
      sourceMs: 7_000,
      timecodeMs: 36_007_000,
    });
    expect(sequenceLanePoint(clips, resolved, 10_000, 0.5, new Map(), undefined)).toEqual({ url: '', sourceMs: 1_000, timecodeMs: 5_000 });
    expect(sequenceLanePoint([], resolved, 0, 0.5, new Map(), undefined)).toBeNull();
    expect(reviewLanePoint('r', 30_000, 0.5, 3_600_000)).toEqual({ url: 'r', sourceMs: 15_000, timecodeMs: 3_615_000 });
  });
});
