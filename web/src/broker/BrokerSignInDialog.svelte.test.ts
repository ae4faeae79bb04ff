// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeKeyring, installFakeCore } from '../../test/fakeCore';
import BrokerSignInDialog from './BrokerSignInDialog.svelte';
import { listTenants } from './graph';
import type { LoginReply } from './wire';
import { currentQrv2Session, signOut } from './session';

const login = vi.hoisted(() => ({ answer: null as null | ((reply: LoginReply) => void) }));
vi.mock('./login', () => ({
  brokerPasswordLogin: () => new Promise<LoginReply>((resolve) => (login.answer = resolve)),
}));
vi.mock('./graph', () => ({ listTenants: vi.fn(async () => [{ id: 't1', name: 'Studio' }]) }));

let component: ReturnType<typeof mount> | null = null;

afterEach(() => {
  if (component) unmount(component);
  component = null;
  document.body.replaceChildren();
  signOut();
});

function type(selector: string, text: string): void {
  const input = document.querySelector<HTMLInputElement>(selector)!;
  input.value = text;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

describe('the broker sign-in dialog', () => {
  it.each([
    ['Escape', () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))],
    ['a click on the backdrop', () => document.querySelector<HTMLElement>('.modal-backdrop')!.click()],
  ])('closed with %s while its sign-in runs: the late answer changes nothing', async (_case, closeIt) => {
    installFakeCore(fakeKeyring().handlers);
    const onClose = vi.fn();
    const onReady = vi.fn();
    component = mount(BrokerSignInDialog, { target: document.body, props: { onClose, onReady } });
    type('#bsi-user', 'ann');
    type('#bsi-password', 'secret');
    flushSync();
    [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Sign in')!.click();
    flushSync();
    expect(login.answer).not.toBeNull();

    closeIt();
    expect(onClose).toHaveBeenCalledOnce();
    login.answer!({ baseUrl: 'https://broker.test', token: 'tok', user: 'ann', ttl_secs: 3600 } as LoginReply);
    await new Promise((resolve) => setTimeout(resolve, 0));
    flushSync();

    expect(currentQrv2Session()).toBeNull();
    expect(listTenants).not.toHaveBeenCalled();
    expect(onReady).not.toHaveBeenCalled();
    expect(onClose).toHaveBeenCalledOnce();
    expect(document.querySelector('[role="alert"]')).toBeNull();
  });
});
