// The platform API's stand-in: the second-factor codes (v1; neither call carries a credential,
// and a code checked here lets the account's next sign-in through), and the upload routes of
// both versions (uploadsApi.ts).

import type { IncomingMessage, ServerResponse } from 'node:http';
import { sendJson, sendText, type Service } from './frame';
import type { UploadsApi, UploadsApiCall, UploadsApiSeed } from './uploadsApi';

export interface PlatformApiSeed {
  /** The code every request sends (default "123456"). */
  mfaCode?: string;
  uploads?: UploadsApiSeed;
}

export type PlatformApiFault = { kind: 'mfa'; path: '/requestMfaCode' | '/submitMfaCode'; status: number; error?: string };

export interface PlatformApiLog {
  mfa: { path: string; body: Record<string, unknown>; status: number }[];
  uploads: UploadsApiCall[];
}

export class PlatformApi implements Service {
  readonly name = 'platform-api';
  #code = '123456';
  #faults: PlatformApiFault[] = [];
  #log: Omit<PlatformApiLog, 'uploads'> = { mfa: [] };
  /** Told of every address whose code was accepted. */
  onVerified: (email: string) => void = () => {};

  constructor(private readonly uploads?: UploadsApi) {}

  state(seed: unknown): void {
    const s = (seed ?? {}) as PlatformApiSeed;
    this.#code = s.mfaCode ?? '123456';
    this.#faults = [];
    this.#log = { mfa: [] };
    this.uploads?.state(s.uploads);
  }

  fault(given: unknown): void {
    this.#faults.push(given as PlatformApiFault);
  }

  log(): PlatformApiLog {
    return { ...this.#log, uploads: this.uploads?.log() ?? [] };
  }

  request(req: IncomingMessage, res: ServerResponse, url: URL, body: Buffer): void {
    const version = url.pathname.startsWith('/v2/') ? 2 : 1;
    const path = url.pathname.replace(/^\/v[12]/, '');
    if (this.uploads?.handles(version, path)) return this.uploads.request(req, res, version, path, body);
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
