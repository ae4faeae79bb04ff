// The broker session: who is signed in to the platform's broker, with which token, tenant
// and lifetime. It survives a restart: the record (without its token) in local storage, the
// token in the system keyring through the core. A page without a keyring keeps the session
// for its own life only; the token is never written anywhere else.
//
// Writes are serialised and only the newest value is written: the keyring first, the record
// second, so a record never points at a token that was not kept. Reading the token back is
// a core command, so the store starts null and `sessionRestored` settles once the stored
// session has been taken or dropped; a sign-in made meanwhile wins over it.

import { get, writable, type Writable } from 'svelte/store';
import { secretDelete, secretRead, secretSave } from '../core';
import { disposeBrokerClient } from './client';

export type AuthSource = 'broker' | 'auth0' | 'firebase';

export interface Qrv2Session {
  /** Without a trailing "/". */
  baseUrl: string;
  token: string;
  user: string;
  tenantId: string | null;
  /** Epoch milliseconds. */
  expiresAt: number;
  authSource: AuthSource;
}

export const SESSION_STORAGE_KEY = 'velkora.qrv2.session.v1';
const TOKEN_ACCOUNT = 'qrv2-session-token';
const AUTH_SOURCES: readonly string[] = ['broker', 'auth0', 'firebase'];

const value = writable<Qrv2Session | null>(null);
/** Counts changes, so that a restore finishing late can tell it was overtaken. */
let changes = 0;

function change(next: Qrv2Session | null): void {
  changes++;
  value.set(next);
  persist(next);
}

/** The session or null; every change is persisted. */
export const qrv2Session: Writable<Qrv2Session | null> = {
  subscribe: value.subscribe,
  set: change,
  update: (fn) => change(fn(get(value))),
};

// ---- persistence ------------------------------------------------------------------------------

/** The token the keyring is known to hold, so that a tenant change does not write it again. */
let keptToken: string | null = null;
let queued: { next: Qrv2Session | null } | null = null;
let writing: Promise<void> | null = null;

function persist(next: Qrv2Session | null): void {
  queued = { next };
  writing ??= drain();
}

async function drain(): Promise<void> {
  try {
    while (queued) {
      const { next } = queued;
      queued = null;
      await write(next);
    }
  } finally {
    writing = null;
  }
}

function removeRecord(): void {
  try {
    localStorage.removeItem(SESSION_STORAGE_KEY);
  } catch {
    // storage errors are ignored
  }
}

async function write(next: Qrv2Session | null): Promise<void> {
  if (next === null) {
    removeRecord();
    keptToken = null;
    try {
      await secretDelete(TOKEN_ACCOUNT);
    } catch (err) {
      console.warn('[qrv2] the session token could not be removed from the keyring:', err);
    }
    return;
  }
  if (next.token !== keptToken) {
    try {
      await secretSave(TOKEN_ACCOUNT, next.token);
      keptToken = next.token;
    } catch (err) {
      keptToken = null;
      removeRecord();
      console.warn('[qrv2] the session token could not be kept in the keyring; the session ends with this window:', err);
      return;
    }
  }
  const record: StoredRecord = {
    baseUrl: next.baseUrl,
    user: next.user,
    tenantId: next.tenantId,
    expiresAt: next.expiresAt,
    authSource: next.authSource,
  };
  try {
    localStorage.setItem(SESSION_STORAGE_KEY, JSON.stringify(record));
  } catch {
    // storage errors are ignored
  }
}

/** Settles once every change made so far has been written (or has failed to be). */
export async function sessionWritesDone(): Promise<void> {
  while (writing) await writing;
}

// ---- restore ----------------------------------------------------------------------------------

type StoredRecord = Omit<Qrv2Session, 'token'>;

/** The stored record when it can be a live session; null when it cannot; undefined when there is none. */
function readRecord(): StoredRecord | null | undefined {
  let text: string | null;
  try {
    text = localStorage.getItem(SESSION_STORAGE_KEY);
  } catch {
    return undefined;
  }
  if (text === null) return undefined;
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  if (parsed === null || typeof parsed !== 'object') return null;
  const r = parsed as Record<string, unknown>;
  if (typeof r.baseUrl !== 'string' || typeof r.user !== 'string') return null;
  if (typeof r.expiresAt !== 'number' || !(r.expiresAt > Date.now())) return null;
  return {
    baseUrl: r.baseUrl,
    user: r.user,
    tenantId: typeof r.tenantId === 'string' ? r.tenantId : null,
    expiresAt: r.expiresAt,
    authSource: AUTH_SOURCES.includes(r.authSource as string) ? (r.authSource as AuthSource) : 'broker',
  };
}

async function restore(): Promise<void> {
  const before = changes;
  const record = readRecord();
  if (record === undefined) return;
  let token: string | null = null;
  if (record) {
    try {
      token = await secretRead(TOKEN_ACCOUNT);
    } catch (err) {
      console.warn('[qrv2] the session token could not be read from the keyring:', err);
    }
  }
  if (changes !== before) return;
  if (record && typeof token === 'string' && token !== '') {
    keptToken = token;
    change({ ...record, token });
  } else {
    // Expired, unreadable or without its token: dropped, with whatever token is left.
    change(null);
  }
}

/** Settles when the stored session has been restored or dropped; never rejects. */
export const sessionRestored: Promise<void> = restore();

// ---- session functions ------------------------------------------------------------------------

let idTokenWatchStop: (() => void) | null = null;

/** What `signOut` calls to end the identity provider's ID-token watch; null for none. */
export function setIdTokenWatchStop(stop: (() => void) | null): void {
  idTokenWatchStop = stop;
}

function stopIdTokenWatch(): void {
  const stop = idTokenWatchStop;
  idTokenWatchStop = null;
  try {
    stop?.();
  } catch (err) {
    console.warn('[qrv2] stopping the ID-token watch failed:', err);
  }
}

/**
 * Replaces the session; it expires `lifetimeSecs` from now. Only a session of the identity
 * provider keeps its ID-token watch: any other would have its token replaced by one the broker
 * does not take for it at the provider's next refresh.
 */
export function signIn(
  baseUrl: string,
  token: string,
  user: string,
  lifetimeSecs: number,
  tenantId: string | null = null,
  authSource: AuthSource = 'broker',
): void {
  change({
    baseUrl: baseUrl.replace(/\/+$/, ''),
    token,
    user,
    tenantId,
    expiresAt: Date.now() + lifetimeSecs * 1000,
    authSource,
  });
  if (authSource !== 'firebase') stopIdTokenWatch();
}

/** A new token and lifetime for the current session; nothing happens without one. */
export function refreshSessionToken(token: string, lifetimeSecs: number): void {
  const session = get(value);
  if (session) change({ ...session, token, expiresAt: Date.now() + lifetimeSecs * 1000 });
}

export function setTenant(tenantId: string): void {
  const session = get(value);
  if (!session) throw new Error('No QRV 2.0 session to set tenant on.');
  change({ ...session, tenantId });
}

export function clearTenant(): void {
  const session = get(value);
  if (session) change({ ...session, tenantId: null });
}

/** Ends the session, the ID-token watch and the shared broker client. */
export function signOut(): void {
  change(null);
  stopIdTokenWatch();
  disposeBrokerClient();
}

export function currentQrv2Session(): Qrv2Session | null {
  return get(value);
}

/** A session that has not expired and has a tenant. */
export function hasActiveQrv2Session(): boolean {
  const session = get(value);
  return session !== null && session.expiresAt > Date.now() && !!session.tenantId;
}

/** The session functions with the store, for start-up code that loads them on demand. */
export const qrv2SessionModule = {
  qrv2Session,
  sessionRestored,
  signIn,
  signOut,
  setTenant,
  clearTenant,
  refreshSessionToken,
  currentQrv2Session,
  hasActiveQrv2Session,
};
