// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import VaultBrowser from './VaultBrowser.svelte';

interface Listing {
  path: string;
  resolve: (assets: unknown[]) => void;
  reject: (err: unknown) => void;
}
const listings = vi.hoisted(() => [] as Listing[]);

vi.mock('../signin/firebase', () => ({ isSignedIn: () => true, currentIdToken: async () => 'id-token' }));
vi.mock('../broker/library', async (real: () => Promise<typeof import('../broker/library')>) => ({
  ...(await real()),
  listVaultAssets: (_company: string, path: string) =>
    new Promise((resolve, reject) => listings.push({ path, resolve, reject })),
  getLibraryTags: async () => ({}),
  originalDownloadUrl: async () => null,
}));

const settle = async () => {
  for (let i = 0; i < 3; i++) await new Promise((resolve) => setTimeout(resolve, 0));
  flushSync();
};
const listing = (path: string) => {
  const found = [...listings].reverse().find((l) => l.path === path);
  if (!found) throw new Error(`nothing listed ${path}`);
  return found;
};
const folder = (name: string) => ({ id: `f-${name}`, name, type: 'folder' });
const file = (id: string) => ({ id, name: `${id}.mov`, type: 'file', assetType: 'video' });
const text = () => document.body.textContent ?? '';
const click = (label: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('button')].find((b) => b.textContent?.trim() === label)!.click();

let view: ReturnType<typeof mount> | null = null;
beforeEach(() => {
  listings.length = 0;
});
afterEach(() => {
  if (view) unmount(view);
  view = null;
  document.body.replaceChildren();
});

describe('the vault browser’s listings', () => {
  it('shows only the newest listing: a folder answered after the user went back neither replaces the grid nor shows its failure', async () => {
    view = mount(VaultBrowser, { target: document.body, props: { companyId: 'co', companyName: 'Anchor', onBack: () => {} } });
    await settle();
    const root = [folder('Slow'), folder('Failing'), file('root-1')];
    listing('').resolve(root);
    await settle();

    click('Slow');
    await settle();
    click('Anchor');
    await settle();
    listing('').resolve(root);
    await settle();
    listing('Slow').resolve([file('slow-1')]);
    await settle();
    expect(text()).toContain('root-1');
    expect(text()).not.toContain('slow-1');

    click('Failing');
    await settle();
    click('Anchor');
    await settle();
    listing('').resolve(root);
    await settle();
    listing('Failing').reject(new Error('boom'));
    await settle();
    expect(text()).toContain('root-1');
    expect(text()).not.toContain('boom');
    expect(text()).not.toContain('Loading vault…');
  });

  it.each([
    ['listVaultAssets failed: noLibrary', 'No vault registered for Anchor.'],
    ['web-api2 company.library.listAssets failed: 500', 'web-api2 company.library.listAssets failed: 500'],
  ])('tells %j as %j', async (failure, shown) => {
    view = mount(VaultBrowser, { target: document.body, props: { companyId: 'co', companyName: 'Anchor', onBack: () => {} } });
    await settle();
    listing('').reject(new Error(failure));
    await settle();
    expect(text()).toContain(shown);
    expect(text()).not.toContain('Empty folder.');
  });
});
