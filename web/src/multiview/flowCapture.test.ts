// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeKeyring, installFakeCore, type FakeCore } from '../../test/fakeCore';

type Module = typeof import('./flowCapture');

const KEY = 'velkora-flow-capture-settings';
const ACCOUNT = 'flow-capture-api-key';

const stored = () => JSON.parse(localStorage.getItem(KEY) ?? 'null');
const store = (value: unknown) => localStorage.setItem(KEY, typeof value === 'string' ? value : JSON.stringify(value));

let fc: Module;
let keyring: ReturnType<typeof fakeKeyring>;
let core: FakeCore;
let warn: ReturnType<typeof vi.spyOn>;

const failingKeyring = {
  secret_save: () => {
    throw 'keyring save failed: no Secret Service';
  },
  secret_read: () => {
    throw 'keyring read failed: no Secret Service';
  },
  secret_delete: () => {
    throw 'keyring delete failed: no Secret Service';
  },
};

beforeEach(async () => {
  localStorage.clear();
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  keyring = fakeKeyring();
  core = installFakeCore(keyring.handlers);
  // The page-only key is module state: each test is a fresh page.
  vi.resetModules();
  fc = await import('./flowCapture');
});

const everythingStored = () =>
  Array.from({ length: localStorage.length }, (_, i) => `${localStorage.key(i)}=${localStorage.getItem(localStorage.key(i) ?? '')}`).join('\n');
const secretCalls = () => core.calls.filter((c) => c.cmd.startsWith('secret_'));

describe('loading the settings', () => {
  it.each([
    ['an old record names the account by e-mail', { baseUrl: 'https://fc.example/api', email: 'ann@example.com', projectId: 'p1' }, 'k-1',
      { baseUrl: 'https://fc.example/api', apiId: 'ann@example.com', apiKey: 'k-1', projectId: 'p1' }],
    ['apiId wins over e-mail; slashes go; no project is empty', { baseUrl: 'https://fc.example/api//', apiId: 'id@x', email: 'old@x' }, 'k-1',
      { baseUrl: 'https://fc.example/api', apiId: 'id@x', apiKey: 'k-1', projectId: '' }],
    ['neither apiId nor e-mail', { baseUrl: 'https://fc.example' }, 'k-1', { baseUrl: 'https://fc.example', apiId: '', apiKey: 'k-1', projectId: '' }],
    ['no key in the keyring', { baseUrl: 'https://fc.example', apiId: 'a', projectId: 'p' }, null, null],
    ['a base URL that is no text', { baseUrl: 42, apiId: 'a' }, 'k-1', null],
    ['a record that does not parse', '{"baseUrl":', 'k-1', null],
    ['nothing stored', null, 'k-1', null],
  ])('%s', async (_case, record, key, expected) => {
    if (record !== null) store(record);
    if (key) keyring.items.set(ACCOUNT, key);
    expect(await fc.loadFlowCaptureSettings()).toEqual(expected);
    expect(secretCalls().filter((c) => c.cmd !== 'secret_read')).toEqual([]);
  });

  it('moves a key left in the record to the keyring once, and rewrites the record without it', async () => {
    store({ baseUrl: 'https://fc.example/api', email: 'ann@example.com', apiKey: ' legacy-key ', projectId: 'p1' });
    keyring.items.set(ACCOUNT, 'older-key');
    const expected = { baseUrl: 'https://fc.example/api', apiId: 'ann@example.com', apiKey: 'legacy-key', projectId: 'p1' };
    expect(await fc.loadFlowCaptureSettings()).toEqual(expected);
    expect(stored()).toEqual({ baseUrl: 'https://fc.example/api', email: 'ann@example.com', projectId: 'p1' });
    expect(keyring.items.get(ACCOUNT)).toBe('legacy-key');
    expect(await fc.loadFlowCaptureSettings()).toEqual(expected);
    expect(secretCalls().filter((c) => c.cmd === 'secret_save')).toEqual([
      { cmd: 'secret_save', args: { account: ACCOUNT, secret: 'legacy-key' } },
    ]);
  });

  it('with the keyring failing, keeps a legacy key for this page only and cleans the record', async () => {
    core = installFakeCore(failingKeyring);
    store({ baseUrl: 'https://fc.example', apiId: 'a@x', apiKey: 'legacy-key', projectId: 'p' });
    const expected = { baseUrl: 'https://fc.example', apiId: 'a@x', apiKey: 'legacy-key', projectId: 'p' };
    expect(await fc.loadFlowCaptureSettings()).toEqual(expected);
    expect(everythingStored()).not.toContain('legacy-key');
    expect(stored()).toEqual({ baseUrl: 'https://fc.example', apiId: 'a@x', projectId: 'p' });
    expect(await fc.loadFlowCaptureSettings()).toEqual(expected);
    expect(warn.mock.calls.flat().join(' ')).not.toContain('legacy-key');

    // The next page has lost it, and asks again.
    vi.resetModules();
    const nextPage: Module = await import('./flowCapture');
    expect(await nextPage.loadFlowCaptureSettings()).toBeNull();
  });

  it('an unreadable legacy key is dropped from the record all the same', async () => {
    store({ baseUrl: 'https://fc.example', apiId: 'a@x', apiKey: 17 });
    keyring.items.set(ACCOUNT, 'k-1');
    expect((await fc.loadFlowCaptureSettings())?.apiKey).toBe('k-1');
    expect(stored()).toEqual({ baseUrl: 'https://fc.example', apiId: 'a@x' });
  });
});

describe('saving, clearing and completeness', () => {
  it('stores the base URL without its slashes, the rest trimmed, and the key only in the keyring', async () => {
    await fc.saveFlowCaptureSettings({ baseUrl: ' https://fc.example/api// ', apiId: ' a@x ', apiKey: ' k-2 ', projectId: ' p9 ' });
    expect(stored()).toEqual({ baseUrl: 'https://fc.example/api', apiId: 'a@x', projectId: 'p9' });
    expect(keyring.items.get(ACCOUNT)).toBe('k-2');
    expect(await fc.loadFlowCaptureSettings()).toEqual({ baseUrl: 'https://fc.example/api', apiId: 'a@x', apiKey: 'k-2', projectId: 'p9' });
    expect(await fc.hasFlowCaptureSettings()).toBe(true);

    await fc.clearFlowCaptureSettings();
    expect(localStorage.getItem(KEY)).toBeNull();
    expect(keyring.items.has(ACCOUNT)).toBe(false);
    expect(await fc.loadFlowCaptureSettings()).toBeNull();
    expect(await fc.hasFlowCaptureSettings()).toBe(false);
  });

  it('is incomplete while the project id is empty', async () => {
    await fc.saveFlowCaptureSettings({ baseUrl: 'https://fc.example', apiId: 'a@x', apiKey: 'k', projectId: '   ' });
    expect(await fc.loadFlowCaptureSettings()).not.toBeNull();
    expect(await fc.hasFlowCaptureSettings()).toBe(false);
  });

  it('with the keyring failing, a saved key lasts for this page and never reaches storage', async () => {
    core = installFakeCore(failingKeyring);
    await fc.saveFlowCaptureSettings({ baseUrl: 'https://fc.example', apiId: 'a@x', apiKey: 'secret-k', projectId: 'p' });
    expect(stored()).toEqual({ baseUrl: 'https://fc.example', apiId: 'a@x', projectId: 'p' });
    expect(everythingStored()).not.toContain('secret-k');
    expect((await fc.loadFlowCaptureSettings())?.apiKey).toBe('secret-k');
    await fc.clearFlowCaptureSettings();
    expect(await fc.loadFlowCaptureSettings()).toBeNull();
  });

  it('runs writes one at a time, dropping a waiting one for a newer one', async () => {
    let release = () => {};
    const saves: string[] = [];
    core.on('secret_save', ({ account, secret }) => {
      saves.push(secret);
      keyring.items.set(account, secret);
      return saves.length === 1 ? new Promise<null>((resolve) => (release = () => resolve(null))) : null;
    });
    const base = { baseUrl: 'https://fc.example', apiId: 'a@x', projectId: 'p' };
    const first = fc.saveFlowCaptureSettings({ ...base, apiKey: 'k-1', projectId: 'first' });
    await vi.waitFor(() => expect(saves).toEqual(['k-1']));
    const second = fc.saveFlowCaptureSettings({ ...base, apiKey: 'k-2', projectId: 'second' });
    const third = fc.saveFlowCaptureSettings({ ...base, apiKey: 'k-3', projectId: 'third' });
    const loaded = fc.loadFlowCaptureSettings();
    release();
    await Promise.all([first, second, third]);
    expect(saves).toEqual(['k-1', 'k-3']);
    expect(stored().projectId).toBe('third');
    expect(await loaded).toMatchObject({ apiKey: 'k-3', projectId: 'third' });

    // A clear asked for after a save is never overtaken by it.
    const save = fc.saveFlowCaptureSettings({ ...base, apiKey: 'k-4' });
    await fc.clearFlowCaptureSettings();
    await save;
    expect(localStorage.getItem(KEY)).toBeNull();
    expect(keyring.items.has(ACCOUNT)).toBe(false);
  });
});

describe('where the key may go', () => {
  it.each([
    ['https://fc.example/api', true],
    ['http://127.0.0.1:9', true],
    ['http://localhost:8080/api', true],
    ['http://example.com', false],
    ['http://127.0.0.1.example.com', false],
    ['ftp://fc.example', false],
    ['fc.example/api', false],
    ['', false],
  ])('%j allowed: %s', (url, allowed) => {
    expect(fc.baseUrlRefusal(url)).toBe(allowed ? null : 'The API base URL must start with https://.');
  });
});
