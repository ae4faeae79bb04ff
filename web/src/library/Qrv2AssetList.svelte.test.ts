// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeKeyring, installFakeCore } from '../../test/fakeCore';
import type { ChildScope, CollectionAsset } from '../broker/graph';
import { setTenant, signIn, signOut } from '../broker/session';
import Qrv2AssetList from './Qrv2AssetList.svelte';

interface Load {
  tenant: string;
  node: string;
  resolve: (scopes: ChildScope[]) => void;
}
const loads = vi.hoisted(() => [] as Load[]);

vi.mock('../broker/graph', async (real: () => Promise<typeof import('../broker/graph')>) => ({
  ...(await real()),
  childCollections: (_client: unknown, tenant: string, node: string) =>
    new Promise<ChildScope[]>((resolve) => loads.push({ tenant, node, resolve })),
  collectionAssets: async (_client: unknown, _tenant: string, node: string): Promise<CollectionAsset[]> => [
    { id: `${node}-clip`, name: `${node} clip`, size: 1, status: 'ready', content_hash: null },
  ],
}));

const settle = async () => {
  for (let i = 0; i < 3; i++) await new Promise((resolve) => setTimeout(resolve, 0));
  flushSync();
};
const scope = (id: string): ChildScope => ({ id, name: id, assetCount: 1, kind: 'base:Collection' });
const load = (node: string) => {
  const found = [...loads].reverse().find((l) => l.node === node);
  if (!found) throw new Error(`${node} was not loaded`);
  return found;
};
const names = () => [...document.querySelectorAll('.qal-name')].map((n) => n.textContent);

let view: ReturnType<typeof mount> | null = null;
beforeEach(() => {
  loads.length = 0;
  installFakeCore(fakeKeyring().handlers);
});
afterEach(() => {
  if (view) unmount(view);
  view = null;
  document.body.replaceChildren();
  signOut();
});

describe('the asset tree across tenants', () => {
  it('drops what the last tenant answers after a switch, with its selection and open collections', async () => {
    signIn('https://broker.test', 'tok', 'ann', 3600, 'north');
    view = mount(Qrv2AssetList, {
      target: document.body,
      props: {
        embedded: true,
        showUploads: false,
        companyId: 'north',
        companyName: 'north',
        pickOnClick: false,
        onPickAsset: () => {},
        onPickShootDate: () => {},
      },
    });
    await settle();
    load('north').resolve([scope('north-a'), scope('north-b')]);
    await settle();
    document.querySelector<HTMLButtonElement>('.qal-collection[data-id="north-a"]')!.click();
    await settle();
    load('north-a').resolve([]);
    await settle();
    document.querySelector<HTMLInputElement>('.qal-asset input')!.click();
    // A second opening is still under way when the tenant changes.
    document.querySelector<HTMLButtonElement>('.qal-collection[data-id="north-b"]')!.click();
    await settle();
    expect(document.body.textContent).toContain('1 selected');

    setTenant('south');
    await settle();
    expect(document.body.textContent).toContain('Loading…');
    expect(document.querySelector('.qal-move-bar')).toBeNull();
    load('north-b').resolve([scope('north-late')]);
    load('south').resolve([scope('south-a')]);
    await settle();

    expect(names()).toEqual(['south-a', 'south clip']);
    expect(document.querySelector('.qal-tree')!.getAttribute('data-tenant')).toBe('south');

    // Back and forth: the first return's answer, arriving last, is not the tree's.
    setTenant('north');
    await settle();
    const stale = load('north');
    setTenant('south');
    await settle();
    setTenant('north');
    await settle();
    load('north').resolve([scope('north-fresh')]);
    stale.resolve([scope('north-stale')]);
    await settle();
    expect(names()).toEqual(['north-fresh', 'north clip']);
  });
});
