// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeKeyring, installFakeCore } from '../../test/fakeCore';
import { currentQrv2Session, sessionRestored } from '../broker/session';
import LoginScreen from '../signin/LoginScreen.svelte';
import { launchWithToken } from './tokenLaunch';

afterEach(() => vi.useRealTimers());

describe('a window opened with a broker token', () => {
  it('gives up on a broker that never answers after the set time, stores nothing and says why', async () => {
    installFakeCore(fakeKeyring().handlers);
    await sessionRestored;
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.stubGlobal(
      'fetch',
      (_url: string, init: RequestInit) =>
        new Promise((_resolve, reject) => init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))),
    );
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    let outcome: string | null | undefined;
    void launchWithToken('tok', 't1').then((failure) => (outcome = failure));
    await vi.advanceTimersByTimeAsync(29_999);
    expect(outcome).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(outcome).toBe('The broker did not answer the sign-in link within 30 s.');
    expect(currentQrv2Session()).toBeNull();
  });

  it('shows the failure on the login screen', () => {
    const screen = mount(LoginScreen, { target: document.body, props: { notice: 'The broker did not answer.' } });
    flushSync();
    expect(document.body.querySelector('[role="alert"]')?.textContent).toBe('The broker did not answer.');
    unmount(screen);
  });
});
