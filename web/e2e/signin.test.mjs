// Journeys of the sign-in, the root view and the broker sign-in dialog in Chromium: the page
// built with the test profile against the stand-in platform (identity provider, document store,
// Auth0, platform API, broker), with the core's commands answered by a Node-side fake core.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fakeKeyring } from '../test/fakeKeyring.mjs';
import { sessionFile } from '../test/fakeTextCore.mjs';
import { unsignedJwt } from '../test/unsignedJwt.mjs';
import {
  OUT_DIR,
  buildTestPage,
  openContext,
  platformSettings,
  requestPlatform,
  startHarnessRig,
  startServer,
  withEvents,
} from './rig.mjs';

const SESSION_KEY = 'velkora.qrv2.session.v1';

/** Console errors but the browser's own line for an answer the journey asked the stand-in to refuse. */
const unexpected = (errors) => errors.filter((e) => !/^Failed to load resource: the server responded with a status of 4\d\d/.test(e));


describe('sign-in and the root view', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig<Awaited<ReturnType<typeof buildTestPage>>>>>} */
  let rig;
  /** @type {typeof rig.platform} */
  let platform;
  /** @type {typeof rig.beside} */
  let page;
  /** @type {typeof rig.server} */
  let server;
  /** @type {typeof rig.server} */
  let dialogServer;
  /** @type {typeof rig.browser} */
  let browser;
  let allow;

  /**
   * One request to the stand-in from Node, trusting its certificate.
   * @param {string} url
   * @param {Parameters<typeof requestPlatform>[2]} [options]
   */
  const call = (url, options) => requestPlatform(platform, url, options);


  before(async () => {
    /** @param {typeof platform} stand */
    const settings = (stand) => ({
      brokerEndpoint: stand.broker,
      ...platformSettings(stand),
      auth0: { tenantBaseUrl: `${stand.auth0}/`, clientId: 'StandInClient0123456789abcdefABCD' },
    });
    rig = await startHarnessRig('signin.html', {
      settings,
      withPublic: true,
      beside: (stand) => buildTestPage({ settings: settings(stand) }),
    });
    ({ platform, browser, server: dialogServer, beside: page } = rig);
    server = await startServer({ root: page.dir });
    allow = [platform.broker, platform.identity, platform.documents, platform.auth0, platform.api];
  });

  /** Each window's folder of the workspace sessions' file. @type {string[]} */
  const sessionDirs = [];

  after(async () => {
    await server?.close();
    await rig?.close();
    page?.cleanup();
    for (const dir of sessionDirs) rmSync(dir, { recursive: true, force: true });
  });

  /** Seeds every service; the ones not named start empty. */
  async function seed({ identity = {}, documents = {}, broker = {}, auth0 = {}, api = {} } = {}) {
    await Promise.all([
      platform.control(platform.identity, 'state', identity),
      platform.control(platform.documents, 'state', documents),
      platform.control(platform.broker, 'state', broker),
      platform.control(platform.auth0, 'state', auth0),
      platform.control(platform.api, 'state', api),
    ]);
  }

  /**
   * A fresh window on `origin` with the Node-side fake core; the workspace sessions' file starts
   * with `sessionText` (none when null).
   * @param {string} [origin]
   * @param {string} [path]
   * @param {string | null} [sessionText]
   */
  async function open(origin = server.origin, path = '/', sessionText = null) {
    const keyring = fakeKeyring();
    const sessionDir = mkdtempSync(join(tmpdir(), 'velkora-signin-sessions-'));
    sessionDirs.push(sessionDir);
    const sessions = sessionFile({ dir: sessionDir });
    if (sessionText !== null) writeFileSync(sessions.path, sessionText);
    const shellOpened = [];
    const handlers = {
      ...keyring.handlers,
      ...sessions.handlers,
      set_current_uid: () => null,
      purge_cache_older_than: () => ({ files_removed: 0, bytes_freed: 0 }),
      ask_velkora_reset: () => null,
      // The system browser: follows the authorisation address to its redirect, which comes back
      // as a deep link.
      'plugin:shell|open': async ({ path: url }) => {
        shellOpened.push(url);
        const res = await call(url);
        return withEvents(null, [['deep-link://new-url', [String(res.headers.location)]]]);
      },
      auth0_token_exchange: async ({ request }) => {
        const { url, form } = JSON.parse(request);
        const res = await call(url, {
          method: 'POST',
          headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
          body: new URLSearchParams(form).toString(),
        });
        if (res.status !== 200) throw `token endpoint returned ${res.status}: ${res.text}`;
        return JSON.parse(res.text);
      },
      auth0_userinfo: async ({ request }) => {
        const { url, accessToken } = JSON.parse(request);
        const res = await call(url, { headers: { Authorization: `Bearer ${accessToken}` } });
        if (res.status !== 200) throw `userinfo endpoint returned ${res.status}: ${res.text}`;
        return JSON.parse(res.text);
      },
    };
    const opened = await openContext(browser, origin, {}, { handlers, allow });
    const tab = await opened.context.newPage();
    await tab.goto(origin + path);
    const calls = (cmd) => opened.handled.filter((c) => c.cmd === cmd).map((c) => c.args);
    return { ...opened, page: tab, keyring, sessions, shellOpened, calls };
  }

  const storedSession = (tab) => tab.evaluate((key) => JSON.parse(localStorage.getItem(key) ?? 'null'), SESSION_KEY);

  it('signs in through the second factor and the vault step, and tells the core who is signed in', async () => {
    await seed({
      identity: { users: [{ uid: 'u-ann', email: 'ann@studio.test', password: 'pw-ann-secret', mfa: 'email' }] },
      documents: { documents: { 'users/u-ann': { firstName: 'Ann', lastName: 'Lee' } } },
      broker: { nodes: [{ id: 't-one', kind: 'base:Tenant', name: 'Studio One' }] },
    });
    const workspaceSessions = {
      version: 2,
      sessions: { s1: { id: 's1', productionId: 'p1', name: 'Day 1', visibility: 'public' } },
      global: { lastProjectId: 'p1', lastSessionId: 's1', lastExportDestination: 'local' },
    };
    const { context, page: tab, keyring, sessions, calls, errors, blocked } = await open(
      server.origin,
      '/',
      JSON.stringify(workspaceSessions, null, 2),
    );
    await tab.locator('.login-screen').waitFor();
    await tab.screenshot({ path: join(OUT_DIR, 'signin-login.png') });

    await tab.getByPlaceholder('Email').fill('ann@studio.test');
    await tab.getByPlaceholder('Password').fill('pw-ann-secret');
    await tab.getByRole('button', { name: 'Login' }).click();
    const dialog = tab.locator('.mfa-dialog');
    await dialog.getByText('Send verification code to my email address').waitFor();
    await tab.screenshot({ path: join(OUT_DIR, 'signin-mfa-request.png') });
    await dialog.getByRole('button', { name: 'Get code' }).click();
    await dialog.getByText('Enter your verification code').waitFor();
    assert.equal(await dialog.getByRole('button', { name: 'Submit' }).isDisabled(), true);
    await dialog.getByLabel('Enter your verification code').fill('123456');
    await tab.screenshot({ path: join(OUT_DIR, 'signin-mfa-submit.png') });
    await dialog.getByRole('button', { name: 'Submit' }).click();

    await tab.locator('[data-screen="vault-layout"]').waitFor();
    await tab.screenshot({ path: join(OUT_DIR, 'signin-vault-layout.png') });
    const session = await storedSession(tab);
    assert.equal(session.tenantId, 't-one');
    assert.equal(session.authSource, 'firebase');
    assert.equal(session.user, 'ann@studio.test');
    assert.deepEqual(calls('set_current_uid').at(-1), { uid: 'u-ann' });

    const identityLog = await platform.control(platform.identity, 'log');
    assert.deepEqual(identityLog.signIns, [
      { email: 'ann@studio.test', status: 400, mfa: 'email' },
      { email: 'ann@studio.test', status: 200 },
    ]);
    const apiLog = await platform.control(platform.api, 'log');
    assert.deepEqual(
      apiLog.mfa.map((m) => [m.path, m.body, m.status]),
      [
        ['/requestMfaCode', { email: 'ann@studio.test', method: 'email' }, 200],
        ['/submitMfaCode', { email: 'ann@studio.test', code: '123456' }, 200],
      ],
    );
    const storage = await tab.evaluate(() => Object.keys(localStorage).map((k) => `${k}=${localStorage.getItem(k)}`));
    assert.ok(storage.includes('velkora_credentials=[{"email":"ann@studio.test"}]'), storage.join('\n'));
    assert.ok(!storage.some((s) => s.includes('pw-ann-secret')), storage.join('\n'));
    assert.ok(keyring.items.get('qrv2-session-token')?.startsWith('ey'));

    assert.equal(sessions.count('session_write_all', 'arrived'), 0);
    await tab.locator('[data-screen="vault-layout"]').getByRole('button', { name: 'Sign out' }).click();
    await tab.locator('.login-screen').waitFor();
    assert.deepEqual(calls('set_current_uid').at(-1), { uid: null });
    // Signing out forgets the last project, and nothing else of the workspace sessions.
    await sessions.when(() => sessions.count('session_write_all', 'answered') === 1);
    assert.deepEqual(JSON.parse((await sessions.text()) ?? 'null'), {
      ...workspaceSessions,
      global: { ...workspaceSessions.global, lastProjectId: null },
    });
    assert.equal(await storedSession(tab), null);
    assert.deepEqual(blocked, []);
    assert.deepEqual(unexpected(errors), []);
    await context.close();
  });

  it('adopts a launch token only after the broker confirms it, and lists the tenants of the session', async () => {
    const now = Math.floor(Date.now() / 1000);
    const token = unsignedJwt({ sub: 'kay', exp: now + 30 });
    await seed({
      broker: {
        tokens: [{ token, user: 'kay@studio.test' }],
        nodes: [
          { id: 't-a', kind: 'base:Tenant', name: 'north_east-unit', role: 'editor' },
          { id: 't-b', kind: 'base:Tenant', name: 'Studio' },
        ],
      },
    });

    const refused = await open(server.origin, '/?k=not-a-known-token&t=t-a');
    await refused.page.locator('.login-screen').waitFor();
    assert.equal(await storedSession(refused.page), null);
    assert.equal(refused.keyring.items.size, 0);
    assert.equal(await refused.page.evaluate(() => location.search), '');
    await refused.context.close();

    const { context, page: tab, calls, errors } = await open(server.origin, `/?k=${token}&popout=0`);
    await tab.getByRole('heading', { name: 'My vaults' }).waitFor();
    await tab.locator('.vaults-card').nth(1).waitFor();
    await tab.screenshot({ path: join(OUT_DIR, 'signin-vault-picker.png') });
    assert.equal(await tab.evaluate(() => location.search), '?popout=0');
    const session = await storedSession(tab);
    assert.equal(session.user, 'kay@studio.test');
    assert.equal(session.authSource, 'broker');
    assert.equal(session.tenantId, null);
    const secs = (session.expiresAt - Date.now()) / 1000;
    assert.ok(secs > 50 && secs <= 60, `expires in ${secs} s`);
    assert.deepEqual(await tab.locator('.vaults-initials').allTextContents(), ['NE', 'ST']);

    // A listing that fails stays failed until Retry.
    await platform.control(platform.broker, 'fault', { kind: 'error', method: 'Discover', code: -32603, message: 'listing broke' });
    await tab.reload();
    await tab.getByText("Couldn't load your vaults: listing broke").waitFor();
    const discovers = async () =>
      (await platform.control(platform.broker, 'log')).calls.filter((c) => c.method === 'Discover').length;
    const before = await discovers();
    assert.equal(await tab.locator('.vaults-card').count(), 0);
    await tab.getByRole('button', { name: 'Retry' }).click();
    await tab.locator('.vaults-card').nth(1).waitFor();
    assert.equal(await discovers(), before + 1);

    // Signing out of the broker closes the assistant and ends its session in the core.
    await tab.keyboard.press('Control+Shift+K');
    await tab.locator('.ask-panel').waitFor();
    // The panel's backdrop covers the page: the sign-out comes from under it, as a session ending elsewhere would.
    await tab.getByRole('button', { name: 'Sign out' }).dispatchEvent('click');
    await tab.locator('.login-screen').waitFor();
    assert.equal(await tab.locator('.ask-panel').count(), 0);
    assert.equal(calls('ask_velkora_reset').length, 1);
    assert.deepEqual(unexpected(errors), []);
    await context.close();
  });

  it('lists the remembered addresses below the e-mail field, leaving the password field in view', async () => {
    await seed({});
    const { context, page: tab, errors } = await open();
    await tab.evaluate(() =>
      localStorage.setItem('velkora_credentials', JSON.stringify([{ email: 'ann@studio.test' }, { email: 'ben@studio.test' }])),
    );
    await tab.reload();
    await tab.getByPlaceholder('Email').focus();
    const list = tab.locator('.login-suggestions');
    await list.waitFor();
    const [below, password] = await Promise.all([list.boundingBox(), tab.getByPlaceholder('Password').boundingBox()]);
    assert.ok(below && password);
    assert.ok(below.y + below.height <= password.y, `suggestions end at ${below.y + below.height}, password starts at ${password.y}`);
    await tab.screenshot({ path: join(OUT_DIR, 'signin-login-suggestions.png') });
    await tab.getByPlaceholder('Password').click();
    await list.waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
    await context.close();
  });

  /** Signs in with no tenant, then leaves the broker session: the production browser. */
  async function toProductionBrowser(tab) {
    await tab.getByPlaceholder('Email').fill('ben@studio.test');
    await tab.getByPlaceholder('Password').fill('pw-ben');
    await tab.getByRole('button', { name: 'Login' }).click();
    await tab.getByText('No vaults yet. An admin needs to grant you access to a vault.').waitFor();
    await tab.getByRole('button', { name: 'Sign out' }).click();
    await tab.locator('.app-layout').waitFor();
    await tab.getByTitle('Expand sidebar').click();
  }

  const ben = { users: [{ uid: 'u-ben', email: 'ben@studio.test', password: 'pw-ben' }] };

  it('tells a user without productions so, asking once', async () => {
    await seed({ identity: ben });
    const { context, page: tab, errors } = await open();
    await toProductionBrowser(tab);
    await tab.getByRole('tab', { name: 'My projects' }).click();
    await tab.getByText('No productions yet — talk to your Velkora admin to be added to one.').waitFor();
    await tab.getByRole('tab', { name: 'My companies' }).click();
    await tab.getByRole('tab', { name: 'My projects' }).click();
    await tab.getByText('No productions yet — talk to your Velkora admin to be added to one.').waitFor();
    const log = await platform.control(platform.documents, 'log');
    const productionQueries = log.queries.filter((q) => q.collection === 'productions');
    assert.equal(productionQueries.length, 1);
    assert.deepEqual(
      productionQueries[0].filters.map((f) => [f.field, f.op, f.value]),
      [
        ['members', 'ARRAY_CONTAINS', 'u-ben'],
        ['hidden', 'EQUAL', false],
        ['deleted', 'EQUAL', false],
        ['archived', 'EQUAL', false],
      ],
    );
    assert.ok(productionQueries[0].authorised);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('asks for the briefs of 65 companies in queries of 30, 30 and 5', async () => {
    const documents = {};
    for (let i = 0; i < 65; i++) {
      documents[`productions/p${i}`] = {
        name: `Production ${String(i).padStart(2, '0')}`,
        company: `c${i}`,
        members: ['u-ben', 'u-x', 'u-y', 'u-z', 'u-w', 'u-v'],
        hidden: false,
        deleted: false,
        archived: false,
      };
      documents[`companies/c${i}`] = { name: `Company ${String(i).padStart(2, '0')}` };
    }
    documents['productions/gone'] = { name: 'Gone', company: 'c1', members: ['u-ben'], hidden: false, deleted: true, archived: false };
    await seed({ identity: ben, documents: { documents } });
    const { context, page: tab, errors } = await open();
    await toProductionBrowser(tab);
    await tab.locator('.pb-card').nth(64).waitFor();
    assert.equal(await tab.locator('.pb-card').count(), 65);
    await tab.getByRole('tab', { name: 'My projects' }).click();
    await tab.locator('.pb-card').nth(64).waitFor();
    assert.equal(await tab.locator('.pb-card').count(), 65);
    assert.deepEqual(await tab.locator('.pb-card').first().locator('.pb-avatar').allTextContents(), ['??', '??', '??', '??', '+2']);
    await tab.screenshot({ path: join(OUT_DIR, 'signin-production-browser.png') });
    // Collapsed to its icons, the sidebar shows each whole, with no horizontal scrollbar.
    await tab.getByTitle('Collapse sidebar').click();
    // The sidebar narrows through a transition; measured once it has ended.
    await tab.locator('.pb-sidebar').evaluate(async (e) => {
      await Promise.all(e.getAnimations().map((a) => a.finished));
    });
    const fits = await tab.evaluate(() => {
      const list = /** @type {HTMLElement} */ (document.querySelector('.pb-list'));
      const sidebar = /** @type {HTMLElement} */ (document.querySelector('.pb-sidebar'));
      const right = list.getBoundingClientRect().right;
      return [sidebar, list].every((e) => e.scrollWidth <= e.clientWidth) &&
        [...document.querySelectorAll('.pb-entry-art')].every((art) => art.getBoundingClientRect().right <= right);
    });
    assert.equal(fits, true);
    await tab.screenshot({ path: join(OUT_DIR, 'signin-production-browser-collapsed.png') });
    const log = await platform.control(platform.documents, 'log');
    const byId = log.queries.filter((q) => q.collection === 'companies' && q.filters[0].field === '__name__');
    assert.deepEqual(byId.map((q) => q.filters[0].value.length).sort((a, b) => b - a), [30, 30, 5]);
    assert.equal(new Set(byId.flatMap((q) => q.filters[0].value)).size, 65);
    assert.equal(log.queries.filter((q) => q.collection === 'companies' && q.filters[0].field === 'members').length, 1);
    assert.deepEqual(errors, []);
    await context.close();
  });

  describe('broker sign-in dialog', () => {
    async function openDialog() {
      const opened = await open(dialogServer.origin, '/signin.html');
      await opened.page.waitForFunction(() => window.dialog && window.__fakeCore.ready);
      await opened.page.evaluate(() => window.dialog.open());
      return opened;
    }

    const counts = (tab) => tab.evaluate(() => ({ ready: window.dialog.ready, closed: window.dialog.closed }));

    it('closes at once for an account with one tenant', async () => {
      await seed({
        broker: {
          accounts: [{ user: 'ola', password: 'pw', label: 'ola@studio.test' }],
          nodes: [{ id: 't1', kind: 'base:Tenant', name: 'Only' }],
        },
      });
      const { context, page: tab, errors } = await openDialog();
      await tab.screenshot({ path: join(OUT_DIR, 'signin-broker-dialog.png') });
      await tab.getByLabel('Username').fill('ola');
      await tab.getByLabel('Password', { exact: true }).fill('pw');
      await tab.getByRole('button', { name: 'Sign in', exact: true }).click();
      await tab.waitForFunction(() => window.dialog.closed === 1);
      assert.deepEqual(await counts(tab), { ready: 1, closed: 1 });
      assert.equal(await tab.locator('.bsi-dialog').count(), 0);
      const session = /** @type {any} */ (await tab.evaluate(() => window.broker.currentQrv2Session()));
      assert.equal(session.tenantId, 't1');
      assert.equal(session.authSource, 'broker');
      assert.deepEqual(errors, []);
      await context.close();
    });

    it('asks for the tenant when there are several, where Enter does not sign in again', async () => {
      await seed({
        broker: {
          accounts: [{ user: 'ola', password: 'pw', label: 'ola@studio.test' }],
          nodes: [
            { id: 't1', kind: 'base:Tenant', name: 'First' },
            { id: 't2', kind: 'base:Tenant', name: 'Second' },
          ],
        },
      });
      const { context, page: tab } = await openDialog();
      await tab.getByLabel('Username').fill('ola');
      await tab.getByLabel('Password', { exact: true }).fill('pw');
      await tab.keyboard.press('Enter');
      await tab.getByRole('heading', { name: 'Choose tenant' }).waitFor();
      await tab.getByText('Signed in as ola@studio.test.').waitFor();
      await tab.screenshot({ path: join(OUT_DIR, 'signin-broker-tenants.png') });
      await tab.keyboard.press('Enter');
      await tab.getByRole('radio', { name: /Second/ }).check();
      await tab.getByRole('button', { name: 'Continue' }).click();
      await tab.waitForFunction(() => window.dialog.closed === 1);
      assert.deepEqual(await counts(tab), { ready: 1, closed: 1 });
      assert.equal((await tab.evaluate(() => window.broker.currentQrv2Session()))?.tenantId, 't2');
      const log = await platform.control(platform.broker, 'log');
      assert.deepEqual(log.logins, [{ user: 'ola', status: 200 }]);
      await context.close();
    });

    it('shows the broker refusing the password', async () => {
      await seed({ broker: { accounts: [{ user: 'ola', password: 'pw' }] } });
      const { context, page: tab } = await openDialog();
      await tab.getByLabel('Username').fill('ola');
      await tab.getByLabel('Password', { exact: true }).fill('wrong');
      await tab.getByRole('button', { name: 'Sign in', exact: true }).click();
      await tab.getByText('Invalid username or password.').waitFor();
      assert.deepEqual(await counts(tab), { ready: 0, closed: 0 });
      assert.equal(await tab.evaluate(() => window.broker.currentQrv2Session()), null);
      await context.close();
    });

    it('reuses the web-app sign-in of a user already signed in, whatever the fields say', async () => {
      await seed({
        identity: { users: [{ uid: 'u-cy', email: 'cy@studio.test', password: 'pw-cy' }] },
        broker: { nodes: [{ id: 't1', kind: 'base:Tenant', name: 'Only' }] },
      });
      const { context, page: tab } = await openDialog();
      await tab.evaluate(() => window.signin.signInWithPassword('cy@studio.test', 'pw-cy'));
      await tab.getByLabel('Username').fill('someone-else@studio.test');
      await tab.getByLabel('Password', { exact: true }).fill('not-this');
      await tab.getByRole('button', { name: 'Sign in with your web-app password' }).click();
      await tab.waitForFunction(() => window.dialog.closed === 1);
      const session = /** @type {any} */ (await tab.evaluate(() => window.broker.currentQrv2Session()));
      assert.deepEqual([session.user, session.authSource, session.tenantId], ['cy@studio.test', 'firebase', 't1']);
      const log = await platform.control(platform.identity, 'log');
      assert.deepEqual(log.signIns, [{ email: 'cy@studio.test', status: 200 }]);
      await context.close();
    });

    it('signs in with Auth0 through the system browser and the PKCE check', async () => {
      await seed({
        auth0: { user: { sub: 'auth0|77', email: 'dee@studio.test', name: 'Dee' } },
        broker: { nodes: [{ id: 't1', kind: 'base:Tenant', name: 'Only' }] },
      });
      const { context, page: tab, shellOpened, errors } = await openDialog();
      await tab.getByRole('button', { name: 'Sign in with Auth0' }).click();
      await tab.waitForFunction(() => window.dialog.closed === 1);
      const session = /** @type {any} */ (await tab.evaluate(() => window.broker.currentQrv2Session()));
      assert.deepEqual([session.user, session.authSource, session.tenantId], ['dee@studio.test', 'auth0', 't1']);
      assert.equal(shellOpened.length, 1);
      assert.ok(shellOpened[0].startsWith(`${platform.auth0}/authorize?`));
      const log = await platform.control(platform.auth0, 'log');
      assert.deepEqual(log.exchanges, [{ status: 200, pkce: 'ok' }]);
      assert.deepEqual(log.authorizations[0].keys, [
        'client_id', 'response_type', 'scope', 'audience', 'redirect_uri',
        'code_challenge', 'code_challenge_method', 'state', 'prompt',
      ]);
      assert.deepEqual(log.userinfo, [{ status: 200 }]);
      assert.deepEqual(errors, []);
      await context.close();
    });
  });

  it('toggles the assistant panel with Ctrl+Shift+K on any screen', async () => {
    await seed();
    const { context, page: tab } = await open();
    await tab.locator('.login-screen').waitFor();
    await tab.keyboard.press('Control+Shift+K');
    await tab.locator('.ask-panel').waitFor();
    await tab.keyboard.press('Control+Shift+k');
    await tab.locator('.ask-panel').waitFor({ state: 'detached' });
    await context.close();
  });
});
