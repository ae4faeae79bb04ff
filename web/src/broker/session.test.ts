// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeKeyring, installFakeCore } from '../../test/fakeCore';

const KEY = 'velkora.qrv2.session.v1';
const HOUR = 3_600_000;

/** A fresh copy of the module, as a page load gives: it restores at import. */
async function loadSession() {
  vi.resetModules();
  return import('./session');
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

beforeEach(() => {
  localStorage.clear();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
});

describe('restore at page load', () => {
  const stored = (over: Record<string, unknown> = {}) =>
    JSON.stringify({
      baseUrl: 'https://broker.test',
      user: 'ann@studio.test',
      tenantId: 't1',
      expiresAt: Date.now() + HOUR,
      authSource: 'auth0',
      ...over,
    });

  it.each([
    ['a live session', stored(), 'tok-1', true],
    ['an expired one', stored({ expiresAt: Date.now() - 1 }), 'tok-1', false],
    ['a record that does not parse', '{"baseUrl":', 'tok-1', false],
    ['a record whose user is not a text', stored({ user: 7 }), 'tok-1', false],
    ['a record without its expiry', stored({ expiresAt: '2099-01-01' }), 'tok-1', false],
    ['a record whose token is not in the keyring', stored(), null, false],
  ])('takes %s: %s', async (_case, record, token, restored) => {
    const keyring = fakeKeyring();
    if (token) keyring.items.set('qrv2-session-token', token);
    localStorage.setItem(KEY, record);
    installFakeCore(keyring.handlers);
    const session = await loadSession();
    expect(session.currentQrv2Session()).toBeNull();
    await session.sessionRestored;
    await session.sessionWritesDone();
    if (restored) {
      expect(session.currentQrv2Session()).toEqual({ ...JSON.parse(record), token });
      expect(localStorage.getItem(KEY)).toBe(record);
    } else {
      expect(session.currentQrv2Session()).toBeNull();
      expect(localStorage.getItem(KEY)).toBeNull();
      expect(keyring.items.size).toBe(0);
    }
  });

  it('drops the session when the keyring cannot be read', async () => {
    localStorage.setItem(KEY, stored());
    installFakeCore({
      secret_read: () => {
        throw 'keyring read failed: The name org.freedesktop.secrets was not provided by any .service files';
      },
      secret_delete: () => null,
    });
    const session = await loadSession();
    await session.sessionRestored;
    await session.sessionWritesDone();
    expect(session.currentQrv2Session()).toBeNull();
    expect(localStorage.getItem(KEY)).toBeNull();
  });

  it('asks the keyring nothing when nothing is stored', async () => {
    const core = installFakeCore(fakeKeyring().handlers);
    const session = await loadSession();
    await session.sessionRestored;
    expect(core.names()).toEqual([]);
  });

  it('lets a sign-in made while the token is being read win', async () => {
    localStorage.setItem(KEY, stored());
    const read = deferred<string | null>();
    const keyring = fakeKeyring();
    installFakeCore({ ...keyring.handlers, secret_read: () => read.promise });
    const session = await loadSession();
    session.signIn('https://broker.test', 'tok-new', 'bo', 60);
    read.resolve('tok-old');
    await session.sessionRestored;
    await session.sessionWritesDone();
    expect(session.currentQrv2Session()).toMatchObject({ token: 'tok-new', user: 'bo', tenantId: null });
    expect(keyring.items.get('qrv2-session-token')).toBe('tok-new');
    expect(JSON.parse(localStorage.getItem(KEY) ?? 'null')).toMatchObject({ user: 'bo' });
  });
});

describe('persistence', () => {
  it('keeps the token in the keyring and out of every local-storage value', async () => {
    const keyring = fakeKeyring();
    const core = installFakeCore(keyring.handlers);
    const session = await loadSession();
    vi.useFakeTimers({ toFake: ['Date'], now: 1_700_000_000_000 });
    session.signIn('https://broker.test/', 'tok-secret-123', 'ann', 3600, 't1', 'broker');
    await session.sessionWritesDone();
    expect(core.calls).toEqual([{ cmd: 'secret_save', args: { account: 'qrv2-session-token', secret: 'tok-secret-123' } }]);
    expect(JSON.parse(localStorage.getItem(KEY) ?? 'null')).toEqual({
      baseUrl: 'https://broker.test',
      user: 'ann',
      tenantId: 't1',
      expiresAt: 1_700_000_000_000 + 3_600_000,
      authSource: 'broker',
    });
    for (let i = 0; i < localStorage.length; i++) {
      expect(localStorage.getItem(localStorage.key(i) ?? '')).not.toContain('tok-secret-123');
    }
    // A tenant change rewrites the record, not the keyring.
    session.setTenant('t2');
    await session.sessionWritesDone();
    expect(core.names()).toEqual(['secret_save']);
    expect(JSON.parse(localStorage.getItem(KEY) ?? 'null')).toMatchObject({ tenantId: 't2' });
  });

  it('writes no record when the keyring refuses the token, and removes an older one', async () => {
    localStorage.setItem(KEY, JSON.stringify({ baseUrl: 'https://old', user: 'x', expiresAt: 1 }));
    installFakeCore({
      secret_read: () => null,
      secret_delete: () => null,
      secret_save: () => {
        throw 'keyring save failed: Cannot create an item in a locked collection';
      },
    });
    const session = await loadSession();
    await session.sessionRestored;
    session.signIn('https://broker.test', 'tok-1', 'ann', 3600);
    await session.sessionWritesDone();
    expect(localStorage.getItem(KEY)).toBeNull();
    // The page keeps the session for its own life.
    expect(session.currentQrv2Session()).toMatchObject({ token: 'tok-1' });
  });

  it('writes one change at a time, and only the newest of those made meanwhile', async () => {
    const keyring = fakeKeyring();
    const firstSave = deferred<null>();
    let saves = 0;
    const core = installFakeCore({
      ...keyring.handlers,
      secret_save: async (args) => {
        if (++saves === 1) await firstSave.promise;
        return keyring.handlers.secret_save(args);
      },
    });
    const session = await loadSession();
    session.signIn('https://broker.test', 'tok-a', 'ann', 3600);
    session.setTenant('t1');
    session.signIn('https://broker.test', 'tok-b', 'bo', 3600);
    session.setTenant('t9');
    expect(core.calls).toHaveLength(1);
    firstSave.resolve(null);
    await session.sessionWritesDone();
    expect(core.calls.map((c) => c.args)).toEqual([
      { account: 'qrv2-session-token', secret: 'tok-a' },
      { account: 'qrv2-session-token', secret: 'tok-b' },
    ]);
    expect(keyring.items.get('qrv2-session-token')).toBe('tok-b');
    expect(JSON.parse(localStorage.getItem(KEY) ?? 'null')).toMatchObject({ user: 'bo', tenantId: 't9' });
  });
});

describe('session functions', () => {
  it('fails to set a tenant without a session and clears one only with a session', async () => {
    installFakeCore(fakeKeyring().handlers);
    const session = await loadSession();
    expect(() => session.setTenant('t1')).toThrow('No QRV 2.0 session to set tenant on.');
    session.clearTenant();
    expect(session.currentQrv2Session()).toBeNull();
    session.signIn('https://b', 'tok', 'ann', 60, 't1');
    session.clearTenant();
    expect(session.currentQrv2Session()?.tenantId).toBeNull();
  });

  it('is active only with a tenant and before its expiry', async () => {
    installFakeCore(fakeKeyring().handlers);
    const session = await loadSession();
    vi.useFakeTimers({ toFake: ['Date'], now: 1_000_000 });
    expect(session.hasActiveQrv2Session()).toBe(false);
    session.signIn('https://b', 'tok', 'ann', 60);
    expect(session.hasActiveQrv2Session()).toBe(false);
    session.setTenant('');
    expect(session.hasActiveQrv2Session()).toBe(false);
    session.setTenant('t1');
    expect(session.hasActiveQrv2Session()).toBe(true);
    vi.setSystemTime(1_000_000 + 60_000);
    expect(session.hasActiveQrv2Session()).toBe(false);
    session.refreshSessionToken('tok-2', 120);
    expect(session.currentQrv2Session()).toMatchObject({ token: 'tok-2', expiresAt: 1_060_000 + 120_000, tenantId: 't1' });
    expect(session.hasActiveQrv2Session()).toBe(true);
  });

  it('does nothing on a token refresh without a session', async () => {
    const core = installFakeCore(fakeKeyring().handlers);
    const session = await loadSession();
    session.refreshSessionToken('tok', 60);
    expect(session.currentQrv2Session()).toBeNull();
    expect(core.calls).toEqual([]);
  });

  it('signs out: the session and its token go, the ID-token watch stops, the shared client is disposed', async () => {
    const keyring = fakeKeyring();
    installFakeCore(keyring.handlers);
    const session = await loadSession();
    const { brokerClient } = await import('./client');
    const stop = vi.fn();
    session.setIdTokenWatchStop(stop);
    session.signIn('https://b', 'tok', 'ann', 60, 't1');
    const client = brokerClient('tok');
    session.signOut();
    await session.sessionWritesDone();
    expect(stop).toHaveBeenCalledOnce();
    expect(client.disposed).toBe(true);
    expect(brokerClient('tok')).not.toBe(client);
    expect(session.currentQrv2Session()).toBeNull();
    expect(localStorage.getItem(KEY)).toBeNull();
    expect(keyring.items.size).toBe(0);
    session.signOut();
    expect(stop).toHaveBeenCalledOnce();
  });

  it('offers the store and the functions together for loading on demand', async () => {
    installFakeCore(fakeKeyring().handlers);
    const session = await loadSession();
    const seen: unknown[] = [];
    const unsubscribe = session.qrv2SessionModule.qrv2Session.subscribe((s) => seen.push(s?.user ?? null));
    session.qrv2SessionModule.signIn('https://b', 'tok', 'ann', 60);
    session.qrv2SessionModule.signOut();
    unsubscribe();
    expect(seen).toEqual([null, 'ann', null]);
  });
});
