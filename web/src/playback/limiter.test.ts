import { describe, expect, it } from 'vitest';
import { concurrencyLimiter } from './limiter';

/** Runs `count` tasks that each wait for the test to release them; reports the peak parallelism. */
async function peakOf(limit: number, count = 6) {
  const run = concurrencyLimiter(limit);
  let running = 0;
  let peak = 0;
  const started: number[] = [];
  const results = await Promise.all(
    Array.from({ length: count }, (_, i) =>
      run(async () => {
        started.push(i);
        peak = Math.max(peak, ++running);
        await new Promise((r) => setTimeout(r, 1));
        running--;
        return i * 10;
      }),
    ),
  );
  return { peak, started, results };
}

describe('concurrency limiter', () => {
  it.each([
    [0, 1],
    [0.5, 1],
    [1, 1],
    [2.9, 2],
    [4, 4],
    [Number.NaN, 1],
  ])('with limit %s runs at most %s at a time, in arrival order', async (limit, expected) => {
    const { peak, started, results } = await peakOf(limit);
    expect(peak).toBe(expected);
    expect(started).toEqual([0, 1, 2, 3, 4, 5]);
    expect(results).toEqual([0, 10, 20, 30, 40, 50]);
  });

  it('frees the slot of a failed task and hands its failure to the caller', async () => {
    const run = concurrencyLimiter(1);
    const failing = run(() => Promise.reject(new Error('nope')));
    const throwing = run(() => {
      throw new Error('sync throw');
    });
    const next = run(async () => 'ran');
    await expect(failing).rejects.toThrow('nope');
    await expect(throwing).rejects.toThrow('sync throw');
    await expect(next).resolves.toBe('ran');
  });
});
