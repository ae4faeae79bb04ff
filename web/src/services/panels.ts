// Side panels that the header's action strip shows or hides for the workspace on screen.

import { writable, type Readable } from 'svelte/store';

const open = writable(true);
const available = writable(false);

/** Whether the vault workspace shows its transcript panel; open when the page starts. */
export const transcriptPanelOpen: Readable<boolean> = { subscribe: open.subscribe };

/** True only while a workspace that hosts the transcript panel is shown. */
export const transcriptPanelAvailable: Readable<boolean> = { subscribe: available.subscribe };

export function setTranscriptPanelOpen(flag: boolean): void {
  open.set(flag);
}

export function toggleTranscriptPanel(): void {
  open.update((flag) => !flag);
}

export function setTranscriptPanelAvailable(flag: boolean): void {
  available.set(flag);
}
