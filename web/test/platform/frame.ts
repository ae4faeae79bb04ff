// The frame every stand-in service runs in: HTTPS on 127.0.0.1 for "localhost", CORS for
// any page origin, and the control routes through which tests seed state, arm faults and
// read what arrived:
//
//   POST /__test/state   replaces the service's state with the JSON seed (and clears faults and log);
//                        answers what the service says of its new state (null when nothing)
//   POST /__test/fault   arms one fault
//   GET  /__test/log     what the service received

import type { IncomingMessage, ServerResponse } from 'node:http';
import { createServer as createPlainServer } from 'node:http';
import { createServer } from 'node:https';
import type { AddressInfo } from 'node:net';
import type { Duplex } from 'node:stream';
import type { Certificate } from './certificate';

/** How often an armed fault strikes: a count (1 when absent) or for as long as the state lasts. */
export type Times = number | 'always';

export interface Armed<F> {
  fault: F;
  left: Times;
}

/** The faults armed for one service: each strikes `times` and is then gone. */
export class FaultList<F extends { kind: string; times?: Times }> {
  #armed: Armed<F>[] = [];

  arm(fault: F): void {
    this.#armed.push({ fault, left: fault.times ?? 1 });
  }

  clear(): void {
    this.#armed = [];
  }

  /** The first armed fault of `kind` that `match` accepts, left armed. */
  find<K extends F['kind']>(kind: K, match: (f: Extract<F, { kind: K }>) => boolean = () => true) {
    return this.#armed.find((a) => a.fault.kind === kind && match(a.fault as Extract<F, { kind: K }>))
      ?.fault as Extract<F, { kind: K }> | undefined;
  }

  /** One strike of an armed fault; it is gone once its strikes are used up. */
  strike(fault: F): void {
    const entry = this.#armed.find((a) => a.fault === fault);
    if (!entry || entry.left === 'always') return;
    entry.left -= 1;
    if (entry.left <= 0) this.#armed.splice(this.#armed.indexOf(entry), 1);
  }

  /** `find`, used up by one strike. */
  take<K extends F['kind']>(kind: K, match?: (f: Extract<F, { kind: K }>) => boolean) {
    const fault = this.find(kind, match);
    if (fault) this.strike(fault);
    return fault;
  }
}

export interface Service {
  readonly name: string;
  /** Replaces the state with a seed; faults and log start empty. Answers what tests need to know of it. */
  state(seed: unknown): unknown;
  fault(given: unknown): void;
  log(): unknown;
  request(req: IncomingMessage, res: ServerResponse, url: URL, body: Buffer): void | Promise<void>;
  /** Milliseconds to hold back after each MiB of this request's body (a slow reader), if any. */
  bodyDelay?(req: IncomingMessage, url: URL): number | undefined;
  upgrade?(req: IncomingMessage, socket: Duplex, head: Buffer, url: URL): void;
  /** The service's own address, once it listens. */
  listening?(url: string): void;
  stop?(): void;
}

export interface Listening {
  url: string;
  port: number;
  close(): Promise<void>;
}

const EXPOSED = 'ETag, Content-Range, Content-Length';

function corsHeaders(req: IncomingMessage): Record<string, string> {
  const origin = req.headers.origin;
  return origin ? { 'Access-Control-Allow-Origin': origin, 'Access-Control-Expose-Headers': EXPOSED, Vary: 'Origin' } : {};
}

export function sendJson(res: ServerResponse, status: number, value: unknown, headers: Record<string, string> = {}) {
  const body = JSON.stringify(value);
  res.writeHead(status, { ...headers, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

export function sendText(res: ServerResponse, status: number, text: string, headers: Record<string, string> = {}) {
  res.writeHead(status, { ...headers, 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function readBody(req: IncomingMessage, msPerMiB = 0): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    let sinceRest = 0;
    req.on('data', (c: Buffer) => {
      chunks.push(c);
      sinceRest += c.length;
      if (msPerMiB > 0 && sinceRest >= 1 << 20) {
        // Reading no further for a while leaves the sender blocked on a full socket.
        sinceRest = 0;
        req.pause();
        setTimeout(() => req.resume(), msPerMiB);
      }
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function parseJson(body: Buffer): unknown {
  return body.length === 0 ? {} : JSON.parse(body.toString('utf8'));
}

/**
 * Serves one service on 127.0.0.1:`port` (0: any free port) under the certificate, or over plain
 * http for a null certificate (for a client that speaks nothing else to a local address).
 */
export async function serve(service: Service, port: number, certificate: Certificate | null): Promise<Listening> {
  const handler = async (req: IncomingMessage, res: ServerResponse) => {
    const cors = corsHeaders(req);
    for (const [k, v] of Object.entries(cors)) res.setHeader(k, v);
    if (req.method === 'OPTIONS') {
      res.writeHead(204, {
        'Access-Control-Allow-Methods': 'GET, HEAD, PUT, POST, DELETE, OPTIONS',
        'Access-Control-Allow-Headers': req.headers['access-control-request-headers'] ?? '*',
        'Access-Control-Max-Age': '600',
      });
      res.end();
      return;
    }
    const url = new URL(req.url ?? '/', 'https://localhost');
    try {
      const body = await readBody(req, service.bodyDelay?.(req, url) ?? 0);
      if (url.pathname.startsWith('/__test/')) {
        const route = `${req.method} ${url.pathname}`;
        if (route === 'POST /__test/state') return sendJson(res, 200, service.state(parseJson(body)) ?? null);
        if (route === 'POST /__test/fault') service.fault(parseJson(body));
        else if (route === 'GET /__test/log') return sendJson(res, 200, service.log());
        else return sendText(res, 404, `no control route ${route}`);
        return sendJson(res, 200, null);
      }
      await service.request(req, res, url, body);
    } catch (err) {
      if (!res.headersSent) sendText(res, 500, `stand-in ${service.name} failed: ${String(err)}`);
    }
  };
  const server = certificate
    ? createServer({ cert: certificate.cert, key: certificate.key }, handler)
    : createPlainServer(handler);
  // Clients reuse idle connections; on a loaded machine the default 5 s idle close can cross a
  // request already on its way, which then fails with ECONNRESET. `close` ends them all anyway.
  server.keepAliveTimeout = 120_000;
  server.on('upgrade', (req: IncomingMessage, socket: Duplex, head: Buffer) => {
    const url = new URL(req.url ?? '/', 'https://localhost');
    if (service.upgrade) service.upgrade(req, socket, head, url);
    else socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
  });
  await new Promise<void>((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve());
  });
  const actual = (server.address() as AddressInfo).port;
  const url = `${certificate ? 'https' : 'http'}://localhost:${actual}`;
  service.listening?.(url);
  return {
    url,
    port: actual,
    close: () =>
      new Promise<void>((resolve) => {
        service.stop?.();
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
