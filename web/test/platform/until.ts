// Waiting for something the stand-in or a socket does, without a clock: the check runs again
// after each turn of the event loop, until it holds or a generous deadline passes. Works the
// same with fake timers, which it never advances.

export async function until(check: () => boolean, what = 'the condition', deadlineMs = 10_000): Promise<void> {
  const start = performance.now();
  while (!check()) {
    if (performance.now() - start > deadlineMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setImmediate(resolve));
  }
}

/**
 * With fake timers: lets fake time pass in `stepMs` steps, and real I/O run between them,
 * until the check holds (or the same real-time deadline passes).
 */
export async function advanceUntil(
  advance: (ms: number) => Promise<unknown>,
  check: () => boolean,
  what = 'the condition',
  stepMs = 50,
  deadlineMs = 10_000,
): Promise<void> {
  const start = performance.now();
  while (!check()) {
    if (performance.now() - start > deadlineMs) throw new Error(`timed out waiting for ${what}`);
    await advance(stepMs);
    await new Promise((resolve) => setImmediate(resolve));
  }
}
