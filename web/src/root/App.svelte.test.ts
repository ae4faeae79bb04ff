// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import type { Writable } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeKeyring, installFakeCore } from '../../test/fakeCore';
import { setTenant, signIn, signOut } from '../broker/session';
import { user, type SignedInUser } from '../signin/firebase';
import App from './App.svelte';
import type { CompanyBrief, Production } from './companies';

vi.mock('../signin/firebase', async (real: () => Promise<typeof import('../signin/firebase')>) => {
  const { writable } = await import('svelte/store');
  return { ...(await real()), user: writable(null), authLoading: writable(false), signOutUser: async () => {} };
});

// The page starts the sessions module's read; here it has settled with no file.
vi.mock('../multiview/sessions', async (real: () => Promise<typeof import('../multiview/sessions')>) => ({
  ...(await real()),
  sessionLoaded: Promise.resolve(),
}));

const attached = vi.hoisted(() => [] as { token: string; tenantId: string }[]);
vi.mock('../documents/editStores', async (real: () => Promise<typeof import('../documents/editStores')>) => ({
  ...(await real()),
  attachCarrier: async (client: { token: string }, tenantId: string) => void attached.push({ token: client.token, tenantId }),
}));

interface Asked {
  what: string;
  arg: string;
  resolve: (value: unknown) => void;
  reject: (err: unknown) => void;
}
const asked = vi.hoisted(() => [] as Asked[]);
vi.mock('./loaders', () => {
  const ask = (what: string, arg: unknown) =>
    new Promise((resolve, reject) => asked.push({ what, arg: String(arg), resolve, reject }));
  return {
    loadProductions: (uid: string) => ask('productions', uid),
    companyBriefs: (ids: string[]) => ask('briefs', ids),
    companiesByMember: (uid: string) => ask('companies', uid),
  };
});

/** The newest question of this kind and argument, which the test answers. */
function question(what: string, arg: string): Asked {
  const found = [...asked].reverse().find((a) => a.what === what && a.arg === arg);
  if (!found) throw new Error(`nobody asked for ${what} of ${arg}`);
  return found;
}

const settle = async () => {
  for (let i = 0; i < 3; i++) await new Promise((resolve) => setTimeout(resolve, 0));
  flushSync();
};
const production = (id: string, name: string, companyId: string): Production => ({ id, name, companyId, imageUrl: null, memberUids: [] });
const company = (id: string, name: string): CompanyBrief => ({ id, name, imageUrl: null });
const signInAs = (uid: string) => (user as Writable<SignedInUser | null>).set({ uid, email: `${uid}@studio.test`, displayName: uid });
const page = () => document.body.textContent ?? '';

let app: ReturnType<typeof mount> | null = null;

beforeEach(() => {
  asked.length = 0;
  attached.length = 0;
  localStorage.clear();
  localStorage.setItem('velkora-sidebar-collapsed', '0');
  installFakeCore(fakeKeyring().handlers);
});

afterEach(() => {
  if (app) unmount(app);
  app = null;
  (user as Writable<SignedInUser | null>).set(null);
  document.body.replaceChildren();
});

describe('the production browser on a change of user', () => {
  it.each([
    ['fails', (q: Asked) => q.reject(new Error('Missing or insufficient permissions.')), 'Missing or insufficient permissions.'],
    ['names the company the last user had open', (q: Asked) => q.resolve([production('pB', 'Lighthouse', 'cA')]), 'Vault →'],
  ])('shows nothing of the last user when the next one’s production query %s', async (_case, answerB, shown) => {
    app = mount(App, { target: document.body });
    signInAs('ann');
    await settle();
    question('productions', 'ann').resolve([production('pA', 'Harbour', 'cA')]);
    await settle();
    question('briefs', 'cA').resolve(new Map([['cA', company('cA', 'Anchor Films')]]));
    await settle();
    [...document.querySelectorAll<HTMLButtonElement>('.pb-card')].find((b) => b.textContent?.includes('Anchor Films'))!.click();
    flushSync();
    expect(page()).toContain('Anchor Films · Vault');

    signInAs('bob');
    await settle();
    expect(page()).not.toContain('Anchor Films');
    expect(page()).not.toContain('Harbour');
    question('companies', 'ann').resolve([company('cOld', 'Old Company')]);
    answerB(question('productions', 'bob'));
    await settle();

    expect(page()).toContain(shown);
    expect(page()).not.toContain('Old Company');
    expect(page()).not.toContain('Anchor Films');
    expect(page()).not.toContain('Harbour');
    expect(page()).not.toContain('· Vault');
  });
});

describe('the carrier sync', () => {
  it('binds the edit sessions once, to the first broker session that has a tenant', async () => {
    app = mount(App, { target: document.body });
    signIn('https://broker.invalid', 'tok-1', 'ann', 3600);
    await settle();
    expect(attached).toEqual([]);
    setTenant('t1');
    await settle();
    setTenant('t2');
    await settle();
    expect(attached).toEqual([{ token: 'tok-1', tenantId: 't1' }]);
    signOut();
  });
});
