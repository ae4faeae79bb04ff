// The identity provider's stand-ins: its Auth REST API (password sign-in, account lookup, token
// refresh) answering unsigned JWTs, and its document store's REST API (batch reads and
// queries), reached by the page's SDK through its emulator hooks. A user seeded with `mfa`
// is refused with the platform's blocking-function text until the platform API has checked a
// code for that address; the next sign-in then passes.

import { randomBytes } from 'node:crypto';
import type { IncomingMessage, ServerResponse } from 'node:http';
import { unsignedJwt } from '../unsignedJwt.mjs';
import { sendJson, sendText, type Service } from './frame';

export interface IdentityUser {
  uid: string;
  email: string;
  password: string;
  displayName?: string;
  /** The second factor the platform demands of this account. */
  mfa?: 'email' | 'both' | 'phoneNumber';
}

export interface IdentitySeed {
  users?: IdentityUser[];
  /** Lifetime of the ID tokens it issues, in seconds (default 3600). */
  tokenSecs?: number;
}

export interface IdentityLog {
  signIns: { email: string; status: number; mfa?: string }[];
  lookups: number;
  refreshes: number;
}


function formOrJson(body: Buffer): Record<string, string> {
  const text = body.toString('utf8');
  try {
    return JSON.parse(text);
  } catch {
    return Object.fromEntries(new URLSearchParams(text));
  }
}

function authError(res: ServerResponse, message: string): void {
  sendJson(res, 400, { error: { code: 400, message, errors: [{ message, domain: 'global', reason: 'invalid' }] } });
}

export class IdentityAuth implements Service {
  readonly name = 'identity';
  #users: IdentityUser[] = [];
  #tokenSecs = 3600;
  #verified = new Set<string>();
  #idTokens = new Map<string, IdentityUser>();
  #refreshTokens = new Map<string, IdentityUser>();
  #log: IdentityLog = { signIns: [], lookups: 0, refreshes: 0 };
  /** Told of every ID token issued, with the user's e-mail (the broker accepts them). */
  onToken: (token: string, email: string) => void = () => {};

  state(seed: unknown): void {
    const s = (seed ?? {}) as IdentitySeed;
    this.#users = s.users ?? [];
    this.#tokenSecs = s.tokenSecs ?? 3600;
    this.#verified.clear();
    this.#idTokens.clear();
    this.#refreshTokens.clear();
    this.#log = { signIns: [], lookups: 0, refreshes: 0 };
  }

  fault(): void {}

  log(): IdentityLog {
    return this.#log;
  }

  /** The platform has checked a code for this address: its next sign-in passes. */
  verify(email: string): void {
    this.#verified.add(email);
  }

  /** The user an ID token belongs to. */
  userOf(token: string): IdentityUser | undefined {
    return this.#idTokens.get(token);
  }

  #issue(user: IdentityUser) {
    const now = Math.floor(Date.now() / 1000);
    const idToken = unsignedJwt({
      iss: 'https://securetoken.google.com/stand-in',
      aud: 'stand-in',
      auth_time: now,
      iat: now,
      exp: now + this.#tokenSecs,
      sub: user.uid,
      user_id: user.uid,
      email: user.email,
      jti: randomBytes(6).toString('hex'),
      firebase: { sign_in_provider: 'password', identities: { email: [user.email] } },
    });
    const refreshToken = `rt.${randomBytes(12).toString('base64url')}`;
    this.#idTokens.set(idToken, user);
    this.#refreshTokens.set(refreshToken, user);
    this.onToken(idToken, user.email);
    return { idToken, refreshToken, expiresIn: String(this.#tokenSecs) };
  }

  request(req: IncomingMessage, res: ServerResponse, url: URL, body: Buffer): void {
    const route = `${req.method} ${url.pathname}`;
    const given = formOrJson(body);
    if (route === 'POST /identitytoolkit.googleapis.com/v1/accounts:signInWithPassword') {
      const user = this.#users.find((u) => u.email === given.email && u.password === given.password);
      if (!user) {
        this.#log.signIns.push({ email: String(given.email), status: 400 });
        return authError(res, 'INVALID_LOGIN_CREDENTIALS');
      }
      if (user.mfa && !this.#verified.delete(user.email)) {
        this.#log.signIns.push({ email: user.email, status: 400, mfa: user.mfa });
        const details = JSON.stringify({
          error: { details: `MFA:${user.mfa}`, message: 'Multi-factor authentication required', status: 'PERMISSION_DENIED' },
        });
        return authError(res, `BLOCKING_FUNCTION_ERROR_RESPONSE : HTTP Cloud Function returned an error: ${details}`);
      }
      this.#log.signIns.push({ email: user.email, status: 200 });
      const issued = this.#issue(user);
      return sendJson(res, 200, {
        kind: 'identitytoolkit#VerifyPasswordResponse',
        localId: user.uid,
        email: user.email,
        displayName: user.displayName ?? '',
        registered: true,
        ...issued,
      });
    }
    if (route === 'POST /identitytoolkit.googleapis.com/v1/accounts:lookup') {
      this.#log.lookups++;
      const user = this.#idTokens.get(String(given.idToken));
      if (!user) return authError(res, 'INVALID_ID_TOKEN');
      return sendJson(res, 200, {
        kind: 'identitytoolkit#GetAccountInfoResponse',
        users: [
          {
            localId: user.uid,
            email: user.email,
            displayName: user.displayName,
            emailVerified: true,
            providerUserInfo: [{ providerId: 'password', email: user.email, federatedId: user.email, rawId: user.email }],
            createdAt: '1700000000000',
            lastLoginAt: String(Date.now()),
          },
        ],
      });
    }
    if (route === 'POST /securetoken.googleapis.com/v1/token') {
      this.#log.refreshes++;
      const user = this.#refreshTokens.get(String(given.refresh_token));
      if (!user) return authError(res, 'INVALID_REFRESH_TOKEN');
      const issued = this.#issue(user);
      return sendJson(res, 200, {
        access_token: issued.idToken,
        id_token: issued.idToken,
        refresh_token: issued.refreshToken,
        expires_in: issued.expiresIn,
        token_type: 'Bearer',
        user_id: user.uid,
        project_id: 'stand-in',
      });
    }
    sendText(res, 404, `no route ${route}`);
  }
}

// ---- document store -----------------------------------------------------------------------------

export interface DocumentSeed {
  /** Documents by path ("users/u1"), with plain JSON fields. */
  documents?: Record<string, Record<string, unknown>>;
}

export interface DocumentQuery {
  collection: string;
  filters: { field: string; op: string; value: unknown }[];
  authorised: boolean;
}

export interface DocumentLog {
  reads: { path: string; found: boolean; authorised: boolean }[];
  queries: DocumentQuery[];
}

type Value = Record<string, unknown>;

function encode(value: unknown): Value {
  if (value === null || value === undefined) return { nullValue: null };
  if (typeof value === 'string') return { stringValue: value };
  if (typeof value === 'boolean') return { booleanValue: value };
  if (typeof value === 'number') return Number.isInteger(value) ? { integerValue: String(value) } : { doubleValue: value };
  if (Array.isArray(value)) return { arrayValue: { values: value.map(encode) } };
  return { mapValue: { fields: encodeFields(value as Record<string, unknown>) } };
}

function encodeFields(data: Record<string, unknown>): Record<string, Value> {
  return Object.fromEntries(Object.entries(data).map(([k, v]) => [k, encode(v)]));
}

function decode(value: Value): unknown {
  if ('stringValue' in value) return value.stringValue;
  if ('booleanValue' in value) return value.booleanValue;
  if ('integerValue' in value) return Number(value.integerValue);
  if ('doubleValue' in value) return value.doubleValue;
  if ('nullValue' in value) return null;
  if ('referenceValue' in value) return String(value.referenceValue).split('/').pop();
  if ('arrayValue' in value) return ((value.arrayValue as { values?: Value[] }).values ?? []).map(decode);
  return value;
}

const STAMP = '2026-01-01T00:00:00.000000Z';

export class DocumentStore implements Service {
  readonly name = 'documents';
  #docs = new Map<string, Record<string, unknown>>();
  #log: DocumentLog = { reads: [], queries: [] };
  /** Whether a bearer token is one the identity stand-in issued. */
  knownToken: (token: string) => boolean = () => false;

  state(seed: unknown): void {
    const s = (seed ?? {}) as DocumentSeed;
    this.#docs = new Map(Object.entries(s.documents ?? {}));
    this.#log = { reads: [], queries: [] };
  }

  fault(): void {}

  log(): DocumentLog {
    return this.#log;
  }

  #document(root: string, path: string) {
    return { name: `${root}/${path}`, fields: encodeFields(this.#docs.get(path) ?? {}), createTime: STAMP, updateTime: STAMP };
  }

  request(req: IncomingMessage, res: ServerResponse, url: URL, body: Buffer): void {
    const m = /^\/v1\/(projects\/[^/]+\/databases\/[^/]+\/documents)(.*):(batchGet|runQuery)$/.exec(
      decodeURIComponent(url.pathname),
    );
    if (req.method !== 'POST' || !m) return sendText(res, 404, `no route ${req.method} ${url.pathname}`);
    const [, root, parent, verb] = m;
    const auth = req.headers.authorization ?? '';
    const authorised = auth.startsWith('Bearer ') && this.knownToken(auth.slice(7));
    const given = JSON.parse(body.toString('utf8') || '{}');
    if (verb === 'batchGet') {
      const answers = (given.documents as string[]).map((name) => {
        const path = name.slice(root.length + 1);
        const found = this.#docs.has(path);
        this.#log.reads.push({ path, found, authorised });
        return found ? { found: this.#document(root, path), readTime: STAMP } : { missing: name, readTime: STAMP };
      });
      return sendJson(res, 200, answers);
    }
    const q = given.structuredQuery ?? {};
    const collection: string = q.from?.[0]?.collectionId ?? '';
    const where = q.where ?? {};
    const raw: { fieldFilter: { field: { fieldPath: string }; op: string; value: Value } }[] = where.compositeFilter
      ? where.compositeFilter.filters
      : where.fieldFilter
        ? [where]
        : [];
    const filters = raw.map((f) => ({ field: f.fieldFilter.field.fieldPath, op: f.fieldFilter.op, value: decode(f.fieldFilter.value) }));
    this.#log.queries.push({ collection, filters, authorised });
    if (filters.some((f) => f.op === 'IN' && Array.isArray(f.value) && f.value.length > 30)) {
      const message = "'IN' supports up to 30 comparison values.";
      return sendJson(res, 400, { error: { code: 400, message, status: 'INVALID_ARGUMENT' } });
    }
    const prefix = `${parent ? parent.slice(1) + '/' : ''}${collection}/`;
    const matches = [...this.#docs.keys()].filter((path) => {
      if (!path.startsWith(prefix) || path.slice(prefix.length).includes('/')) return false;
      const id = path.slice(prefix.length);
      const data = this.#docs.get(path)!;
      return filters.every(({ field, op, value }) => {
        const actual = field === '__name__' ? id : data[field];
        if (op === 'EQUAL') return actual === value;
        if (op === 'ARRAY_CONTAINS') return Array.isArray(actual) && actual.includes(value);
        if (op === 'IN') return Array.isArray(value) && value.includes(actual);
        return false;
      });
    });
    if (matches.length === 0) return sendJson(res, 200, [{ readTime: STAMP }]);
    sendJson(
      res,
      200,
      matches.map((path) => ({ document: this.#document(root, path), readTime: STAMP })),
    );
  }
}
