// The shared log's document store in memory, behaving where the page relies on it: a server
// time is absent from a document until the store confirms the write (and a write's promise
// settles only then), live queries hear every change with their whole result, a batch of more
// than 500 writes is refused whole, dotted fields reach into maps, and updating a missing
// document fails. `hold(true)` keeps confirmations back, as a store out of reach would;
// `writeElsewhere` is another device's note. `installLogs2Fake` puts it on `window.__logs2Fake`
// for a journey to drive from outside the page.

import type { BatchWrite, DocData, Eq, Logs2Adapter, StoredDoc } from '../src/livelog/logs2';

const SERVER_TIME = Symbol('server time');
export const BATCH_LIMIT = 500;
export const BATCH_REFUSED = `INVALID_ARGUMENT: maximum ${BATCH_LIMIT} writes allowed per request`;

export interface FakeTimestamp {
  seconds: number;
  nanoseconds: number;
  toMillis(): number;
}

export function fakeTimestamp(ms: number): FakeTimestamp {
  return { seconds: Math.floor(ms / 1000), nanoseconds: (ms % 1000) * 1e6, toMillis: () => ms };
}

interface Watcher {
  filters: readonly Eq[];
  onDocs: (docs: StoredDoc[]) => void;
}

export interface Logs2Fake {
  adapter: Logs2Adapter;
  signIn(uid?: string): void;
  signOut(): void;
  /** While held, writes stay unconfirmed (no server time, promises pending) until released. */
  hold(held: boolean): void;
  /** A document another device wrote, confirmed at once; answers its id. */
  writeElsewhere(data: DocData, id?: string): string;
  /** Another device's change to a document. */
  updateElsewhere(id: string, fields: DocData): void;
  /** The documents as the store holds them (server times confirmed or absent). */
  doc(id: string): DocData | undefined;
  ids(): string[];
  /** Sizes of the committed batches, in order. */
  batches: number[];
  /** Every accepted single write and batch, in order. */
  writes: number;
  watching(): number;
}

/** A deep copy that keeps functions (a timestamp's `toMillis`) and the server-time marker. */
function copy<T>(value: T): T {
  if (Array.isArray(value)) return value.map(copy) as T;
  if (value !== null && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, copy(v)])) as T;
  }
  return value;
}

const fieldOf = (data: DocData, path: string): unknown =>
  path.split('.').reduce<unknown>((v, k) => (v !== null && typeof v === 'object' ? (v as DocData)[k] : undefined), data);

export function createLogs2Fake(): Logs2Fake {
  const docs = new Map<string, DocData>();
  const watchers = new Set<Watcher>();
  let uid: string | null = null;
  let held = false;
  let counter = 0;
  const unconfirmed: (() => void)[] = [];

  const view = (data: DocData): DocData => {
    const out: DocData = {};
    for (const [k, v] of Object.entries(data)) if (v !== SERVER_TIME) out[k] = v;
    return out;
  };
  const matches = (data: DocData, filters: readonly Eq[]) => filters.every((f) => fieldOf(data, f.field) === f.value);
  const result = (filters: readonly Eq[]): StoredDoc[] =>
    [...docs].filter(([, d]) => matches(view(d), filters)).map(([id, d]) => ({ id, data: copy(view(d)) }));

  function announce() {
    for (const w of watchers) {
      const docsNow = result(w.filters);
      queueMicrotask(() => {
        if (watchers.has(w)) w.onDocs(docsNow);
      });
    }
  }

  function confirmTimes(ids: readonly string[]) {
    const at = fakeTimestamp(Date.now());
    for (const id of ids) {
      const d = docs.get(id);
      if (!d) continue;
      for (const [k, v] of Object.entries(d)) if (v === SERVER_TIME) d[k] = at;
    }
  }

  /** Applies at once; confirms now, or when released. */
  function commit(ids: readonly string[]): Promise<void> {
    fake.writes++;
    announce();
    return new Promise((resolve) => {
      const confirm = () => {
        confirmTimes(ids);
        announce();
        resolve();
      };
      if (held) unconfirmed.push(confirm);
      else queueMicrotask(confirm);
    });
  }

  const newId = () => `auto${String(++counter).padStart(16, '0')}`;

  function updateOf(id: string, fields: DocData) {
    const d = docs.get(id);
    if (!d) throw new Error(`No document to update: logs2/${id}`);
    Object.assign(d, copy(fields));
  }

  const adapter: Logs2Adapter = {
    uid: () => uid,
    async set(id, data) {
      docs.set(id, copy(data));
      await commit([id]);
    },
    async add(data) {
      const id = newId();
      docs.set(id, copy(data));
      await commit([id]);
      return id;
    },
    async update(id, fields) {
      updateOf(id, fields);
      await commit([id]);
    },
    async query(filters) {
      return result(filters);
    },
    watch(filters, onDocs) {
      const w: Watcher = { filters, onDocs };
      watchers.add(w);
      const first = result(filters);
      queueMicrotask(() => {
        if (watchers.has(w)) onDocs(first);
      });
      return () => void watchers.delete(w);
    },
    async batch(writes: readonly BatchWrite[]) {
      if (writes.length > BATCH_LIMIT) throw new Error(BATCH_REFUSED);
      for (const w of writes) if (w.kind === 'update' && !docs.has(w.id)) throw new Error(`No document to update: logs2/${w.id}`);
      const ids: string[] = [];
      for (const w of writes) {
        if (w.kind === 'add') {
          const id = newId();
          docs.set(id, copy(w.data));
          ids.push(id);
        } else {
          updateOf(w.id, w.fields);
          ids.push(w.id);
        }
      }
      fake.batches.push(writes.length);
      await commit(ids);
    },
    serverTime: () => SERVER_TIME,
  };

  const fake: Logs2Fake = {
    adapter,
    signIn: (id = 'user-1') => void (uid = id),
    signOut: () => void (uid = null),
    hold(next) {
      held = next;
      if (!held) for (const confirm of unconfirmed.splice(0)) confirm();
    },
    writeElsewhere(data, id = newId()) {
      docs.set(id, { deleted: false, ...copy(data), createdAt: fakeTimestamp(Date.now()) });
      announce();
      return id;
    },
    updateElsewhere(id, fields) {
      updateOf(id, fields);
      announce();
    },
    doc: (id) => {
      const d = docs.get(id);
      return d && view(d);
    },
    ids: () => [...docs.keys()],
    batches: [],
    writes: 0,
    watching: () => watchers.size,
  };
  return fake;
}

declare global {
  interface Window {
    __logs2Fake?: Logs2Fake;
  }
}

/** A fake that a journey reaches as `window.__logs2Fake`. */
export function installLogs2Fake(): Logs2Fake {
  const fake = createLogs2Fake();
  if (typeof window !== 'undefined') window.__logs2Fake = fake;
  return fake;
}
