// The export's two settings dialogs in Chromium. Flow Capture: a record an older version left
// with the key in it opens with the key moved to the keyring, the connection test succeeds
// without the token reaching the page's text, an address off this machine over plain http is
// refused before anything is sent, a wrong key shows the core's failure, and the credentials
// are saved, reopened and forgotten. Watermark presets: added (a blank one refused), listed by
// text, edited in place and deleted.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fakeKeyring } from '../test/fakeKeyring.mjs';
import { OUT_DIR, openContext, startHarnessRig } from './rig.mjs';

const RECORD = 'velkora-flow-capture-settings';
const ACCOUNT = 'flow-capture-api-key';
const TOKEN = 'fc-session-token-0d1e2f';

/** The core's Flow Capture sign-in: one key is good, any other is rejected. */
function flowCaptureSignIn() {
  return {
    /** @param {{ request: string }} args */
    flow_capture_authenticate: ({ request }) => {
      const { apiKey } = JSON.parse(request);
      if (apiKey === 'good-key') return TOKEN;
      throw 'Flow Capture auth rejected: invalid credentials';
    },
  };
}

/** @param {import('playwright-core').Page} page */
function storedRecord(page) {
  return page.evaluate((key) => localStorage.getItem(key), RECORD);
}

/** @param {import('playwright-core').Page} page */
function fields(page) {
  return Promise.all(['.fc-base-url', '.fc-api-id', '.fc-api-key', '.fc-project-id'].map((s) => page.locator(s).inputValue()));
}

describe('export settings dialogs', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig>>} */
  let rig;

  before(async () => {
    rig = await startHarnessRig('settingsDialogs.html', { withPublic: true });
  });

  after(async () => {
    await rig?.close();
  });

  it('Flow Capture: moves an old key to the keyring, tests the connection, saves and forgets', async () => {
    const keyring = fakeKeyring();
    const { context, errors, blocked, handled } = await openContext(rig.browser, rig.server.origin, {}, {
      handlers: { ...keyring.handlers, ...flowCaptureSignIn() },
    });
    const page = await context.newPage();
    /** @type {string[]} */
    const questions = [];
    page.on('dialog', (d) => {
      questions.push(d.message());
      void d.accept();
    });
    await page.goto(`${rig.server.origin}/settingsDialogs.html`);
    await page.waitForFunction(() => !!window.settingsDialogs && window.__fakeCore.ready);
    await page.evaluate((key) => {
      localStorage.setItem(key, JSON.stringify({ baseUrl: 'https://localhost:9/api/', email: 'ann@example.com', apiKey: 'good-key', projectId: 'p-41' }));
      window.settingsDialogs.open('flowCapture');
    }, RECORD);

    const dialog = page.locator('.modal-box');
    await page.waitForFunction(() => /** @type {HTMLInputElement} */ (document.querySelector('.fc-api-key')).value !== '');
    assert.deepEqual(await fields(page), ['https://localhost:9/api', 'ann@example.com', 'good-key', 'p-41']);
    assert.equal(keyring.items.get(ACCOUNT), 'good-key');
    assert.deepEqual(JSON.parse((await storedRecord(page)) ?? 'null'), { baseUrl: 'https://localhost:9/api/', email: 'ann@example.com', projectId: 'p-41' });
    assert.equal(await page.locator('.fc-api-key').getAttribute('type'), 'password');
    await dialog.screenshot({ path: join(OUT_DIR, 'flow-capture-settings.png') });

    await page.locator('.fc-test').click();
    await page.locator('.fc-status-ok').waitFor();
    assert.equal(await page.locator('.fc-status').textContent(), 'Authentication succeeded — a session token was received.');
    assert.equal((await page.content()).includes(TOKEN), false);
    await dialog.screenshot({ path: join(OUT_DIR, 'flow-capture-test-ok.png') });

    await page.locator('.fc-base-url').fill('http://example.com');
    await page.locator('.fc-test').click();
    await page.locator('.fc-status-error').waitFor();
    assert.equal(await page.locator('.fc-status').textContent(), 'The API base URL must start with https://.');
    assert.equal(handled.filter((c) => c.cmd === 'flow_capture_authenticate').length, 1);

    await page.locator('.fc-base-url').fill('http://127.0.0.1:9');
    await page.locator('.fc-api-key').fill('bad-key');
    await page.locator('.fc-toggle-key').click();
    await page.locator('.fc-test').click();
    await page.locator('.fc-status-error', { hasText: 'Flow Capture auth rejected: invalid credentials' }).waitFor();
    await dialog.screenshot({ path: join(OUT_DIR, 'flow-capture-test-failed.png') });

    await page.locator('.fc-save').click();
    await page.locator('.fc-title').waitFor({ state: 'detached' });
    assert.deepEqual(await page.evaluate(() => window.settingsDialogs.reports()), { closed: 1, saved: 1 });
    assert.deepEqual(JSON.parse((await storedRecord(page)) ?? 'null'), { baseUrl: 'http://127.0.0.1:9', apiId: 'ann@example.com', projectId: 'p-41' });
    assert.equal(keyring.items.get(ACCOUNT), 'bad-key');

    await page.evaluate(() => window.settingsDialogs.open('flowCapture'));
    await page.waitForFunction(() => /** @type {HTMLInputElement} */ (document.querySelector('.fc-api-key')).value === 'bad-key');
    assert.equal(await page.locator('.fc-api-key').getAttribute('type'), 'password');
    await page.locator('.fc-forget').click();
    assert.deepEqual(questions, ['Forget the Flow Capture credentials on this machine?']);
    assert.deepEqual(await fields(page), ['https://localhost:18414/api', '', '', '']);
    await page.waitForFunction((key) => localStorage.getItem(key) === null, RECORD);
    assert.equal(keyring.items.has(ACCOUNT), false);

    await page.keyboard.press('Escape');
    await page.locator('.fc-title').waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
    assert.deepEqual(blocked, []);
    await context.close();
  });

  it('watermark presets: adds, refuses a blank one, lists by text, edits and deletes', async () => {
    const { context, errors, blocked } = await openContext(rig.browser, rig.server.origin);
    const page = await context.newPage();
    page.on('dialog', (d) => void d.accept());
    await page.goto(`${rig.server.origin}/settingsDialogs.html`);
    await page.waitForFunction(() => !!window.settingsDialogs && window.__fakeCore.ready);
    await page.evaluate(() => window.settingsDialogs.open('watermarks'));
    const dialog = page.locator('.modal-box');
    const texts = () => page.locator('.wp-text').allTextContents();

    assert.equal(await page.locator('.wp-empty').textContent(), 'No presets yet. Add one below.');
    await dialog.screenshot({ path: join(OUT_DIR, 'watermark-presets-empty.png') });
    const add = page.locator('.wp-add-input');
    await add.fill('  ');
    await page.locator('.wp-add-button').click();
    assert.equal(await page.locator('.wp-add-error').textContent(), 'Preset cannot be empty.');
    for (const text of ['beta Films', 'Alpha Pictures', 'Ärger Productions']) {
      await add.fill(text);
      await add.press('Enter');
    }
    await page.locator('.wp-row').nth(2).waitFor();
    assert.deepEqual(await texts(), ['Alpha Pictures', 'Ärger Productions', 'beta Films']);

    await page.locator('.wp-row', { hasText: 'Alpha Pictures' }).locator('.wp-edit-start').click();
    await page.locator('.wp-edit-input').fill('Alpha & Sons');
    await dialog.screenshot({ path: join(OUT_DIR, 'watermark-presets-edit.png') });
    await page.locator('.wp-edit-input').press('Enter');
    await page.locator('.wp-edit-input').waitFor({ state: 'detached' });
    await page.locator('.wp-row', { hasText: 'beta Films' }).locator('.wp-delete').click();
    await page.locator('.wp-row', { hasText: 'beta Films' }).waitFor({ state: 'detached' });
    assert.deepEqual(await texts(), ['Alpha & Sons', 'Ärger Productions']);
    const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('velkora-watermark-presets') ?? '[]').map((/** @type {any} */ p) => p.text));
    assert.deepEqual(stored, ['Alpha & Sons', 'Ärger Productions']);
    await dialog.screenshot({ path: join(OUT_DIR, 'watermark-presets.png') });

    await page.locator('.wp-done').click();
    await page.locator('.wp-title').waitFor({ state: 'detached' });
    assert.deepEqual(await page.evaluate(() => window.settingsDialogs.reports()), { closed: 1, saved: 0 });
    assert.deepEqual(errors, []);
    assert.deepEqual(blocked, []);
    await context.close();
  });
});
