// @vitest-environment jsdom
// Rules where the page used to take more than it should: the window's tenant, the frame rate
// of a rushes key, and the case of the external-audio folder.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeKeyring, installFakeCore } from '../test/fakeCore';
import { currentQrv2Session, sessionWritesDone, setTenant, signIn, signOut } from './broker/session';
import App from './root/App.svelte';
import { listRushesFiles } from './timeline/rushes';
import { isValidRushesPath } from './uploads/allocation';

vi.mock('./signin/firebase', async (real: () => Promise<typeof import('./signin/firebase')>) => {
  const { writable } = await import('svelte/store');
  return { ...(await real()), authLoading: writable(false), currentIdToken: async () => 'id-token-1' };
});
vi.mock('./broker/graph', async (real: () => Promise<typeof import('./broker/graph')>) => ({
  ...(await real()),
  listTenants: async () => ['t1', 't2', 't3'].map((id) => ({ id, name: id })),
}));

const settle = async () => {
  for (let i = 0; i < 3; i++) await new Promise((resolve) => setTimeout(resolve, 0));
  flushSync();
};

beforeEach(() => {
  installFakeCore(fakeKeyring().handlers);
});

afterEach(async () => {
  signOut();
  await sessionWritesDone();
  document.body.replaceChildren();
  history.replaceState(null, '', '/');
});

async function windowTenantAppliesWheneverItDiffers(): Promise<void> {
  history.replaceState(null, '', '/?t=t2');
  signIn('https://broker.test', 'tok', 'ann', 3600, 't1', 'broker');
  const app = mount(App, { target: document.body });
  await settle();
  expect(currentQrv2Session()?.tenantId).toBe('t2');
  setTenant('t3');
  await settle();
  expect(currentQrv2Session()?.tenantId).toBe('t2');
  unmount(app);
}

async function rushesKeyNeedsPositiveFps(): Promise<void> {
  const files = Object.fromEntries(
    ['10-00-00-00_10-00-01-00_', '10-00-00-00_10-00-01-00_0', '10-00-00-00_10-00-01-00_-25', '10-00-00-00_10-00-01-00_25'].map(
      (key) => [key, { url: 'https://store.test/o/a.mp4' }],
    ),
  );
  const core = globalThis.fetch;
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) =>
    url.endsWith('/listRushesFiles') ? Response.json({ files }) : core(url, init),
  );
  const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
  const kept = await listRushesFiles('p', 's', 'C');
  expect(kept.map((f) => [f.id, f.fps])).toEqual([['10-00-00-00_10-00-01-00_25', 25]]);
  expect(warn.mock.calls.map((c) => String(c[0]).match(/"(.*)" — invalid TC\/fps/)?.[1])).toEqual([
    '10-00-00-00_10-00-01-00_',
    '10-00-00-00_10-00-01-00_0',
    '10-00-00-00_10-00-01-00_-25',
  ]);
}

function externalAudioFolderInItsOwnCase(): void {
  expect(
    [
      '2025-01-01/ExternalAudio/x/a.wav',
      '2025-01-01/ExternalAudio/x/a.WaV',
      '2025-01-01/externalaudio/x/a.wav',
      '2025-01-01/EXTERNALAUDIO/x/a.wav',
      '2025-01-01/Externalaudio/x/a.WAV',
    ].map(isValidRushesPath),
  ).toEqual([true, true, false, false, false]);
}

describe('what the page takes and applies', () => {
  it.each([
    ['the window’s tenant is applied whenever the session holds another', windowTenantAppliesWheneverItDiffers],
    ['a rushes key whose fps is empty, zero or negative is warned about and dropped', rushesKeyNeedsPositiveFps],
    ['the external-audio folder matches in its own case, extensions in any', externalAudioFolderInItsOwnCase],
  ])('%s', async (_rule, check) => {
    await check();
  });
});
