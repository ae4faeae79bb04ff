// The update check. Until it asks anywhere, it finds nothing.

/** The update check that says nothing unless an update is found. */
export async function silentUpdateCheck(): Promise<void> {}
