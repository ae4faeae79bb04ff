// What the root view and the sign-in need from parts of the page that are not here yet. Each
// answers at once; its owner replaces it with the real thing.

import { writable } from 'svelte/store';

/** Settles once the sessions module's start-up read has finished. */
export const sessionLoaded: Promise<void> = Promise.resolve();

/** Changes the sessions document's global state. */
export async function setGlobalState(_patch: Record<string, unknown>): Promise<void> {}

/** Attaches the edit-session store to the tenant's carrier asset and syncs it from the broker. */
export async function attachCarrier(_token: string, _tenantId: string): Promise<void> {}

/** The asset a test-harness run names, or null when no run is active. */
export async function harnessAsset(): Promise<string | null> {
  return null;
}

/** The update check that says nothing unless an update is found. */
export async function silentUpdateCheck(): Promise<void> {}

export interface UserBrief {
  uid: string;
  name: string;
  imageUrl: string | null;
}

/** Public briefs of users by uid; the ones it cannot find are left out. */
export async function readUserBriefs(_uids: string[]): Promise<Map<string, UserBrief>> {
  return new Map();
}

/** A seek that a workspace asks for: the asset and where. */
export interface SeekIntent {
  assetId: string;
  name: string;
  seconds?: number;
}

export const seekIntent = writable<SeekIntent | null>(null);

/** Whether a test battery runs. */
export const batteryProgress = writable<{ running: boolean }>({ running: false });

/** The current time while a battery runs, for the views that show its progress. */
export const nowTick = writable<number>(Date.now());

/** True while the multiview workspace is shown. */
export const headerCompact = writable<boolean>(false);

/** The edit session the workspaces work in. */
export const currentSessionId = writable<string | null>(null);

/** Starts a test-battery run over the assets the filter picks, with these variant kinds (all when null). */
export async function startBatteryRun(_filter: string, _kinds: string[] | null): Promise<void> {}
