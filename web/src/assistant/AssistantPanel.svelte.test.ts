// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeKeyring, installFakeCore, type FakeCore } from '../../test/fakeCore';
import { signIn, signOut } from '../broker/session';
import type { AskState } from '../core';
import AssistantPanel from './AssistantPanel.svelte';
import { answeringHostCalls, stopHostCalls } from './hostCalls';

const KEY = 'sk-ant-test-0123456789';

let component: ReturnType<typeof mount> | null = null;
let core: FakeCore;
/** Answers of `ask_velkora_state` that the case releases. */
let releaseState: ((state: AskState) => void) | null;

beforeEach(() => {
  localStorage.clear();
  releaseState = null;
  core = installFakeCore({
    ...fakeKeyring().handlers,
    ask_velkora_has_api_key: () => false,
    ask_velkora_state: () => new Promise<AskState>((resolve) => (releaseState = resolve)),
    ask_velkora_test_api_key: ({ apiKey }) => {
      if (apiKey !== KEY) throw 'invalid x-api-key';
      return null;
    },
    ask_velkora_start: () => ({ gateway: 'g', version: '1', tools: [], skill_prompt_chars: 0 }),
    ask_velkora_reset: () => null,
    ask_velkora_host_result: () => null,
  });
  signIn('https://broker.test', 'broker-token', 'ann', 3600, 't-1');
});

afterEach(() => {
  if (component) unmount(component);
  component = null;
  document.body.replaceChildren();
  stopHostCalls();
  signOut();
  vi.unstubAllGlobals();
});

const open = () => {
  component = mount(AssistantPanel, { target: document.body, props: { onClose: () => {} } });
  flushSync();
};
const keyField = () => document.querySelector<HTMLInputElement>('.ask-key');
const button = (text: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('.ask-panel button')].find((b) => b.textContent?.trim() === text)!;
function typeKey(text: string) {
  const field = keyField()!;
  field.value = text;
  field.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}
const calls = (cmd: string) => core.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

describe('the assistant panel', () => {
  it('shows the set-up while the core is still busy answering what state it is in, and answers host calls meanwhile', async () => {
    open();
    expect(button('Start session')).toBeTruthy();
    expect(answeringHostCalls()).toBe(true);
    releaseState!({ started: true, transcript: [{ role: 'user', text: 'earlier question' }], provider: 'grok', model: 'grok-4-fast' });
    await vi.waitFor(() => expect(document.querySelector('.ask-badge')?.textContent).toBe('Grok'));
    expect(document.querySelector('.ask-log')?.textContent).toContain('earlier question');
  });

  it('uses a typed key once: tested, handed to the start, then gone from the field and from storage', async () => {
    open();
    typeKey(`  ${KEY} `);
    button('Start session').click();
    await vi.waitFor(() => expect(calls('ask_velkora_start')).toHaveLength(1));
    await vi.waitFor(() => expect(document.querySelector('.ask-compose')).not.toBeNull());
    expect(calls('ask_velkora_test_api_key')).toEqual([{ provider: 'anthropic', model: 'claude-opus-4-8', apiKey: KEY }]);
    expect(calls('ask_velkora_start')).toEqual([{ token: 'broker-token', provider: 'anthropic', model: 'claude-opus-4-8', apiKey: KEY }]);
    expect(localStorage.getItem('ask-velkora-model-anthropic')).toBe('claude-opus-4-8');
    expect(JSON.stringify({ ...localStorage })).not.toContain(KEY);

    // Change key ends the session and asks for another key in an empty field.
    button('Change key').click();
    await vi.waitFor(() => expect(keyField()).not.toBeNull());
    expect(keyField()!.value).toBe('');
    expect(calls('ask_velkora_reset')).toHaveLength(1);
  });

  it('clears the typed key when another vendor is picked', async () => {
    core.on('ask_velkora_has_api_key', ({ provider }) => provider === 'anthropic');
    open();
    await vi.waitFor(() => expect(button('Change')).toBeTruthy());
    button('Change').click();
    flushSync();
    typeKey(KEY);
    button('Gemini').click();
    flushSync();
    expect(keyField()!.placeholder).toBe('AIza… — Google AI Studio key, saved to your keyring');
    expect(keyField()!.value).toBe('');
    expect((document.querySelector('.ask-model') as HTMLInputElement).value).toBe('gemini-3.5-flash');
  });

  it('a key that fails its test stops the start and shows the failure', async () => {
    open();
    typeKey('sk-ant-wrong');
    button('Start session').click();
    await vi.waitFor(() => expect(document.querySelector('.ask-test')?.textContent?.trim()).toBe('✗ invalid x-api-key'));
    expect(calls('ask_velkora_start')).toEqual([]);
  });
});
