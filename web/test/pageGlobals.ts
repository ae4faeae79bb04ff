// The few page globals that page modules touch at import, for tests that run under Node
// beside the stand-in platform: `window` (the core's event hook) and an in-memory
// `localStorage`. Importing it first provides them.

class MemoryStorage {
  #items = new Map<string, string>();
  get length() {
    return this.#items.size;
  }
  key(i: number) {
    return [...this.#items.keys()][i] ?? null;
  }
  getItem(k: string) {
    return this.#items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.#items.set(k, String(v));
  }
  removeItem(k: string) {
    this.#items.delete(k);
  }
  clear() {
    this.#items.clear();
  }
}

function providePageGlobals(): void {
  const g = globalThis as Record<string, unknown>;
  g.window ??= globalThis;
  g.localStorage ??= new MemoryStorage();
}

/** Delivers a core event to the page as the host would. */
export function emitCoreEvent(name: string, payload: unknown): void {
  (globalThis as { __velkoraEvent?: (n: string, p: string) => void }).__velkoraEvent?.(name, JSON.stringify(payload));
}

providePageGlobals();
