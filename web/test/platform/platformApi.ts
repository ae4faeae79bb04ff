// The platform API's stand-in, v1 routes: the second-factor codes. Neither call carries a
// credential. A code checked here lets the account's next sign-in through.

import type { IncomingMessage, ServerResponse } from 'node:http';
import { sendJson, sendText, type Service } from './frame';

export interface PlatformApiSeed {
  /** The code every request sends (default "123456"). */
  mfaCode?: string;
}

export type PlatformApiFault = { kind: 'mfa'; path: '/requestMfaCode' | '/submitMfaCode'; status: number; error?: string };

export interface MfaLogEntry {
  path: string;
  body: Record<string, unknown>;
  status: number;
}

/** The platform API's own log, and under each added route group's key that group's log. */
export type PlatformApiLog<R extends ApiRoutes = never> = { mfa: MfaLogEntry[] } & {
  [G in R as G['key']]: ReturnType<G['log']>;
};

/**
 * Further routes served on the platform API's address, each group with its seed (the seed's
 * member `key`), its faults (those whose `routes` is `key`) and its log (the log's member `key`).
 */
export interface ApiRoutes {
  readonly key: string;
  state(seed: unknown): void;
  fault(given: unknown): void;
  log(): unknown;
  /** Answers a request of its own and says true; says false for anyone else's. */
  handle(req: IncomingMessage, res: ServerResponse, url: URL, body: Buffer): boolean | Promise<boolean>;
}

export class PlatformApi<R extends ApiRoutes = never> implements Service {
  readonly name = 'platform-api';
  #code = '123456';
  #faults: PlatformApiFault[] = [];
  #log: PlatformApiLog = { mfa: [] };
  #routes: ApiRoutes[] = [];
  /** Told of every address whose code was accepted. */
  onVerified: (email: string) => void = () => {};

  state(seed: unknown): void {
    const s = (seed ?? {}) as PlatformApiSeed;
    this.#code = s.mfaCode ?? '123456';
    this.#faults = [];
    this.#log = { mfa: [] };
    for (const r of this.#routes) r.state((seed as Record<string, unknown> | null)?.[r.key]);
  }

  /** Serves `routes` beside the platform API's own; the answer is this API, its log typed with theirs. */
  extend<G extends ApiRoutes[]>(...routes: G): PlatformApi<R | G[number]> {
    this.#routes.push(...routes);
    return this as PlatformApi<R | G[number]>;
  }

  fault(given: unknown): void {
    const owner = this.#routes.find((r) => r.key === (given as { routes?: unknown }).routes);
    if (owner) owner.fault(given);
    else this.#faults.push(given as PlatformApiFault);
  }

  log(): PlatformApiLog<R> {
    return Object.assign({ ...this.#log }, ...this.#routes.map((r) => ({ [r.key]: r.log() }))) as PlatformApiLog<R>;
  }

  async request(req: IncomingMessage, res: ServerResponse, url: URL, body: Buffer): Promise<void> {
    for (const r of this.#routes) if (await r.handle(req, res, url, body)) return;
    const path = url.pathname.replace(/^\/v1/, '');
    if (req.method !== 'POST' || (path !== '/requestMfaCode' && path !== '/submitMfaCode')) {
      return sendText(res, 404, `no route ${req.method} ${url.pathname}`);
    }
    let given: Record<string, unknown> = {};
    try {
      given = JSON.parse(body.toString('utf8'));
    } catch {
      // answered as a bad request below
    }
    const answer = (status: number, value: unknown) => {
      this.#log.mfa.push({ path, body: given, status });
      sendJson(res, status, value);
    };
    const fault = this.#faults.findIndex((f) => f.path === path);
    if (fault >= 0) {
      const [f] = this.#faults.splice(fault, 1);
      return answer(f.status, f.error === undefined ? {} : { error: f.error });
    }
    if (typeof given.email !== 'string' || given.email === '') return answer(400, { error: 'email is required' });
    if (path === '/requestMfaCode') {
      if (given.method !== 'email' && given.method !== 'phoneNumber') return answer(400, { error: 'unknown method' });
      return answer(200, { ok: true });
    }
    if (given.code !== this.#code) return answer(400, { error: 'Invalid verification code' });
    this.onVerified(given.email);
    answer(200, { ok: true });
  }
}
