// The vault layout over a broker session of the test's token and tenant, with an asset tree that
// lists the stand-in's collections and shoot loads the test finishes or fails itself; the other
// views the layout hosts are bound on request. The page's stores are exposed for the test to seed
// and read.
import '../../src/styles/global.css';
import { flushSync, mount, unmount } from 'svelte';
import { get, writable } from 'svelte/store';
import type { TenantEntry } from '../../src/broker/graph';
import { qrv2Session, signIn } from '../../src/broker/session';
import * as editStores from '../../src/documents/editStores';
import { settings } from '../../src/settings';
import { requestReview, requestSequence, requestSubclip } from '../../src/vault/lanes/requests';
import type { ShootLoadState, ShootPick, ShootRecord } from '../../src/vault/shootLoader';
import type { LayoutSlots, PickedAsset } from '../../src/vault/layout/slots';
import VaultLayout from '../../src/vault/layout/VaultLayout.svelte';
import * as sessionEdits from '../../src/vault/sessionEdits';
import type { VaultShoot } from '../../src/vault/workspaceModel';
import DailiesStub from './DailiesStub.svelte';
import HeaderStub from './HeaderStub.svelte';
import StatusStub from './StatusStub.svelte';
import TreeStub from './TreeStub.svelte';

export { editStores, sessionEdits };

export interface LayoutOptions {
  token: string;
  tenantId: string;
  user: string;
  tenants: TenantEntry[];
  /** Bind the later views: the header strip, the status panel, the dailies dialog, the review upload. */
  bound?: boolean;
}

const state = writable<ShootLoadState>({ shoot: null, loading: false, error: null });
/** Every shoot load asked for, in order. */
export const loadsAsked: ShootPick[] = [];
/** Every review upload asked for: the path chosen. */
export const reviewUploads: string[] = [];
let searches = 0;
let view: ReturnType<typeof mount> | null = null;

const shootLoads = {
  state: { subscribe: state.subscribe },
  async load(pick: ShootPick) {
    loadsAsked.push(pick);
    state.set({ shoot: null, loading: true, error: null });
  },
  clear: () => state.set({ shoot: null, loading: false, error: null }),
  clearError: () => state.update((s) => ({ ...s, error: null })),
};

/** Ends the load under way with this shoot. */
export function finishLoad(shoot: VaultShoot): void {
  // A test's shoot has only what the workspace plays.
  state.set({ shoot: { urlByAssetId: {}, skipped: [], ...shoot } as unknown as ShootRecord, loading: false, error: null });
  flushSync();
}

export function failLoad(message: string): void {
  state.set({ shoot: null, loading: false, error: message });
  flushSync();
}

/** The assets whose play addresses the layout's views asked for, in order. */
export const urlsAsked: string[] = [];

async function refreshClipUrl(assetId: string): Promise<string> {
  urlsAsked.push(assetId);
  throw new Error(`no proxy for ${assetId} in this page`);
}

/** `hosted`: views and operations of the page itself, in place of the stubs. */
export function mountLayout(options: LayoutOptions, hosted: LayoutSlots = {}): void {
  signIn(settings.brokerEndpoint, options.token, options.user, 3600, options.tenantId);
  const target = document.getElementById('app');
  if (!target) throw new Error('no #app');
  const slots: LayoutSlots = options.bound
    ? {
        headerStrip: HeaderStub,
        statusPanel: StatusStub,
        dailiesDialog: DailiesStub,
        runReviewUpload: async (_token, _tenant, path): Promise<PickedAsset | null> => {
          reviewUploads.push(path);
          return { assetId: 'uploaded', name: path };
        },
      }
    : {};
  view = mount(VaultLayout, {
    target,
    props: {
      tenants: options.tenants,
      shootLoads,
      refreshClipUrl,
      onSearch: () => searches++,
      assetTree: TreeStub,
      ...slots,
      ...hosted,
    },
  });
  flushSync();
}

export function unmountLayout(): void {
  if (view) void unmount(view);
  view = null;
  flushSync();
}

/** The stores the layout reads and writes, as they are now. */
export function stores() {
  return {
    session: get(qrv2Session),
    editSessions: get(editStores.editSessions),
    currentSessionId: get(editStores.currentSessionId),
    requestReview: get(requestReview),
    requestSequence: get(requestSequence),
    requestSubclip: get(requestSubclip),
    sessionEdits: get(sessionEdits.sessionEdits),
    searches,
  };
}
