// Journeys of the vault layout in Chromium, over the fake core and the stand-in broker: the
// session gate and the new-session flow through to a review request and a shown shoot, names
// renamed by a click and opened by a double click, a deleted session taking its edits with it,
// the sidebar's width and folding remembered, and a failed shoot load.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';
import { MEDIA_TOKEN, OUT_DIR, openContext, startHarnessRig } from './rig.mjs';

const TOKEN = 'tok-ann';
const TENANT = 'ten-north';
const TENANTS = [{ id: TENANT, name: 'North Unit', role: 'editor' }];

function brokerSeed() {
  return {
    tokens: [{ token: TOKEN, user: 'ann' }],
    nodes: [
      { id: TENANT, kind: 'base:Tenant', name: 'North Unit', role: 'editor' },
      { id: 'col-day1', kind: 'base:Collection', name: 'Day 1', parent: TENANT },
      { id: 'a1', kind: 'qrv:Asset', name: 'A 001', parent: 'col-day1' },
      { id: 'b1', kind: 'qrv:Asset', name: 'B 001', parent: 'col-day1' },
      { id: 'col-reviews', kind: 'base:Collection', name: 'Reviews', parent: TENANT },
      { id: 'rev-1', kind: 'qrv:Asset', name: 'Cut v1', parent: 'col-reviews' },
    ],
  };
}

/** The shoot the fake loader ends with: two angles of one clip each, no playable proxies. */
const SHOOT = {
  shootName: 'Day 1',
  shootCollectionId: 'col-day1',
  tracks: [
    { cameraRoll: 'A', playableClips: [{ assetId: 'a1', name: 'A 001', proxyUrl: '', tc: { durationMs: 1_800_000 } }] },
    { cameraRoll: 'B', playableClips: [{ assetId: 'b1', name: 'B 001', proxyUrl: '', tc: { durationMs: 1_800_000 } }] },
  ],
};

describe('the vault layout', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig>>} */
  let rig;

  before(async () => {
    rig = await startHarnessRig('vaultLayout.html', {
      withPublic: true,
      settings: (stand) => ({ brokerEndpoint: stand.broker }),
    });
  });

  after(async () => {
    await rig?.close();
  });

  /** @type {import('playwright-core').BrowserContext[]} */
  const contexts = [];
  afterEach(async () => {
    for (const context of contexts.splice(0)) await context.close();
  });

  /** A fresh context on the harness page, the broker seeded; `clock`: the page's timers are the test's. */
  async function open({ clock = false } = {}) {
    const { platform, server, browser } = rig;
    await platform.control(platform.broker, 'state', brokerSeed());
    const opened = await openContext(
      browser,
      server.origin,
      {
        'plugin:media|origin': { json: { origin: server.origin, token: MEDIA_TOKEN } },
        // The broker session's token goes to the keyring.
        secret_save: { json: null },
        secret_read: { json: null },
        secret_delete: { json: null },
        'plugin:dialog|open': { json: '/media/reviews/cut-v2.mp4' },
      },
      { allow: [platform.broker, platform.store] },
    );
    contexts.push(opened.context);
    const page = await opened.context.newPage();
    await page.setViewportSize({ width: 1440, height: 860 });
    if (clock) await page.clock.install();
    await gotoHarness(page);
    return { ...opened, page };
  }

  /** @param {import('playwright-core').Page} page */
  async function gotoHarness(page) {
    await page.goto(`${rig.server.origin}/vaultLayout.html`);
    await page.waitForFunction(() => !!window.vaultLayout && window.__fakeCore.ready);
  }

  /**
   * @param {import('playwright-core').Page} page
   * @param {{ tenants?: { id: string, name: string, role: string | undefined }[], bound?: boolean }} [options]
   */
  function mountLayout(page, { tenants = TENANTS, bound = false } = {}) {
    return page.evaluate(
      ({ token, tenantId, tenants, bound }) => window.vaultLayout.mountLayout({ token, tenantId, user: 'ann', tenants, bound }),
      { token: TOKEN, tenantId: TENANT, tenants, bound },
    );
  }

  /** @param {import('playwright-core').Page} page */
  const stores = (page) => page.evaluate(() => window.vaultLayout.stores());

  /**
   * Sessions in the list before the layout mounts, none current; their ids by name.
   * @param {import('playwright-core').Page} page
   * @param {[string, string, 'public' | 'private'][]} list name, creator, visibility
   */
  function seedSessions(page, list) {
    return page.evaluate((list) => {
      const { editStores } = window.vaultLayout;
      /** @type {Record<string, string>} */
      const ids = {};
      for (const [name, by, visibility] of list) ids[name] = editStores.createEditSession(name, by, visibility);
      editStores.currentSessionId.set(null);
      return ids;
    }, list);
  }

  /** @param {import('playwright-core').Page} page @param {string} name */
  const shot = (page, name) => page.screenshot({ path: join(OUT_DIR, `vault-layout-${name}.png`) });

  it('leads from the gate through a new private session to a shoot, a review request and the shoot’s tracks', async () => {
    const { page } = await open();
    await seedSessions(page, [
      ['Bob public', 'bob', 'public'],
      ['Bob hidden', 'bob', 'private'],
      ['Ann private', 'ann', 'private'],
    ]);
    await mountLayout(page);

    await page.locator('.session-gate-title', { hasText: 'Choose a session' }).waitFor();
    const listed = await page.locator('.session-gate-name').allTextContents();
    assert.deepEqual(listed.sort(), ['Ann private', 'Bob public']);
    assert.match((await page.locator('.session-gate-meta').first().textContent()) ?? '', /^Last used .+ · Created by (ann|bob)$/);
    await shot(page, 'gate');

    await page.getByRole('button', { name: '+ New session' }).click();
    const next = page.getByRole('button', { name: 'Next: choose dailies →' });
    assert.equal(await next.isDisabled(), true);
    await page.getByPlaceholder('Session name').fill('  Harbour cut  ');
    await page.getByLabel('Private session — hidden from others\' lists, not secret.', { exact: false }).check();
    await shot(page, 'new-session');
    await page.keyboard.press('Enter');

    await page.locator('#sud-title', { hasText: 'New session · 1. Choose dailies' }).waitFor();
    await page.getByText('Pick a shoot date to open as a multiview.').waitFor();
    assert.equal(await page.locator('.sud-leave').textContent(), 'Cancel');
    const created = (await stores(page)).editSessions.find((s) => s.name === 'Harbour cut');
    assert.ok(created, 'the session exists');
    assert.deepEqual([created.createdBy, created.visibility], ['ann', 'private']);
    assert.equal((await stores(page)).currentSessionId, created.id);
    await page.locator('.tst-shoot', { hasText: 'Day 1' }).waitFor();
    await shot(page, 'setup-dailies');

    await page.locator('.tst-shoot', { hasText: 'Day 1' }).click();
    await page.locator('#sud-title', { hasText: 'New session · 2. Choose a review' }).waitFor();
    await page.getByText('Pick a review cut, or skip — you can drag one onto the Review rail later.').waitFor();
    assert.equal(await page.locator('.sud-leave').textContent(), 'Skip — finish');
    assert.deepEqual(await page.evaluate(() => window.vaultLayout.loadsAsked), [{ collectionId: 'col-day1', shootName: 'Day 1' }]);
    await page.locator('.vly-loading', { hasText: 'Loading multiview…' }).waitFor();
    await shot(page, 'setup-review-loading');

    await page.locator('.tst-asset', { hasText: 'Cut v1' }).click();
    await page.locator('#sud-title').waitFor({ state: 'detached' });
    assert.deepEqual((await stores(page)).requestReview, { sessionId: created.id, assetId: 'rev-1', name: 'Cut v1' });

    await page.evaluate((shoot) => window.vaultLayout.finishLoad(shoot), SHOOT);
    await page.locator('.vl-angle').nth(1).waitFor();
    assert.deepEqual(await page.locator('.vl-roll').allTextContents(), ['A', 'B']);
    await shot(page, 'shoot');
    // The workspace took the set-up's review request.
    await page.waitForFunction(() => window.vaultLayout.urlsAsked.includes('rev-1'));

    // The workspace's "pick a review" opens the picker; a picked asset goes to this session's workspace.
    const asked = () => page.evaluate(() => window.vaultLayout.urlsAsked.filter((id) => id === 'rev-1').length);
    const before = await asked();
    await page.locator('.vl-review-lane .vl-track').dblclick();
    await page.locator('#rvp-title', { hasText: 'Pick a review from the Directory' }).waitFor();
    await page.locator('.tst-asset', { hasText: 'Cut v1' }).waitFor();
    assert.equal(await page.locator('.tst-tree').getAttribute('data-pick-on-click'), 'true');
    await shot(page, 'review-picker');
    await page.locator('.tst-asset', { hasText: 'Cut v1' }).click();
    await page.locator('#rvp-title').waitFor({ state: 'detached' });
    await page.waitForFunction((n) => window.vaultLayout.urlsAsked.filter((id) => id === 'rev-1').length > n, before);

    // Nothing bound to them yet: neither the dailies dialog's button nor the review upload's.
    await page.locator('[data-section="uploads"]').click();
    await page.getByRole('button', { name: 'Upload media' }).waitFor();
    assert.equal(await page.getByRole('button', { name: /^Upload (dailies|review)$/ }).count(), 0);
    assert.equal(await page.locator('.hs-strip, .ss-status').count(), 0);
  });

  it('renames a name 230 ms after a click, opens on a double click, and a deleted session takes its edits', async () => {
    const { page } = await open({ clock: true });
    const ids = await seedSessions(page, [
      ['Alpha', 'ann', 'public'],
      ['Beta', 'ann', 'public'],
    ]);
    const alpha = ids.Alpha;
    const seeded = await page.evaluate((sessionId) => {
      const e = window.vaultLayout.sessionEdits;
      const sequenceId = e.createSequence(sessionId, { assetId: 'a1', name: 'A 001', url: '', inMs: 0, outMs: 4000, durMs: 4000 });
      e.createSubclip(sessionId, { name: 'Wave', sourceAssetId: 'b1', sourceName: 'B 001', inMs: 1000, outMs: 3000 });
      return { sequenceId };
    }, alpha);
    await mountLayout(page);

    await page.locator('.session-gate-main', { hasText: 'Alpha' }).click();
    await page.locator('.app-layout').waitFor();
    assert.equal((await stores(page)).currentSessionId, alpha);
    assert.deepEqual(await page.evaluate(() => window.vaultLayout.loadsAsked), [], 'a session without a shoot loads none');

    await page.locator('[data-section="sequences"]').click();
    // From here on the page's time moves only as the test says.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    const seqName = page.locator(`[data-sequence="${seeded.sequenceId}"] .vsb-name`);
    await seqName.click();
    await page.clock.runFor(229);
    assert.equal(await page.locator('.rnf-input').count(), 0);
    await page.clock.runFor(1);
    await page.locator('.rnf-input').fill('Opening scene');
    await page.keyboard.press('Enter');
    await page.locator(`[data-sequence="${seeded.sequenceId}"] .vsb-name`, { hasText: '▷ Opening scene' }).waitFor();

    await seqName.dblclick();
    await page.clock.runFor(1000);
    assert.equal(await page.locator('.rnf-input').count(), 0, 'a double click does not rename');
    assert.deepEqual((await stores(page)).requestSequence, { sessionId: alpha, sequenceId: seeded.sequenceId, reviewAssetId: '', reviewName: 'A 001' });

    await page.locator('[data-section="subclips"]').click();
    const subclip = page.locator('[data-subclip] .vsb-name', { hasText: 'Wave' });
    await subclip.dblclick();
    assert.deepEqual((await stores(page)).requestSubclip, { sessionId: alpha, sourceAssetId: 'b1', sourceName: 'B 001', inMs: 1000, outMs: 3000 });
    assert.equal(await page.locator('[data-subclip]').getAttribute('title'), 'B 001\nIn 00:00:01:00  ·  Out 00:00:03:00');

    // Escape leaves the name as it was.
    await page.locator('.vsb-session > .vsb-head .vsb-name').click();
    await page.clock.runFor(230);
    await page.locator('.rnf-input').fill('Nope');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.vsb-session > .vsb-head .vsb-name').textContent(), 'Alpha');

    // A deleted subclip waits in the trash, counting down its days, until restored.
    await page.getByRole('button', { name: 'Delete subclip' }).click();
    await page.locator('#cfm-title', { hasText: 'Delete subclip?' }).waitFor();
    assert.equal(await page.locator('.cfm-body').textContent(), 'Delete “Wave”? This can’t be undone.');
    await page.locator('.cfm-confirm', { hasText: 'Delete subclip' }).click();
    await page.getByText('Mark i/o on the Source').waitFor();
    await page.locator('[data-section="trash"]').click();
    const trashed = page.locator('.vsb-trash-row');
    assert.deepEqual(await trashed.locator('.vsb-tag, .vsb-trash-name').allTextContents(), ['CLIP', 'Wave']);
    assert.match((await trashed.locator('.vsb-days').textContent()) ?? '', /^[78]d$/);
    assert.match((await trashed.locator('.vsb-days').getAttribute('title')) ?? '', /^Purges in [78] days$/);
    await trashed.getByRole('button', { name: 'Restore' }).click();
    await page.getByText('Empty — deleted items appear here for 7 days').waitFor();
    await page.locator('[data-subclip] .vsb-name', { hasText: 'Wave' }).waitFor();

    await page.getByRole('button', { name: 'Delete session' }).first().click();
    await page.locator('#cfm-title', { hasText: 'Delete session?' }).waitFor();
    assert.equal(
      await page.locator('.cfm-body').textContent(),
      'Delete “Alpha”? This removes the session and its sequences, subclips, and snips. This can’t be undone.',
    );
    await shot(page, 'confirm');
    await page.locator('.cfm-confirm', { hasText: 'Delete session' }).click();
    await page.locator('.session-gate').waitFor();
    const after = await stores(page);
    assert.deepEqual(after.editSessions.map((s) => s.name), ['Beta']);
    assert.equal(after.sessionEdits[alpha], undefined);
    const kept = await page.evaluate(() => localStorage.getItem('velkora.sessionEdits.v1'));
    assert.ok(!kept?.includes(alpha), 'nothing of the session stays stored');

    // The gate's ✎ renames at once.
    await page.getByRole('button', { name: 'Rename Beta' }).click();
    await page.locator('.session-gate .rnf-input').fill('Beta two');
    await page.keyboard.press('Enter');
    await page.locator('.session-gate-name', { hasText: 'Beta two' }).waitFor();
  });

  it('keeps the dragged width within 180..560 across a reload, and expanding a folded sidebar gives 260', async () => {
    const { page } = await open();
    const ids = await seedSessions(page, [['Gamma', 'ann', 'public']]);
    // A tenant where the user has no role: no Uploads section.
    const noRole = [{ id: TENANT, name: 'North Unit', role: undefined }];
    await mountLayout(page, { tenants: noRole });
    await page.locator('.session-gate-main', { hasText: 'Gamma' }).click();
    const aside = page.locator('.vsb-root');
    await aside.waitFor();
    assert.equal(await page.locator('[data-section="uploads"]').count(), 0);

    const widthIs = (px) => page.waitForFunction((px) => document.querySelector('.vsb-root')?.getBoundingClientRect().width === px, px);
    await widthIs(260);
    const box = await aside.boundingBox();
    const handle = await page.locator('.vsb-handle').boundingBox();
    assert.ok(box && handle);
    await page.mouse.move(handle.x + handle.width / 2, handle.y + 40);
    await page.mouse.down();
    await page.mouse.move(box.x + 400, handle.y + 40, { steps: 4 });
    await widthIs(400);
    await page.mouse.move(box.x + 100, handle.y + 40, { steps: 4 });
    await page.mouse.up();
    await widthIs(180);
    assert.equal(await page.evaluate(() => localStorage.getItem('velkora-edit-sidebar-w')), '180');
    await shot(page, 'sidebar-open');

    await gotoHarness(page);
    await mountLayout(page, { tenants: noRole });
    await page.evaluate((id) => window.vaultLayout.editStores.openEditSession(id), ids.Gamma);
    await page.locator('.vsb-root').waitFor();
    await widthIs(180);

    await page.getByRole('button', { name: 'Collapse panel' }).click();
    await widthIs(52);
    assert.equal(await page.evaluate(() => localStorage.getItem('velkora-edit-sidebar-collapsed')), '1');
    assert.equal(await page.locator('.vsb-body').count(), 0, 'folded, only the expand button shows');
    await shot(page, 'sidebar-shut');
    await page.getByRole('button', { name: 'Expand panel' }).click();
    await widthIs(260);
    assert.deepEqual(
      await page.evaluate(() => [localStorage.getItem('velkora-edit-sidebar-collapsed'), localStorage.getItem('velkora-edit-sidebar-w')]),
      ['0', '260'],
    );
  });

  it('shows a failed shoot load in red with Back, and binds the views it hosts once given', async () => {
    const { page } = await open();
    const ids = await seedSessions(page, [['Delta', 'ann', 'public']]);
    await page.evaluate((id) => window.vaultLayout.editStores.setEditSessionShoot(id, 'col-day9', 'Day 9'), ids.Delta);
    await mountLayout(page, { bound: true });
    await page.locator('.session-gate-main', { hasText: 'Delta' }).click();
    await page.locator('.vly-loading').waitFor();
    assert.deepEqual(await page.evaluate(() => window.vaultLayout.loadsAsked), [{ collectionId: 'col-day9', shootName: 'Day 9' }]);
    await shot(page, 'loading');

    await page.evaluate(() => window.vaultLayout.failLoad('No playable cameras found in “Day 9”.'));
    await page.locator('.vly-error', { hasText: 'No playable cameras found in “Day 9”.' }).waitFor();
    await shot(page, 'error');
    await page.getByRole('button', { name: 'Back', exact: true }).click();
    await page.locator('.vly-error').waitFor({ state: 'detached' });
    await page.locator('.ew-header').waitFor();

    // The header strip's search and upload.
    await page.locator('.hs-search').click();
    assert.equal((await stores(page)).searches, 1);
    await page.locator('.hs-upload').click();
    const dailies = page.locator('.ds-dialog');
    assert.deepEqual(
      [await dailies.getAttribute('data-token'), await dailies.getAttribute('data-tenant'), await dailies.getAttribute('data-tenant-name')],
      [TOKEN, TENANT, 'North Unit'],
    );
    await page.locator('.ds-close').click();
    await page.locator('.ss-status').waitFor();

    await page.locator('[data-section="uploads"]').click();
    await page.getByRole('button', { name: 'Upload dailies' }).click();
    await page.locator('.ds-close').click();
    await page.getByRole('button', { name: 'Upload review' }).click();
    await page.waitForFunction(() => window.vaultLayout.reviewUploads.length === 1);
    assert.deepEqual(await page.evaluate(() => window.vaultLayout.reviewUploads), ['/media/reviews/cut-v2.mp4']);
    const dialog = await page.evaluate(() => window.__fakeCore.calls.find((c) => c.cmd === 'plugin:dialog|open')?.args);
    assert.deepEqual(dialog, { multiple: false, directory: false, filters: [{ name: 'Review proxy', extensions: ['mp4', 'm4v'] }] });
    await page.getByRole('button', { name: 'Upload media' }).click();
    await page.locator('#bu-title', { hasText: 'Upload media' }).waitFor();
    await page.getByRole('button', { name: 'Cancel' }).click();

    // The directory: "+" asks the tree for a new folder, an asset opens in the edit workspace, a
    // shoot date loads.
    await page.locator('[data-section="directory"]').click();
    const tree = page.locator('.vsb-tree .tst-tree');
    await tree.locator('.tst-asset', { hasText: 'Cut v1' }).waitFor();
    assert.deepEqual([await tree.getAttribute('data-company'), await tree.getAttribute('data-pick-on-click')], [TENANT, 'false']);
    await page.getByRole('button', { name: 'New folder' }).click();
    assert.equal(await tree.getAttribute('data-new-folders'), '1');
    await tree.locator('.tst-asset', { hasText: 'Cut v1' }).click();
    await page.locator('.ew-crumb', { hasText: 'Cut v1' }).waitFor();
    await tree.locator('.tst-shoot', { hasText: 'Day 1' }).click();
    await page.locator('.vly-loading').waitFor();
    assert.deepEqual((await page.evaluate(() => window.vaultLayout.loadsAsked)).at(-1), { collectionId: 'col-day1', shootName: 'Day 1' });
  });
});
