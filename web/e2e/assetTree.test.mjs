// Journeys of the tenant's asset tree and the company vault browser in Chromium, over the fake
// core and the stand-in platform: signing in from the tree, shoot dates, a node of 201 assets,
// display names, a drag read by a rail, moves (only what shows; a half-done move refreshes too),
// a new folder, a tenant switch and a refused token; then the vault's folders, breadcrumbs,
// filters, selection, the detail and assign views it hosts, https-only thumbnails and a company
// without a library.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';
import { OUT_DIR, openContext, platformSettings, startHarnessRig } from './rig.mjs';

const NORTH = 't-north';
const SOUTH = 't-south';
const TOKEN = 'tok-ann';

/**
 * Asks again after each turn of the event loop until `check` holds; the deadline only ends a hang.
 * @param {() => Promise<boolean>} check
 * @param {string} what
 */
async function eventually(check, what) {
  const start = performance.now();
  while (!(await check())) {
    if (performance.now() - start > 120_000) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setImmediate(resolve));
  }
}

function brokerSeed() {
  const takes = Array.from({ length: 201 }, (_, i) => ({
    id: `take-${i}`,
    kind: 'qrv:Asset',
    name: `Take ${String(i).padStart(3, '0')}`,
    parent: 'col-selects',
  }));
  return {
    accounts: [{ user: 'ann', password: 'pw-ann' }],
    tokens: [{ token: TOKEN, user: 'ann' }],
    nodes: [
      { id: NORTH, kind: 'base:Tenant', name: 'North Unit', role: 'editor' },
      { id: SOUTH, kind: 'base:Tenant', name: 'South Unit', role: 'editor' },
      { id: 'col-dailies', kind: 'base:Collection', name: 'Dailies', parent: NORTH },
      { id: 'col-show', kind: 'base:Collection', name: 'Show A', parent: 'col-dailies' },
      { id: 'col-day', kind: 'base:Collection', name: '2026-03-01', parent: 'col-show' },
      { id: 'day-a', kind: 'qrv:Asset', name: 'A001', parent: 'col-day' },
      { id: 'col-selects', kind: 'base:Collection', name: 'Selects', parent: NORTH },
      ...takes,
      { id: 'col-masters', kind: 'base:Collection', name: 'Masters', parent: NORTH },
      { id: 'm-30', kind: 'qrv:Asset', name: 'Pilot (AS-11 master)', parent: 'col-masters' },
      { id: 'm-3', kind: 'qrv:Asset', name: 'Pilot - 3min (test)', parent: 'col-masters' },
      { id: 'm-tr', kind: 'qrv:Asset', name: 'Trailer', parent: 'col-masters' },
      { id: 'col-archive', kind: 'base:Collection', name: 'Archive', parent: NORTH },
      { id: 'pkg-up', kind: 'base:Package', name: 'Desktop Uploads', parent: NORTH },
      // Only in the package: listed over its own edge, not ParentScope.
      { id: 'up-1', kind: 'qrv:Asset', name: 'Upload 1' },
      { id: 'col-south', kind: 'base:Collection', name: 'South Day', parent: SOUTH },
    ],
    edges: [{ from: 'up-1', kind: 'InPackage', to: 'pkg-up' }],
  };
}

const COVER_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="320" height="180"><rect width="320" height="180" fill="#2a6"/></svg>';

/** @param {string} coverUrl */
function librarySeed(coverUrl) {
  const v2 = { id: 'v2', name: 'Scene 4.mov', type: 'file', assetType: 'video', hasOriginal: true, dimensions: { camera: 'A' } };
  return {
    library: {
      folders: {
        '': [
          { id: 'f-show', name: 'Show A', type: 'folder' },
          {
            id: 'v1',
            name: 'Harbour_Master_OP1A.mxf',
            type: 'file',
            assetType: 'video',
            hasOriginal: true,
            coverImage: coverUrl,
            duration: 65_000,
            dimensions: { project: 'Harbour', camera: 'Z' },
          },
          { id: 'i1', name: 'still.jpg', type: 'file', assetType: 'image', hasOriginal: true },
        ],
        'Show A': [{ id: 'f-day', name: 'Day 1', type: 'folder' }, v2],
        'Show A/Day 1': [],
      },
      values: {
        getTags: { project: ['Harbour', 'Anchor'], camera: ['B', 'A'], tagImages: { project: { Harbour: 'http://insecure.test/h.png' } } },
        searchAssets: { assets: [v2] },
        // A plain-http address never becomes a thumbnail.
        downloadAssets: { downloads: [{ ok: true, url: 'http://insecure.test/still.jpg' }] },
      },
    },
  };
}

describe('the asset tree and the vault browser', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig>>} */
  let rig;

  before(async () => {
    rig = await startHarnessRig('assetTree.html', {
      withPublic: true,
      settings: (stand) => ({ brokerEndpoint: stand.broker, ...platformSettings(stand) }),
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

  async function open() {
    const { platform, server, browser } = rig;
    await Promise.all([
      platform.control(platform.broker, 'state', brokerSeed()),
      platform.control(platform.identity, 'state', { users: [{ uid: 'u-ann', email: 'ann@studio.test', password: 'pw-ann' }] }),
      platform.control(platform.documents, 'state', {}),
    ]);
    const opened = await openContext(
      browser,
      server.origin,
      { secret_save: { json: null }, secret_read: { json: null }, secret_delete: { json: null } },
      { allow: [platform.broker, platform.identity, platform.documents, platform.api, platform.store] },
    );
    contexts.push(opened.context);
    const page = await opened.context.newPage();
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(`${server.origin}/assetTree.html`);
    await page.waitForFunction(() => !!window.assetTree && window.__fakeCore.ready);
    return { ...opened, page };
  }

  /** @param {import('playwright-core').Page} page @param {string} name */
  const shot = (page, name) => page.screenshot({ path: join(OUT_DIR, `asset-tree-${name}.png`) });

  /** @param {string} method */
  async function brokerCalls(method) {
    const log = await rig.platform.control(rig.platform.broker, 'log');
    return /** @type {{ method: string, params: any }[]} */ (log.calls).filter((c) => c.method === method).map((c) => c.params);
  }

  /** @param {string} procedure */
  async function libraryCalls(procedure) {
    const log = await rig.platform.control(rig.platform.api, 'log');
    return /** @type {{ procedure: string, input: any }[]} */ (log.library)
      .filter((e) => e.procedure === `company.library.${procedure}`)
      .map((e) => e.input);
  }

  /** @param {import('playwright-core').Page} page @param {string} id */
  const collection = (page, id) => page.locator(`.qal-collection[data-id="${id}"]`);
  /** @param {import('playwright-core').Page} page @param {string} id */
  const assetRow = (page, id) => page.locator(`.qal-asset[data-id="${id}"]`);
  /** @param {import('playwright-core').Page} page */
  const harnessLog = (page) => page.evaluate(() => window.assetTree.log);

  it('signs in from the tree, opens shoot dates, lists 200 of 201, drags, moves what shows and makes folders', async () => {
    const { page } = await open();
    await page.evaluate(() => window.assetTree.show('tree'));

    await page.getByText('Sign in to QRV 2.0 to browse sources.').waitFor();
    await shot(page, 'signed-out');
    await page.getByRole('button', { name: 'Sign in', exact: true }).click();
    await page.locator('#bsi-user').fill('ann');
    await page.locator('#bsi-password').fill('pw-ann');
    await page.locator('.bsi-footer').getByRole('button', { name: 'Sign in' }).click();
    await page.locator('.bsi-tenant', { hasText: 'North Unit' }).locator('input').check();
    await page.getByRole('button', { name: 'Continue' }).click();
    await page.locator('#bsi-title').waitFor({ state: 'detached' });
    await collection(page, 'pkg-up').waitFor();
    assert.deepEqual(await page.locator('.qal-collection .qal-name').allTextContents(), [
      'Dailies',
      'Selects',
      'Masters',
      'Archive',
      'Desktop Uploads',
    ]);
    assert.equal(await collection(page, 'col-selects').locator('.qal-count').textContent(), '201');
    await shot(page, 'root');

    // dailies → show → date: the date is a multiview to open, not a folder.
    await collection(page, 'col-dailies').click();
    await collection(page, 'col-show').click();
    const day = collection(page, 'col-day');
    await day.waitFor();
    assert.equal(await day.getAttribute('title'), 'Open “2026-03-01” as a multiview');
    await day.click();
    assert.deepEqual((await harnessLog(page)).shootDates, [{ collectionId: 'col-day', shootName: '2026-03-01' }]);
    assert.equal(await assetRow(page, 'day-a').count(), 0);
    await collection(page, 'col-dailies').click();

    await collection(page, 'col-selects').click();
    await page.waitForFunction(() => document.querySelectorAll('.qal-asset').length === 200);
    await shot(page, 'two-hundred');
    // Checked here, then hidden by closing: a move leaves it where it is.
    await assetRow(page, 'take-0').locator('input').check();
    await collection(page, 'col-selects').click();
    await page.getByText('1 selected').waitFor();

    await collection(page, 'col-masters').click();
    await assetRow(page, 'm-tr').waitFor();
    assert.deepEqual(await page.locator('.qal-asset-name').allTextContents(), ['Pilot — 30min', 'Pilot — 3min', 'Trailer']);
    await collection(page, 'pkg-up').click();
    await assetRow(page, 'up-1').waitFor();
    assert.ok((await brokerCalls('GraphQuery')).some((p) => p.from === 'pkg-up' && p.edge === 'InPackage'));

    // A rail that reads either type gets the same asset under its display name.
    await page.dragAndDrop('.qal-asset[data-id="m-30"] .qal-asset-name', '.ath-rail');
    await page.waitForFunction(() => window.assetTree.log.drops.length === 2);
    const dropped = { kind: 'asset', asset: { assetId: 'm-30', name: 'Pilot — 30min' } };
    assert.deepEqual((await harnessLog(page)).drops, [
      { type: 'application/x-qrv-asset', drop: dropped },
      { type: 'text/plain', drop: dropped },
    ]);
    // Without pick-on-click only the double click picks.
    await assetRow(page, 'm-tr').locator('.qal-asset-name').dblclick();
    assert.deepEqual((await harnessLog(page)).assets, [{ assetId: 'm-tr', name: 'Trailer' }]);

    await assetRow(page, 'm-30').locator('input').check();
    await assetRow(page, 'm-tr').locator('input').check();
    await page.getByText('3 selected').waitFor();
    assert.deepEqual(await page.locator('.qal-move-target option').allTextContents(), ['folder…', 'Dailies', 'Selects', 'Masters', 'Archive']);
    await shot(page, 'move-bar');
    await page.locator('.qal-move-target').selectOption('col-archive');
    await page.locator('.qal-move-bar').waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.querySelector('.qal-collection[data-id="col-archive"] .qal-count')?.textContent === '2');
    assert.deepEqual(await brokerCalls('AddMembership'), [
      { node_id: 'm-30', collection_id: 'col-archive' },
      { node_id: 'm-tr', collection_id: 'col-archive' },
    ]);
    assert.deepEqual(await brokerCalls('RemoveMembership'), [
      { node_id: 'm-30', collection_id: 'col-masters' },
      { node_id: 'm-tr', collection_id: 'col-masters' },
    ]);

    // Added but not removed: the tree shows the broker's half-done state, and the error stays.
    await rig.platform.control(rig.platform.broker, 'fault', {
      kind: 'error',
      code: -32003,
      message: 'membership is locked',
      method: 'RemoveMembership',
    });
    await assetRow(page, 'm-3').locator('input').check();
    await page.locator('.qal-move-target').selectOption('col-archive');
    await page.locator('.qal-error', { hasText: 'membership is locked' }).waitFor();
    await page.waitForFunction(() => document.querySelector('.qal-collection[data-id="col-archive"] .qal-count')?.textContent === '3');
    await assetRow(page, 'm-3').waitFor();
    assert.equal(await page.getByText('1 selected').count(), 1);
    assert.equal(await page.locator('.qal-move-target').inputValue(), '');
    await shot(page, 'failed-move');

    await page.locator('.ath-new-folder').click();
    await page.waitForFunction(() => document.activeElement?.classList.contains('qal-folder-name'));
    assert.equal(await page.getByRole('button', { name: 'Create' }).isDisabled(), true);
    await page.keyboard.type('  Reviews ');
    await page.keyboard.press('Enter');
    await page.locator('.qal-collection', { hasText: 'Reviews' }).waitFor();
    assert.equal(await page.locator('.qal-folder-name').count(), 0);
    assert.deepEqual(await brokerCalls('CreateCollection'), [{ name: 'Reviews', parent: NORTH }]);
    await shot(page, 'new-folder');
  });

  it('empties itself for another tenant, and a refused token signs out and asks for sign-in', async () => {
    const { page } = await open();
    await page.evaluate(
      ({ token, tenant }) => {
        window.assetTree.broker.signIn('', token, 'ann', 3600, tenant);
      },
      { token: TOKEN, tenant: NORTH },
    );
    await page.evaluate(() => window.assetTree.show('tree'));
    await collection(page, 'col-masters').click();
    await assetRow(page, 'm-tr').locator('input').check();
    await page.getByText('1 selected').waitFor();

    await page.evaluate((tenant) => window.assetTree.broker.setTenant(tenant), SOUTH);
    await page.locator(`.qal-tree[data-tenant="${SOUTH}"]`).waitFor();
    await collection(page, 'col-south').waitFor();
    assert.deepEqual(await page.locator('.qal-collection .qal-name').allTextContents(), ['South Day']);
    assert.equal(await page.locator('.qal-move-bar').count(), 0);
    await shot(page, 'other-tenant');

    await page.evaluate((tenant) => window.assetTree.broker.signIn('', 'tok-nobody-knows', 'ann', 3600, tenant), NORTH);
    await page.getByText('Sign in to QRV 2.0 to browse sources.').waitFor();
    await page.locator('#bsi-title', { hasText: 'Sign in to QRV 2.0' }).waitFor();
    assert.equal(await page.evaluate(() => window.assetTree.broker.currentQrv2Session()), null);
    await shot(page, 'refused-token');
  });

  it('browses folders, breadcrumbs and filters, keeps folder and selection across the detail view, and tells a missing library', async () => {
    const { page, blocked } = await open();
    const { platform } = rig;
    const { urls } = await platform.control(platform.store, 'state', {
      objects: { 'covers/v1.svg': { text: COVER_SVG, contentType: 'image/svg+xml' } },
    });
    await platform.control(platform.api, 'state', librarySeed(urls['covers/v1.svg']));
    await page.evaluate(() => window.assetTree.signin.signInWithPassword('ann@studio.test', 'pw-ann'));
    await page.evaluate(() => window.assetTree.show('browser', { companyId: 'co-anchor', companyName: 'Anchor Films' }));

    await page.locator('.vb-title', { hasText: 'Anchor Films · Vault' }).waitFor();
    const v1 = page.locator('.vb-file[data-id="v1"]');
    await v1.waitFor();
    assert.equal(await v1.locator('.vb-name').textContent(), 'Harbour_Master');
    assert.equal(await v1.getAttribute('title'), 'Harbour_Master_OP1A.mxf');
    assert.equal(await v1.locator('.vb-duration').textContent(), '1:05');
    assert.deepEqual(await v1.locator('.vb-chip').allTextContents(), ['Harbour', 'Z']);
    assert.deepEqual(await v1.locator('.vb-orphaned').allTextContents(), ['Z']);
    const cover = v1.locator('img');
    assert.equal(await cover.getAttribute('src'), urls['covers/v1.svg']);
    assert.equal(await cover.getAttribute('referrerpolicy'), 'no-referrer');
    // The image file's original came back as plain http: no thumbnail, and nothing fetched.
    await eventually(async () => (await libraryCalls('downloadAssets')).length > 0, 'the image file’s address asked for');
    assert.deepEqual((await libraryCalls('downloadAssets')).map((i) => i.assets), [[{ id: 'i1', type: 'file' }]]);
    assert.equal(await page.locator('.vb-file[data-id="i1"] img').count(), 0);
    const filters = page.locator('.vb-filter');
    await filters.first().waitFor();
    assert.deepEqual(await filters.locator('span').allTextContents(), ['Project', 'Camera']);
    assert.deepEqual(await filters.nth(0).locator('option').allTextContents(), ['Any', 'Anchor', 'Harbour']);
    await shot(page, 'vault-root');

    const crumbs = () => page.locator('.vb-crumb').allTextContents();
    await page.locator('.vb-folder', { hasText: 'Show A' }).click();
    await page.locator('.vb-file[data-id="v2"]').waitFor();
    await page.locator('.vb-folder', { hasText: 'Day 1' }).click();
    await page.getByText('Empty folder.').waitFor();
    assert.deepEqual(await crumbs(), ['Anchor Films', 'Show A', 'Day 1']);
    await page.locator('.vb-crumb', { hasText: 'Show A' }).click();
    await page.locator('.vb-file[data-id="v2"]').waitFor();
    assert.deepEqual(await crumbs(), ['Anchor Films', 'Show A']);
    assert.deepEqual(
      (await libraryCalls('listAssets')).map((i) => i.resourcePathPrefix),
      ['', 'Show A', 'Show A/Day 1', 'Show A'],
    );

    // A filter searches the whole library; "Any" and "Clear filters" go back to the folder.
    const dayFolder = page.locator('.vb-folder', { hasText: 'Day 1' });
    // Each change starts its listing at once; the grid comes back when it has been answered.
    const listed = () => page.locator('.vb-state', { hasText: 'Loading vault…' }).waitFor({ state: 'detached' });
    await filters.nth(0).locator('select').selectOption('Harbour');
    await listed();
    assert.equal(await dayFolder.count(), 0);
    await page.getByRole('button', { name: 'Clear filters' }).waitFor();
    assert.deepEqual(await crumbs(), ['Anchor Films', 'Show A']);
    assert.deepEqual((await libraryCalls('searchAssets')).at(-1), { companyId: 'co-anchor', query: '', dimensions: { project: ['Harbour'] } });
    await shot(page, 'vault-filtered');
    await filters.nth(0).locator('select').selectOption('');
    await listed();
    await dayFolder.waitFor();
    assert.equal(await page.getByRole('button', { name: 'Clear filters' }).count(), 0);
    await filters.nth(1).locator('select').selectOption('A');
    await listed();
    assert.equal(await dayFolder.count(), 0);
    await page.getByRole('button', { name: 'Clear filters' }).click();
    await listed();
    await dayFolder.waitFor();
    assert.equal(await page.getByRole('button', { name: 'Clear filters' }).count(), 0);
    assert.equal(await filters.nth(1).locator('select').inputValue(), '');
    assert.deepEqual((await libraryCalls('listAssets')).slice(-2).map((i) => i.resourcePathPrefix), ['Show A', 'Show A']);
    assert.deepEqual((await libraryCalls('searchAssets')).map((i) => i.dimensions), [{ project: ['Harbour'] }, { camera: ['A'] }]);

    // The check mark selects without opening; the tile opens the detail, whose back keeps both.
    const v2 = page.locator('.vb-file[data-id="v2"]');
    await v2.locator('.vb-check').click();
    await page.getByText('1 file selected').waitFor();
    await v2.locator('.vb-name').click();
    await page.locator('.ath-detail-name', { hasText: 'Scene 4.mov' }).waitFor();
    await shot(page, 'vault-detail');
    await page.getByRole('button', { name: 'Back to grid' }).click();
    await page.getByText('1 file selected').waitFor();
    assert.deepEqual(await crumbs(), ['Anchor Films', 'Show A']);

    const tagReads = (await libraryCalls('getTags')).length;
    const listings = (await libraryCalls('listAssets')).length;
    await page.getByRole('button', { name: 'Assign tags' }).click();
    assert.equal(await page.locator('.ath-assign-files').textContent(), 'v2:A');
    await page.getByRole('button', { name: 'Saved' }).click();
    await page.locator('.vb-selection-bar').waitFor({ state: 'detached' });
    assert.deepEqual((await harnessLog(page)).assigned, [['v2']]);
    await eventually(async () => (await libraryCalls('listAssets')).length > listings, 'the listing after the tags were saved');
    assert.equal((await libraryCalls('getTags')).length, tagReads + 1);
    await page.locator('.vb-file[data-id="v2"]').waitFor();

    await platform.control(platform.api, 'fault', { routes: 'library', kind: 'errorCode', procedure: 'listAssets', errorCode: 'noLibrary' });
    await page.locator('.vb-crumb', { hasText: 'Anchor Films' }).click();
    await page.locator('.vb-missing').waitFor();
    assert.equal(await page.locator('.vb-missing').textContent(), 'No vault registered for Anchor Films.');
    assert.equal(await page.locator('.vb-missing b').textContent(), 'Anchor Films');
    await shot(page, 'vault-missing');
    await page.getByRole('button', { name: 'Back', exact: true }).click();
    assert.equal((await harnessLog(page)).backs, 1);
    assert.deepEqual(
      blocked.filter((url) => url.includes('insecure.test')),
      [],
    );
  });
});
