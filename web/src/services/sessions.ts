// The sessions module: the page's sessions document and its global state. Until it reads and
// writes the document, it answers at once.

/** Settles once the sessions module's start-up read has finished. */
export const sessionLoaded: Promise<void> = Promise.resolve();

/** Changes the sessions document's global state. */
export async function setGlobalState(_patch: Record<string, unknown>): Promise<void> {}
