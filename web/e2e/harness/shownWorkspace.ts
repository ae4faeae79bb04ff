// The multiview workspace that ExposedWorkspace.svelte shows now, for a journey to call what no
// control of it calls.
export const shownWorkspace: { current: { openMulticamExport(): void } | null } = { current: null };
