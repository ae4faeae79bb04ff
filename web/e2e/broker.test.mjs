// Journeys of the broker session and client in Chromium, against the stand-in platform over
// https:// and wss:// under the application's content security policy, with the keyring in
// the Node-side fake core so that it outlives a reload.

import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, it } from 'node:test';
import { fakeKeyring } from '../test/fakeKeyring.mjs';
import { buildHarness, launchChromium, openContext, startPlatform, startServer } from './rig.mjs';

describe('broker session and client in the browser', () => {
  let platform;
  let harness;
  let server;
  let browser;

  before(async () => {
    platform = await startPlatform();
    [harness, browser] = await Promise.all([
      buildHarness({ settings: { brokerEndpoint: platform.broker } }),
      launchChromium({ trustKeys: [platform.spki] }),
    ]);
    server = await startServer({ root: harness.dir });
  });

  after(async () => {
    await browser?.close();
    await server?.close();
    await platform?.close();
    harness?.cleanup();
  });

  beforeEach(async () => {
    await platform.control(platform.broker, 'state', {
      accounts: [{ user: 'alice', password: 'pw', label: 'alice@studio.test' }],
      nodes: [
        { id: 't1', kind: 'base:Tenant', name: 'Studio One', role: 'editor' },
        { id: 'asset:a', kind: 'qrv:Asset', name: 'A001.mov', parent: 't1', variants: [{ kind: 'export-h264_720p', props: {} }] },
      ],
    });
  });

  async function open() {
    const keyring = fakeKeyring();
    const opened = await openContext(browser, server.origin, {}, { handlers: keyring.handlers, allow: [platform.broker] });
    const page = await opened.context.newPage();
    const load = async () => {
      await page.goto(server.origin + '/');
      await page.waitForFunction(() => window.broker && window.__fakeCore.ready);
      await page.evaluate(() => window.broker.sessionRestored);
    };
    await load();
    return { ...opened, page, keyring, load };
  }

  it('signs in with a password, keeps the token in the keyring only, and restores the session after a reload', async () => {
    const { context, page, keyring, load, errors, blocked } = await open();
    const signedIn = await page.evaluate(async () => {
      const b = window.broker;
      const login = await b.brokerPasswordLogin(' alice ', 'pw');
      b.signIn(login.baseUrl, login.token, login.user, login.ttl_secs);
      b.setTenant('t1');
      await b.sessionWritesDone();
      const stored = Object.keys(localStorage).map((k) => localStorage.getItem(k) ?? '');
      return { session: b.currentQrv2Session(), tokenInStorage: stored.some((v) => v.includes(login.token)) };
    });
    assert.equal(signedIn.session?.user, 'alice@studio.test');
    assert.equal(signedIn.session?.tenantId, 't1');
    assert.equal(signedIn.tokenInStorage, false);
    assert.equal(keyring.items.get('qrv2-session-token'), signedIn.session?.token);

    await load();
    const restored = await page.evaluate(async () => {
      const b = window.broker;
      const session = b.currentQrv2Session();
      const tenants = session ? await b.listTenants(b.brokerClient(session.token)) : null;
      return { session, tenants, active: b.hasActiveQrv2Session() };
    });
    assert.deepEqual(restored.session, signedIn.session);
    assert.equal(restored.active, true);
    assert.deepEqual(restored.tenants, [{ id: 't1', name: 'Studio One', role: 'editor' }]);
    const log = await platform.control(platform.broker, 'log');
    assert.deepEqual(log.logins, [{ user: 'alice', status: 200 }]);
    assert.deepEqual(log.upgrades.map((u) => u.token), [signedIn.session?.token]);
    assert.deepEqual(blocked, []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('answers a read that the broker closed its socket on, after one retry with a new id', async () => {
    const { context, page, errors } = await open();
    await platform.control(platform.broker, 'state', {
      tokens: [{ token: 'tok-ann', user: 'ann' }],
      nodes: [
        { id: 't1', kind: 'base:Tenant', name: 'Studio One' },
        { id: 'asset:a', kind: 'qrv:Asset', name: 'A001.mov', parent: 't1', variants: [] },
      ],
    });
    await platform.control(platform.broker, 'fault', { kind: 'close', method: 'GetAsset' });
    const asset = await page.evaluate(async () => {
      const b = window.broker;
      const { asset } = await b.getAsset(b.brokerClient('tok-ann'), 't1', 'asset:a');
      return asset;
    });
    assert.equal(asset.id, 'asset:a');
    const log = await platform.control(platform.broker, 'log');
    assert.deepEqual(log.calls.map((c) => [c.socket, c.id, c.method]), [
      [1, 1, 'GetAsset'],
      [2, 2, 'GetAsset'],
    ]);
    assert.deepEqual(log.closes, [{ socket: 1, by: 'broker' }]);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
