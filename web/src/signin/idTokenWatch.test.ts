// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeKeyring, installFakeCore } from '../../test/fakeCore';
import { brokerClient, disposeBrokerClient } from '../broker/client';
import { currentQrv2Session, refreshSessionToken, signIn, signOut } from '../broker/session';
import { watchIdToken } from './firebase';

type Watcher = (user: { getIdToken: () => Promise<string> } | null) => void;
const watchers = vi.hoisted(() => new Set<Watcher>());

vi.mock('firebase/auth', async (real: () => Promise<typeof import('firebase/auth')>) => ({
  ...(await real()),
  initializeAuth: () => ({}),
  connectAuthEmulator: () => {},
  onIdTokenChanged: (_auth: unknown, watcher: Watcher) => {
    watchers.add(watcher);
    return () => watchers.delete(watcher);
  },
}));

const BROKER = 'https://broker.test';

/** The provider refreshes the signed-in user's ID token; `token` settles when the test says. */
function refresh(token: Promise<string>): void {
  for (const watcher of watchers) watcher({ getIdToken: () => token });
}
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

beforeEach(() => {
  installFakeCore(fakeKeyring().handlers);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  signOut();
  disposeBrokerClient();
});

function identityProviderSignIn(token: string): void {
  signIn(BROKER, token, 'ann@studio.test', 3600, null, 'firebase');
  brokerClient(token);
  watchIdToken(refreshSessionToken);
}

describe('the ID-token watch', () => {
  it.each([
    ['a broker password', 'broker'],
    ['an Auth0', 'auth0'],
  ] as const)('never writes a session of %s sign-in, stops with it and resumes with the identity provider', async (_case, source) => {
    identityProviderSignIn('id-1');
    let late!: (token: string) => void;
    refresh(new Promise((resolve) => (late = resolve)));

    signIn(BROKER, 'other-tok', 'ann@studio.test', 3600, 't1', source);
    const client = brokerClient('other-tok');
    late('id-2');
    refresh(Promise.resolve('id-3'));
    await settle();
    expect(currentQrv2Session()).toMatchObject({ token: 'other-tok', authSource: source });
    expect(client.token).toBe('other-tok');
    expect(watchers.size).toBe(0);

    identityProviderSignIn('id-4');
    refresh(Promise.resolve('id-5'));
    await settle();
    expect(currentQrv2Session()).toMatchObject({ token: 'id-5', authSource: 'firebase' });
    expect(client.token).toBe('id-5');
  });
});
