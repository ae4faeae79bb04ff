// Local storage as the page uses it: a value that cannot be read falls back to its default,
// and a write that fails (storage full or unavailable) is dropped, losing only what it remembers.

/** The stored text, or null when there is none or storage cannot be read. */
export function readStored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

/** `failed` hears of a write that did not happen, for a store that reports its losses. */
export function writeStored(key: string, value: string, failed?: (err: unknown) => void): void {
  try {
    localStorage.setItem(key, value);
  } catch (err) {
    // what it remembers is lost; the page goes on without it
    failed?.(err);
  }
}

/** Forgets the value; a failure leaves it in place, as a failed write would. */
export function removeStored(key: string): void {
  try {
    localStorage.removeItem(key);
  } catch {
    // storage unavailable: nothing to forget
  }
}

/** The stored JSON value, or undefined when there is none or it does not parse. */
export function readStoredJson(key: string): unknown {
  const text = readStored(key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}
