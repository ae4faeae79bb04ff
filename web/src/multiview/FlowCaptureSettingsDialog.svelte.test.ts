// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeKeyring, installFakeCore, type FakeCore } from '../../test/fakeCore';
import FlowCaptureSettingsDialog from './FlowCaptureSettingsDialog.svelte';
import { DEFAULT_FLOW_CAPTURE_BASE_URL } from './flowCapture';

const KEY = 'velkora-flow-capture-settings';
const ACCOUNT = 'flow-capture-api-key';
const TOKEN = 'fc-session-token-9f8e7d';

let view: ReturnType<typeof mount> | null = null;
let keyring: ReturnType<typeof fakeKeyring>;
let core: FakeCore;
let logged: ReturnType<typeof vi.spyOn>[];

beforeEach(() => {
  localStorage.clear();
  keyring = fakeKeyring();
  core = installFakeCore(keyring.handlers);
  logged = (['log', 'info', 'warn', 'error', 'debug'] as const).map((m) => vi.spyOn(console, m).mockImplementation(() => {}));
});

afterEach(() => {
  if (view) unmount(view);
  view = null;
  document.body.innerHTML = '';
  vi.unstubAllGlobals();
});

function render() {
  const target = document.createElement('div');
  document.body.append(target);
  const state = $state({ open: true, closes: 0, saves: 0 });
  view = mount(FlowCaptureSettingsDialog, {
    target,
    props: {
      get open() {
        return state.open;
      },
      onClose: () => {
        state.closes += 1;
        state.open = false;
      },
      onSaved: () => (state.saves += 1),
    },
  });
  flushSync();
  const q = <T extends HTMLElement = HTMLElement>(s: string) => target.querySelector(s) as T;
  const input = (s: string) => q<HTMLInputElement>(s);
  const status = () => q('.fc-status')?.textContent?.trim() ?? null;
  function type(selector: string, value: string) {
    const el = input(selector);
    el.value = value;
    el.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
  }
  function click(selector: string) {
    q(selector).click();
    flushSync();
  }
  const fields = () => ['.fc-base-url', '.fc-api-id', '.fc-api-key', '.fc-project-id'].map((s) => input(s).value);
  function reopen() {
    state.open = false;
    flushSync();
    state.open = true;
    flushSync();
  }
  return { target, state, q, input, status, type, click, fields, reopen };
}

async function filledIn(ui: ReturnType<typeof render>) {
  await vi.waitFor(() => expect(ui.input('.fc-api-key').value).not.toBe(''));
}

describe('Flow Capture settings dialog', () => {
  it('opens on the stored settings with the key hidden, and on the default without any', async () => {
    const ui = render();
    expect(ui.q('.fc-brand').textContent).toBe('⏵ Flow Capture');
    expect(ui.q('#fc-title').textContent).toBe('Settings');
    expect(ui.fields()).toEqual([DEFAULT_FLOW_CAPTURE_BASE_URL, '', '', '']);
    expect(ui.input('.fc-base-url').placeholder).toBe(DEFAULT_FLOW_CAPTURE_BASE_URL);

    localStorage.setItem(KEY, JSON.stringify({ baseUrl: 'https://fc.example/api/', email: 'ann@example.com', projectId: 'p1' }));
    keyring.items.set(ACCOUNT, 'k-1');
    ui.click('.fc-toggle-key');
    expect([ui.input('.fc-api-key').type, ui.q('.fc-toggle-key').textContent?.trim()]).toEqual(['text', 'Hide']);
    ui.click('.fc-test');
    expect(ui.status()).toBe('Fill in base URL, API ID, and API key first.');

    ui.reopen();
    await filledIn(ui);
    expect(ui.fields()).toEqual(['https://fc.example/api', 'ann@example.com', 'k-1', 'p1']);
    expect([ui.input('.fc-api-key').type, ui.q('.fc-toggle-key').textContent?.trim()]).toEqual(['password', 'Show']);
    expect(ui.status()).toBeNull();
  });

  it('tests the connection only against an allowed address, and never shows or logs the token', async () => {
    let answer: (result: string | Error) => void = () => {};
    core.on(
      'flow_capture_authenticate',
      () => new Promise<string>((resolve, reject) => (answer = (r) => (typeof r === 'string' ? resolve(r) : reject(r.message)))),
    );
    const ui = render();
    ui.type('.fc-api-id', ' ann@example.com ');
    ui.type('.fc-api-key', ' k-1 ');
    ui.type('.fc-base-url', 'http://example.com');
    ui.click('.fc-test');
    expect(ui.status()).toBe('The API base URL must start with https://.');
    expect(ui.q('.fc-status').classList.contains('fc-status-error')).toBe(true);

    ui.type('.fc-base-url', 'http://127.0.0.1:9 ');
    ui.click('.fc-test');
    await vi.waitFor(() => expect(core.names()).toContain('flow_capture_authenticate'));
    expect(core.calls.find((c) => c.cmd === 'flow_capture_authenticate')?.args).toEqual({
      request: JSON.stringify({ baseUrl: 'http://127.0.0.1:9', apiId: 'ann@example.com', apiKey: 'k-1' }),
    });
    expect(ui.q<HTMLButtonElement>('.fc-test').textContent?.trim()).toBe('Testing…');
    expect(ui.q<HTMLButtonElement>('.fc-test').disabled).toBe(true);
    answer(TOKEN);
    await vi.waitFor(() => expect(ui.status()).toBe('Authentication succeeded — a session token was received.'));
    expect(ui.q('.fc-status').classList.contains('fc-status-ok')).toBe(true);
    expect(ui.q('.fc-test').textContent?.trim()).toBe('Test Connection');
    expect(document.body.innerHTML).not.toContain(TOKEN);
    expect(JSON.stringify(logged.map((spy) => spy.mock.calls))).not.toContain(TOKEN);
    // a test changes nothing stored
    expect(localStorage.getItem(KEY)).toBeNull();
    expect(keyring.items.size).toBe(0);

    ui.click('.fc-test');
    await vi.waitFor(() => expect(core.names().filter((n) => n === 'flow_capture_authenticate')).toHaveLength(2));
    answer(new Error('Flow Capture auth rejected: invalid credentials'));
    await vi.waitFor(() => expect(ui.status()).toBe('Flow Capture auth rejected: invalid credentials'));
    expect(ui.q('.fc-status').classList.contains('fc-status-error')).toBe(true);
  });

  it('saves only when all four are filled in, then reports and closes', async () => {
    const ui = render();
    ui.type('.fc-base-url', 'https://fc.example/api//');
    ui.type('.fc-api-id', 'ann@example.com');
    ui.type('.fc-api-key', 'k-2');
    ui.click('.fc-save');
    expect(ui.status()).toBe('Fill in base URL, API ID, API key, and Project ID.');
    expect(ui.state.closes).toBe(0);

    ui.type('.fc-project-id', ' p7 ');
    ui.click('.fc-save');
    await vi.waitFor(() => expect(ui.state.closes).toBe(1));
    expect(ui.state.saves).toBe(1);
    expect(JSON.parse(localStorage.getItem(KEY) ?? 'null')).toEqual({ baseUrl: 'https://fc.example/api', apiId: 'ann@example.com', projectId: 'p7' });
    expect(keyring.items.get(ACCOUNT)).toBe('k-2');
  });

  it('forgets the credentials only once confirmed', async () => {
    localStorage.setItem(KEY, JSON.stringify({ baseUrl: 'https://fc.example', apiId: 'a@x', projectId: 'p' }));
    keyring.items.set(ACCOUNT, 'k-3');
    const confirm = vi.fn(() => false);
    vi.stubGlobal('confirm', confirm);
    const ui = render();
    await filledIn(ui);
    ui.click('.fc-forget');
    expect(confirm).toHaveBeenCalledWith('Forget the Flow Capture credentials on this machine?');
    expect(ui.fields()).toEqual(['https://fc.example', 'a@x', 'k-3', 'p']);

    confirm.mockReturnValue(true);
    ui.click('.fc-forget');
    expect(ui.fields()).toEqual([DEFAULT_FLOW_CAPTURE_BASE_URL, '', '', '']);
    await vi.waitFor(() => expect(keyring.items.has(ACCOUNT)).toBe(false));
    expect(localStorage.getItem(KEY)).toBeNull();
    expect(ui.state.closes).toBe(0);

    ui.click('.fc-cancel');
    expect(ui.state.closes).toBe(1);
    expect(ui.q('.fc-title')).toBeNull();
  });
});
