// The Auth0 tenant's stand-in: /authorize keeps the PKCE challenge and the state and redirects
// to the application with a code; /oauth/token gives tokens only for the verifier whose SHA-256
// is that challenge; /userinfo names the user of an access token.

import { createHash, randomBytes } from 'node:crypto';
import type { IncomingMessage, ServerResponse } from 'node:http';
import { sendJson, sendText, type Service } from './frame';
import { unsignedJwt } from '../unsignedJwt.mjs';

export interface Auth0Seed {
  user?: { sub: string; email?: string; name?: string };
  /** Leave `expires_in` out of the token answer. */
  noExpiry?: boolean;
}

export type Auth0Fault = { kind: 'deny' };

export interface Auth0Log {
  authorizations: { clientId: string; redirectUri: string; method: string; keys: string[] }[];
  exchanges: { status: number; pkce: 'ok' | 'mismatch' | 'unknown code' }[];
  userinfo: { status: number }[];
}

interface Pending {
  challenge: string;
  redirectUri: string;
}

export class Auth0 implements Service {
  readonly name = 'auth0';
  #user: NonNullable<Auth0Seed['user']> = { sub: 'auth0|stand-in', email: 'auth0.user@studio.test', name: 'Auth Zero' };
  #noExpiry = false;
  #deny = false;
  #codes = new Map<string, Pending>();
  #tokens = new Set<string>();
  #log: Auth0Log = { authorizations: [], exchanges: [], userinfo: [] };
  /** Told of every access token issued, with the user's label (the broker accepts them). */
  onToken: (token: string, label: string) => void = () => {};

  state(seed: unknown): void {
    const s = (seed ?? {}) as Auth0Seed;
    if (s.user) this.#user = s.user;
    this.#noExpiry = !!s.noExpiry;
    this.#deny = false;
    this.#codes.clear();
    this.#tokens.clear();
    this.#log = { authorizations: [], exchanges: [], userinfo: [] };
  }

  fault(given: unknown): void {
    if ((given as Auth0Fault).kind === 'deny') this.#deny = true;
  }

  log(): Auth0Log {
    return this.#log;
  }

  request(req: IncomingMessage, res: ServerResponse, url: URL, body: Buffer): void {
    const route = `${req.method} ${url.pathname}`;
    if (route === 'GET /authorize') {
      const q = url.searchParams;
      const redirectUri = q.get('redirect_uri') ?? '';
      this.#log.authorizations.push({
        clientId: q.get('client_id') ?? '',
        redirectUri,
        method: q.get('code_challenge_method') ?? '',
        keys: [...q.keys()],
      });
      const back = new URLSearchParams();
      if (this.#deny) {
        this.#deny = false;
        back.set('error', 'access_denied');
        back.set('error_description', 'The user refused');
      } else {
        const code = randomBytes(9).toString('base64url');
        this.#codes.set(code, { challenge: q.get('code_challenge') ?? '', redirectUri });
        back.set('code', code);
      }
      back.set('state', q.get('state') ?? '');
      res.writeHead(302, { Location: `${redirectUri}?${back}` });
      res.end();
      return;
    }
    if (route === 'POST /oauth/token') {
      const form = new URLSearchParams(body.toString('utf8'));
      const pending = this.#codes.get(form.get('code') ?? '');
      this.#codes.delete(form.get('code') ?? '');
      if (!pending) {
        this.#log.exchanges.push({ status: 403, pkce: 'unknown code' });
        return sendJson(res, 403, { error: 'invalid_grant', error_description: 'Unknown or used code' });
      }
      const digest = createHash('sha256').update(form.get('code_verifier') ?? '', 'utf8').digest('base64url');
      if (digest !== pending.challenge || form.get('redirect_uri') !== pending.redirectUri) {
        this.#log.exchanges.push({ status: 403, pkce: 'mismatch' });
        return sendJson(res, 403, { error: 'invalid_grant', error_description: 'PKCE verification failed' });
      }
      this.#log.exchanges.push({ status: 200, pkce: 'ok' });
      const now = Math.floor(Date.now() / 1000);
      const accessToken = unsignedJwt({ sub: this.#user.sub, email: this.#user.email, iat: now, exp: now + 7200 });
      this.#tokens.add(accessToken);
      this.onToken(accessToken, this.#user.email ?? this.#user.sub);
      const answer: Record<string, unknown> = { access_token: accessToken, refresh_token: 'rt-auth0', token_type: 'Bearer' };
      if (!this.#noExpiry) answer.expires_in = 7200;
      return sendJson(res, 200, answer);
    }
    if (route === 'GET /userinfo') {
      const auth = req.headers.authorization ?? '';
      const ok = auth.startsWith('Bearer ') && this.#tokens.has(auth.slice(7));
      this.#log.userinfo.push({ status: ok ? 200 : 401 });
      return ok ? sendJson(res, 200, this.#user) : sendText(res, 401, 'Unauthorized');
    }
    sendText(res, 404, `no route ${route}`);
  }
}
