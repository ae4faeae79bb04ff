// The broker client: JSON-RPC 2.0 over one WebSocket, shared by every call of the page.
//
// Calls share the open socket and are told apart by their ids; concurrent calls made while
// none is open share one connection attempt. A read that failed on the way (the socket
// would not open, closed under it, or could not send) is tried again, up to three attempts;
// a write is tried again only when it never left the page, because after "connection
// closed" the broker may already have run it.
//
// The token travels in the socket's address; neither appears in any log or error text.

import { settings } from '../settings';
import { BaseError } from './errors';
import {
  errorKindOf,
  type MethodName,
  type MethodParams,
  type MethodResult,
  type ReadMethod,
  type WriteMethod,
} from './wire';
import { errorText } from '../services/errorText';

const CONNECT_FAILED = 'websocket connection failed';
const CLOSED = 'connection closed';
const SEND_FAILED = 'send failed';

const READ_RETRY = [CONNECT_FAILED, CLOSED, SEND_FAILED];
const WRITE_RETRY = [CONNECT_FAILED, SEND_FAILED];
/** Waits before the second and the third attempt. */
const RETRY_WAITS_MS = [300, 600];

/** The socket address: ws(s) from the base's scheme, its path + "/rpc", only the token as query. */
export function rpcUrl(baseUrl: string, token: string): string {
  const url = new URL(baseUrl);
  const secure = url.protocol === 'https:';
  url.protocol = secure ? 'wss:' : 'ws:';
  url.pathname = url.pathname.replace(/\/+$/, '') + '/rpc';
  url.hash = '';
  url.search = `?token=${encodeURIComponent(token)}`;
  return url.href;
}

interface PendingCall {
  resolve: (result: unknown) => void;
  reject: (err: BaseError) => void;
}

interface Connection {
  socket: WebSocket;
  pending: Map<number, PendingCall>;
  /** No new call goes out on it; it closes once its own calls have settled. */
  retired: boolean;
  closed: boolean;
}


function retryable(err: unknown, texts: string[]): boolean {
  const message = errorText(err).toLowerCase();
  return texts.some((t) => message.includes(t));
}

export class BrokerClient {
  readonly baseUrl: string;
  #token: string;
  #nextId = 1;
  #current: Connection | null = null;
  #connecting: Promise<Connection> | null = null;
  #connections = new Set<Connection>();
  #disposed = false;

  constructor(baseUrl: string, token: string) {
    this.baseUrl = baseUrl;
    this.#token = token;
  }

  get token(): string {
    return this.#token;
  }

  get disposed(): boolean {
    return this.#disposed;
  }

  /** A read: tried again after any failure on the way. */
  query<M extends ReadMethod>(method: M, scope: string, params: MethodParams<M>): Promise<MethodResult<M>> {
    return this.#call(method, scope, params, READ_RETRY);
  }

  /** A write: tried again only when it cannot have reached the broker. */
  dispatch<M extends WriteMethod>(
    method: M,
    scope: string,
    params: MethodParams<M>,
  ): Promise<MethodResult<M>> {
    return this.#call(method, scope, params, WRITE_RETRY);
  }

  /**
   * New calls go out on a socket that carries the new token; the old socket closes once the
   * calls it already carries have settled, so a token refresh fails nothing in flight.
   */
  setToken(token: string): void {
    if (token === this.#token) return;
    this.#token = token;
    this.#forgetSocket();
  }

  /** Closes every socket; calls still pending fail, later ones fail with "client disposed". */
  dispose(): void {
    this.#disposed = true;
    this.#current = null;
    this.#connecting = null;
    for (const conn of [...this.#connections]) {
      conn.socket.close();
      this.#closed(conn);
    }
  }

  async #call<M extends MethodName>(
    method: M,
    scope: string,
    params: MethodParams<M>,
    retryOn: string[],
  ): Promise<MethodResult<M>> {
    for (let attempt = 0; ; attempt++) {
      if (this.#disposed) throw new BaseError('internal', 'client disposed');
      try {
        return (await this.#send(method, scope, params)) as MethodResult<M>;
      } catch (err) {
        if (attempt >= RETRY_WAITS_MS.length || this.#disposed || !retryable(err, retryOn)) throw err;
        this.#forgetSocket();
        await new Promise((resolve) => setTimeout(resolve, RETRY_WAITS_MS[attempt]));
        if (this.#disposed) throw err;
      }
    }
  }

  #send(method: string, scope: string, params: unknown): Promise<unknown> {
    const current = this.#current;
    if (current && !current.closed && current.socket.readyState === WebSocket.OPEN) {
      return this.#sendOn(current, method, scope, params);
    }
    return this.#open().then((conn) => this.#sendOn(conn, method, scope, params));
  }

  #sendOn(conn: Connection, method: string, scope: string, params: unknown): Promise<unknown> {
    if (conn.closed) return Promise.reject(new BaseError('internal', CLOSED));
    const id = this.#nextId++;
    return new Promise((resolve, reject) => {
      conn.pending.set(id, { resolve, reject });
      try {
        conn.socket.send(JSON.stringify({ jsonrpc: '2.0', id, method, scope, params }));
      } catch (err) {
        conn.pending.delete(id);
        reject(new BaseError('internal', `${SEND_FAILED}: ${errorText(err)}`));
        this.#closeIfDone(conn);
      }
    });
  }

  /** The connection attempt under way, or a new one; concurrent callers share it. */
  #open(): Promise<Connection> {
    if (this.#connecting) return this.#connecting;

    const attempt = new Promise<Connection>((resolve, reject) => {
      const fail = () => {
        if (this.#connecting === attempt) this.#connecting = null;
        reject(new BaseError('internal', CONNECT_FAILED));
      };
      let socket: WebSocket;
      try {
        socket = new WebSocket(rpcUrl(this.baseUrl, this.#token));
      } catch {
        // A bad address: said without the address, which holds the token.
        fail();
        return;
      }
      const conn: Connection = { socket, pending: new Map(), retired: false, closed: false };
      this.#connections.add(conn);
      let opened = false;
      socket.onopen = () => {
        opened = true;
        if (this.#connecting === attempt) {
          this.#connecting = null;
          this.#current = conn;
        } else {
          // The token changed while this socket was opening: the calls that waited for it
          // still use it, and it closes after them.
          conn.retired = true;
        }
        resolve(conn);
      };
      socket.onerror = () => {
        if (!opened) fail();
      };
      socket.onclose = () => {
        if (!opened) fail();
        this.#closed(conn);
      };
      socket.onmessage = (event) => this.#receive(conn, event.data);
    });
    this.#connecting = attempt;
    return attempt;
  }

  #receive(conn: Connection, data: unknown): void {
    let frame: unknown;
    try {
      frame = JSON.parse(String(data));
    } catch {
      return;
    }
    if (frame === null || typeof frame !== 'object') return;
    const { id } = frame as { id?: unknown };
    if (typeof id !== 'number') return; // notifications and anything else
    const call = conn.pending.get(id);
    if (!call) return;
    conn.pending.delete(id);
    if ('error' in frame && frame.error != null) {
      const error = frame.error as { code?: unknown; message?: unknown };
      const message = typeof error.message === 'string' && error.message !== '' ? error.message : 'error';
      call.reject(new BaseError(errorKindOf(error.code), message));
    } else {
      call.resolve((frame as { result?: unknown }).result);
    }
    this.#closeIfDone(conn);
  }

  #closed(conn: Connection): void {
    if (conn.closed) return;
    conn.closed = true;
    this.#connections.delete(conn);
    if (this.#current === conn) this.#current = null;
    const calls = [...conn.pending.values()];
    conn.pending.clear();
    for (const call of calls) call.reject(new BaseError('internal', CLOSED));
  }

  /** The current socket takes no new calls; a connection attempt under way is left to its callers. */
  #forgetSocket(): void {
    const current = this.#current;
    this.#current = null;
    this.#connecting = null;
    if (current) {
      current.retired = true;
      this.#closeIfDone(current);
    }
  }

  #closeIfDone(conn: Connection): void {
    if (conn.retired && !conn.closed && conn.pending.size === 0) {
      conn.socket.close();
      this.#closed(conn);
    }
  }
}

let shared: BrokerClient | null = null;

/** The page's one client: made with the broker endpoint on first use, given `token` when it differs. */
export function brokerClient(token: string): BrokerClient {
  if (!shared || shared.disposed) shared = new BrokerClient(settings.brokerEndpoint, token);
  else shared.setToken(token);
  return shared;
}

/** Gives the shared client a new token; nothing happens while there is none. */
export function updateBrokerToken(token: string): void {
  shared?.setToken(token);
}

/** Disposes of the shared client; the next `brokerClient` makes a new one. */
export function disposeBrokerClient(): void {
  shared?.dispose();
  shared = null;
}
