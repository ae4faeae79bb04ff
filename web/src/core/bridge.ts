// The page's one road to the core: commands over the `ipc` scheme, events through
// a global function that the desktop host calls.
//
// A command is a POST of the JSON arguments to ipc://localhost/<command>. A 2xx answer
// is raw bytes (application/octet-stream), JSON text (empty body: null), or, for a large raw
// answer, the one-time loopback URL that holds its bytes (text/uri-list, which the request
// accepts: the web view reads custom-scheme bodies in small pieces, its HTTP loads in large
// ones); any other status carries the command's failure text, and the call rejects with that
// very string.
// Names, arguments and answers are those of `CommandMap`.

import type { CommandAnswer, CommandArgs, CommandName } from './map';
import type { CoreEvents } from './map/events';
import { errorText } from '../services/errorText';

export type EventHandler<T = unknown> = (payload: T) => void;

declare global {
  interface Window {
    __velkoraEvent?: (name: string, payloadJsonText: string) => void;
  }
}

const IPC_BASE = 'ipc://localhost/';
const HELD_BYTES_TYPE = 'text/uri-list';
const HEADERS = {
  'Content-Type': 'application/json',
  Accept: `application/json, application/octet-stream, ${HELD_BYTES_TYPE}`,
};


export async function invoke<K extends CommandName>(
  cmd: K,
  args: CommandArgs<K>,
): Promise<CommandAnswer<K>> {
  let res: Response;
  try {
    res = await fetch(IPC_BASE + encodeURIComponent(cmd), {
      method: 'POST',
      body: JSON.stringify(args),
      headers: HEADERS,
    });
  } catch (err) {
    throw errorText(err);
  }
  if (!res.ok) throw await res.text();
  const type = res.headers.get('Content-Type') ?? '';
  if (type.startsWith(HELD_BYTES_TYPE)) {
    return (await fetchHeldBytes(await res.text())) as CommandAnswer<K>;
  }
  if (type.startsWith('application/octet-stream')) {
    return new Uint8Array(await res.arrayBuffer()) as CommandAnswer<K>;
  }
  const text = await res.text();
  return (text === '' ? null : JSON.parse(text)) as CommandAnswer<K>;
}

async function fetchHeldBytes(url: string): Promise<Uint8Array> {
  let res: Response;
  try {
    res = await fetch(url, { cache: 'no-store' });
  } catch (err) {
    throw errorText(err);
  }
  if (!res.ok) throw await res.text();
  return new Uint8Array(await res.arrayBuffer());
}

const listeners = new Map<string, Set<EventHandler<never>>>();

/** Subscribes to a core event; the answer removes the subscription. */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): () => void {
  let set = listeners.get(event);
  if (!set) listeners.set(event, (set = new Set()));
  set.add(handler as EventHandler<never>);
  return () => {
    set.delete(handler as EventHandler<never>);
    if (set.size === 0 && listeners.get(event) === set) listeners.delete(event);
  };
}

function deliver(name: string, payloadJsonText: string): void {
  const set = listeners.get(name);
  if (!set) return;
  let payload: unknown;
  try {
    payload = JSON.parse(payloadJsonText);
  } catch (err) {
    console.warn('[core] event payload is not JSON:', name, err);
    return;
  }
  for (const handler of [...set]) {
    try {
      (handler as EventHandler)(payload);
    } catch (err) {
      console.error('[core] event handler failed:', name, err);
    }
  }
}

if (typeof window !== 'undefined') window.__velkoraEvent = deliver;

let readyReported: Promise<void> | null = null;

/** Tells the host once that this page receives events; it holds them back until then. */
export function reportReady(): Promise<void> {
  readyReported ??= invoke('plugin:event|ready', {}).then(
    () => undefined,
    (err) => console.warn('[core] ready report failed:', err),
  );
  return readyReported;
}

/**
 * Runs a command whose progress arrives as events: subscribes before invoking, passes on
 * only the events `accept` keeps (the ones carrying the caller's own id), and unsubscribes
 * once the command has settled either way.
 */
export async function invokeWithEvents<K extends CommandName, E extends keyof CoreEvents>(
  cmd: K,
  args: CommandArgs<K>,
  event: E,
  onEvent: EventHandler<CoreEvents[E]> | undefined,
  accept: (payload: CoreEvents[E]) => boolean = () => true,
): Promise<CommandAnswer<K>> {
  const stop = onEvent ? listen<CoreEvents[E]>(event, (p) => accept(p) && onEvent(p)) : () => {};
  try {
    return await invoke(cmd, args);
  } finally {
    stop();
  }
}

/** An `accept` test for events whose `key` field carries the caller's id. */
export function withId<E>(key: keyof E & string, id: unknown): (payload: E) => boolean {
  return (payload) => payload != null && (payload as Record<string, unknown>)[key] === id;
}
