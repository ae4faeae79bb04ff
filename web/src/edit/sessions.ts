// Edit sessions: the session the workspaces work in, the requests they act on, and the store
// kept on the tenant's carrier asset. Until the carrier sync exists, attaching answers at once.

import { writable } from 'svelte/store';

/** Attaches the edit-session store to the tenant's carrier asset and syncs it from the broker. */
export async function attachCarrier(_token: string, _tenantId: string): Promise<void> {}

/** A seek that a workspace asks for: the asset and where. */
export interface SeekIntent {
  assetId: string;
  name: string;
  seconds?: number;
}

export const seekIntent = writable<SeekIntent | null>(null);

/** The edit session the workspaces work in. */
export const currentSessionId = writable<string | null>(null);
