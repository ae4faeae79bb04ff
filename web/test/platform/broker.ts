// The stand-in broker: password sign-in and identity over HTTP, JSON-RPC 2.0 over the
// WebSocket at /rpc?token=, the graph of brokerGraph.ts behind it, and the faults a page must
// survive: sockets closed with calls pending, refused upgrades, error codes, late or missing
// answers (of a method, or of calls with given params), a cursor that never ends and unknown
// tokens. Its log keeps how many calls of each method it held at once.

import { randomBytes } from 'node:crypto';
import type { IncomingMessage, ServerResponse } from 'node:http';
import type { Duplex } from 'node:stream';
import { WebSocketServer, type WebSocket } from 'ws';
import { ERROR_CODES, type LoginReply, type MeReply } from '../../src/broker/wire';
import { errorText } from '../../src/services/errorText';
import { BrokerGraph, RpcFailure, type GraphSeed } from './brokerGraph';
import { FaultList, sendJson, sendText, type Service, type Times } from './frame';
import type { ObjectStore } from './objectStore';
import { shootNodes, type ShootSeed } from './shoots';

export interface BrokerSeed extends GraphSeed {
  /** Password accounts; `label` is the user label the broker answers (the user name when absent). */
  accounts?: { user: string; password: string; label?: string; ttl_secs?: number }[];
  /** Tokens the broker accepts from the start, with their user label. */
  tokens?: { token: string; user: string }[];
  /** Shoot collections and their camera assets, added to `nodes` (see shoots.ts). */
  shoots?: ShootSeed[];
}

/**
 * Which calls a fault strikes: those of `method` (any when absent) whose params hold every member
 * of `params` (e.g. one asset's one variant of GetAssetUrl).
 */
export interface CallMatch {
  method?: string;
  params?: Record<string, unknown>;
}

/** Faults strike the calls they match `times` times (default 1). */
export type BrokerFault =
  | { kind: 'login'; status: number; body?: string; times?: Times }
  | { kind: 'refuse-upgrade'; status?: number; times?: Times }
  /** Withholds the answers of matching calls (writes still run) and closes their socket once `pending` (default 1) wait. */
  | ({ kind: 'close'; pending?: number; times?: Times } & CallMatch)
  | ({ kind: 'error'; code: number; message?: string | null; times?: Times } & CallMatch)
  /** Withholds matching answers until a `release`. */
  | ({ kind: 'hold'; times?: Times } & CallMatch)
  /** Not armed: sends every withheld answer now. */
  | { kind: 'release' }
  /** Answers `ms` late, or, with `spreadMs`, anywhere from `ms` to `ms` + `spreadMs` late. */
  | ({ kind: 'late'; ms: number; spreadMs?: number; times?: Times } & CallMatch)
  | { kind: 'always-next' }
  | { kind: 'saga-fails'; recipe: string }
  /** Not armed: GetAssetUrl answers http (`on`) or https addresses from now on. */
  | { kind: 'plain-urls'; on: boolean }
  /** The next `times` (default 1) variant uploads are presigned in parts, whatever their size. */
  | { kind: 'multipart-presign'; times?: number }
  /** Before answering: a frame that is not JSON, a notification and an answer to an unknown id. */
  | { kind: 'noise'; times?: Times };

export interface BrokerLog {
  logins: { user: string; status: number }[];
  me: { status: number }[];
  upgrades: { socket: number; token: string; refused: boolean; at: number }[];
  calls: { socket: number; id: unknown; method: string; scope: string; params: unknown; at: number }[];
  closes: { socket: number; by: 'broker' | 'client' }[];
  /** By method: the most calls that had arrived and were not yet answered, at any one moment. */
  peakInFlight: Record<string, number>;
}

interface Connection {
  n: number;
  /** The state it was opened in: the closing of a socket left over from an earlier state is not logged. */
  generation: number;
  ws: WebSocket;
  user: string | null;
  /** Answers withheld by a `close` fault. */
  withheld: number;
}

function emptyLog(): BrokerLog {
  return { logins: [], me: [], upgrades: [], calls: [], closes: [], peakInFlight: {} };
}

export class Broker implements Service {
  readonly name = 'broker';
  readonly graph: BrokerGraph;
  #url = '';
  #accounts: NonNullable<BrokerSeed['accounts']> = [];
  #tokens = new Map<string, string>();
  #faults = new FaultList<BrokerFault>();
  #log: BrokerLog = emptyLog();
  #wss = new WebSocketServer({ noServer: true });
  #sockets = 0;
  #generation = 0;
  #held: (() => void)[] = [];
  #inFlight = new Map<string, number>();

  constructor(store: ObjectStore) {
    this.graph = new BrokerGraph(store);
  }

  get url(): string {
    return this.#url;
  }

  listening(url: string): void {
    this.#url = url;
  }

  state(seed: unknown): void {
    const s = (seed ?? {}) as BrokerSeed;
    const shoots = (s.shoots ?? []).flatMap((shoot) => shootNodes(shoot.parent, shoot.id, shoot.name, shoot.assets));
    this.graph.seed({ ...s, nodes: [...(s.nodes ?? []), ...shoots] });
    this.#accounts = s.accounts ?? [];
    this.#tokens = new Map((s.tokens ?? []).map((t) => [t.token, t.user]));
    this.#faults.clear();
    this.#log = emptyLog();
    this.#held = [];
    this.#inFlight.clear();
    this.#sockets = 0;
    this.#generation++;
  }

  fault(given: unknown): void {
    const fault = given as BrokerFault;
    if (fault.kind === 'release') {
      for (const send of this.#held.splice(0)) send();
    } else if (fault.kind === 'always-next') {
      this.graph.alwaysNext = true;
    } else if (fault.kind === 'saga-fails') {
      this.graph.failingRecipes.add(fault.recipe);
    } else if (fault.kind === 'plain-urls') {
      this.graph.plainUrls = fault.on;
    } else if (fault.kind === 'multipart-presign') {
      this.graph.multipartPresigns += fault.times ?? 1;
    } else {
      this.#faults.arm(fault);
    }
  }

  log(): BrokerLog {
    return this.#log;
  }

  stop(): void {
    for (const ws of this.#wss.clients) ws.terminate();
    this.#wss.close();
  }

  /** Accepts a token another service of the platform issued, for `user`. */
  acceptToken(token: string, user: string): void {
    this.#tokens.set(token, user);
  }

  /** A token the broker accepts for `user`, as a sign-in would give. */
  issueToken(user: string): string {
    const token = `tok.${randomBytes(18).toString('base64url')}`;
    this.#tokens.set(token, user);
    return token;
  }

  // ---- HTTP ---------------------------------------------------------------------------------------

  request(req: IncomingMessage, res: ServerResponse, url: URL, body: Buffer): void {
    const route = `${req.method} ${url.pathname}`;
    if (route === 'POST /api/auth/login') return this.#login(res, body);
    if (route === 'GET /api/auth/me') {
      const auth = req.headers.authorization ?? '';
      const user = auth.startsWith('Bearer ') ? this.#tokens.get(auth.slice(7)) : undefined;
      this.#log.me.push({ status: user ? 200 : 401 });
      if (!user) return sendText(res, 401, 'unauthenticated');
      const reply: MeReply = { user };
      return sendJson(res, 200, reply);
    }
    sendText(res, 404, `no route ${route}`);
  }

  #login(res: ServerResponse, body: Buffer): void {
    let given: { user?: unknown; password?: unknown } = {};
    try {
      given = JSON.parse(body.toString('utf8'));
    } catch {
      // answered below as bad credentials
    }
    const user = typeof given.user === 'string' ? given.user : '';
    const forced = this.#faults.take('login');
    if (forced) {
      this.#log.logins.push({ user, status: forced.status });
      return sendText(res, forced.status, forced.body ?? '');
    }
    const account = this.#accounts.find((a) => a.user === user && a.password === given.password);
    this.#log.logins.push({ user, status: account ? 200 : 401 });
    if (!account) return sendText(res, 401, 'invalid credentials');
    const label = account.label ?? account.user;
    const reply: LoginReply = {
      baseUrl: this.#url,
      token: this.issueToken(label),
      user: label,
      ttl_secs: account.ttl_secs ?? 3600,
    };
    sendJson(res, 200, reply);
  }

  // ---- WebSocket ----------------------------------------------------------------------------------

  upgrade(req: IncomingMessage, socket: Duplex, head: Buffer, url: URL): void {
    if (url.pathname !== '/rpc') {
      socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    const n = ++this.#sockets;
    const token = url.searchParams.get('token') ?? '';
    const refused = this.#faults.take('refuse-upgrade');
    this.#log.upgrades.push({ socket: n, token, refused: !!refused, at: Date.now() });
    if (refused) {
      const status = refused.status ?? 503;
      socket.end(`HTTP/1.1 ${status} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
      return;
    }
    this.#wss.handleUpgrade(req, socket, head, (ws) => {
      const generation = this.#generation;
      const conn: Connection = { n, generation, ws, user: this.#tokens.get(token) ?? null, withheld: 0 };
      let closedByBroker = false;
      ws.on('message', (data) => this.#frame(conn, String(data), () => (closedByBroker = true)));
      ws.on('close', () => {
        if (conn.generation === this.#generation) this.#log.closes.push({ socket: n, by: closedByBroker ? 'broker' : 'client' });
      });
    });
  }

  #frame(conn: Connection, text: string, closing: () => void): void {
    let frame: { id?: unknown; method?: unknown; scope?: unknown; params?: unknown };
    try {
      frame = JSON.parse(text);
    } catch {
      return;
    }
    const method = typeof frame.method === 'string' ? frame.method : '';
    const scope = typeof frame.scope === 'string' ? frame.scope : '';
    this.#log.calls.push({ socket: conn.n, id: frame.id, method, scope, params: frame.params, at: Date.now() });
    const given = (frame.params ?? {}) as Record<string, unknown>;
    const matches = (f: CallMatch) =>
      (!f.method || f.method === method) && Object.entries(f.params ?? {}).every(([k, v]) => given[k] === v);
    const generation = this.#generation;
    const inFlight = (this.#inFlight.get(method) ?? 0) + 1;
    this.#inFlight.set(method, inFlight);
    this.#log.peakInFlight[method] = Math.max(this.#log.peakInFlight[method] ?? 0, inFlight);
    const answered = () => {
      if (generation === this.#generation) this.#inFlight.set(method, (this.#inFlight.get(method) ?? 1) - 1);
    };

    let reply: object;
    const forcedError = this.#faults.take('error', matches);
    if (forcedError) {
      const error: Record<string, unknown> = { code: forcedError.code };
      if (forcedError.message !== null) error.message = forcedError.message ?? `stand-in error ${forcedError.code}`;
      reply = { jsonrpc: '2.0', id: frame.id, error };
    } else if (conn.user === null) {
      reply = { jsonrpc: '2.0', id: frame.id, error: { code: ERROR_CODES.unauthenticated, message: 'invalid or expired token' } };
    } else {
      try {
        reply = { jsonrpc: '2.0', id: frame.id, result: this.graph.call(method, scope, frame.params) };
      } catch (err) {
        const code = err instanceof RpcFailure ? err.code : -32603;
        reply = { jsonrpc: '2.0', id: frame.id, error: { code, message: errorText(err) } };
      }
    }
    const send = () => {
      answered();
      if (conn.ws.readyState === conn.ws.OPEN) conn.ws.send(JSON.stringify(reply));
    };

    const close = this.#faults.find('close', matches);
    if (close) {
      // The call has run (a write has changed the graph); only its answer is lost.
      answered();
      conn.withheld += 1;
      if (conn.withheld >= (close.pending ?? 1)) {
        conn.withheld = 0;
        this.#faults.strike(close);
        closing();
        conn.ws.close(1011, 'stand-in closed the socket');
      }
      return;
    }
    if (this.#faults.take('noise')) {
      conn.ws.send('this is not json');
      conn.ws.send(JSON.stringify({ jsonrpc: '2.0', method: 'notification', params: { event: 'tick' } }));
      conn.ws.send(JSON.stringify({ jsonrpc: '2.0', id: 987654, result: 'nobody asked' }));
    }
    if (this.#faults.take('hold', matches)) {
      this.#held.push(send);
      return;
    }
    const late = this.#faults.take('late', matches);
    if (late) {
      setTimeout(send, late.ms + (late.spreadMs ? Math.random() * late.spreadMs : 0));
      return;
    }
    send();
  }
}
