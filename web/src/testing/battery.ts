// The test battery and the test harness as the root view sees them. Until they run, nothing is
// active and a start answers at once.

import { writable } from 'svelte/store';

/** The asset a test-harness run names, or null when no run is active. */
export async function harnessAsset(): Promise<string | null> {
  return null;
}

/** Whether a test battery runs. */
export const batteryProgress = writable<{ running: boolean }>({ running: false });

/** The current time while a battery runs, for the views that show its progress. */
export const nowTick = writable<number>(Date.now());

/** Starts a test-battery run over the assets the filter picks, with these variant kinds (all when null). */
export async function startBatteryRun(_filter: string, _kinds: string[] | null): Promise<void> {}
