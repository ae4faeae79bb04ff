// The asset detail view and the tag dialogs in Chromium, over the fake core and the stand-in
// broker, object store and company library: an MXF asset previews its H.264 export from the
// store, IN and OUT become a sub-clip that outlives a reload, exports fail as the broker refuses
// them and then run through their steps to a deliverable that downloads through the shell, which
// never sees a plain http link; then the assign and manage tag dialogs against the library.
// The page's timers are the test's (the saga polls advance only when it says).

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { MEDIA_TOKEN, OUT_DIR, WEB_DIR, makeMediaFixtures, openContext, platformSettings, startHarnessRig } from './rig.mjs';

const TOKEN = 'tok-ann';
const TENANT = 'ten-north';
const ASSET = 'a-pilot';
const USER = { uid: 'u-ann', email: 'ann@studio.test', password: 'pw-ann' };
const COMPANY = 'co-north';

const RUNNING = [
  {
    status: 'running',
    current_step: 'probe',
    steps: [{ name: 'probe', status: 'running' }],
    progress: { phase: 'probe', percent: 0 },
  },
  {
    status: 'running',
    steps: [
      { name: 'probe', status: 'completed' },
      { name: 'encode_video', status: 'running' },
    ],
    progress: { phase: 'encode', percent: 40, eta_secs: 75, segments_done: 2, segments_total: 5 },
  },
];

/**
 * @param {number | 'never'} polls
 * @param {number} [deliverableFromRead] the GetAsset read after the end from which the deliverable is listed
 */
function brokerSeed(polls, deliverableFromRead = 1) {
  return {
    tokens: [{ token: TOKEN, user: 'ann' }],
    nodes: [
      { id: TENANT, kind: 'base:Tenant', name: 'North Unit', role: 'editor' },
      {
        id: ASSET,
        kind: 'qrv:Asset',
        name: 'Pilot (AS-11 master)_OP1A.mxf',
        parent: TENANT,
        variants: [
          { kind: 'original', props: { size: 52_428_800, probe: { container: 'mxf', video: { frame_rate: '25/1' } } } },
          { kind: 'export-h264_720p', props: { size: 1_572_864, format: 'h264_720p', container: 'mp4' } },
        ],
      },
    ],
    sagaScripts: {
      export_deliverable: { frames: RUNNING, polls, deliverableFromRead, steps: [{ name: 'probe', status: 'completed' }] },
    },
  };
}

/** @param {import('playwright-core').Page} page @param {string} selector */
const texts = (page, selector) => page.locator(selector).evaluateAll((els) => els.map((e) => (e.textContent ?? '').trim()));

describe('asset detail and tags', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig>>} */
  let rig;
  /** @type {ReturnType<typeof makeMediaFixtures>} */
  let media;

  before(async () => {
    media = makeMediaFixtures();
    rig = await startHarnessRig('assetDetail.html', {
      withPublic: true,
      settings: (platform) => ({ ...platformSettings(platform), brokerEndpoint: platform.broker }),
    });
  });

  after(async () => {
    await rig?.close();
    media?.cleanup();
  });

  it('previews, keeps sub-clips, exports and downloads only over https', async () => {
    const { platform, server, browser } = rig;
    await platform.control(platform.broker, 'state', brokerSeed('never'));
    await platform.control(platform.store, 'state', {
      objects: { [`${TENANT}/${ASSET}/export-h264_720p`]: { path: media.clip, contentType: 'video/mp4' } },
    });
    /** @type {string[]} */
    const opened = [];
    /** @type {((path: string) => void)[]} */
    const openWaiters = [];
    /** The next address the shell is asked to open. */
    const nextOpen = () => new Promise((resolve) => openWaiters.push(resolve));
    const { context, errors, blocked } = await openContext(
      browser,
      server.origin,
      {
        'plugin:media|origin': { json: { origin: server.origin, token: MEDIA_TOKEN } },
        secret_save: { json: null },
        secret_read: { json: null },
        secret_delete: { json: null },
      },
      {
        handlers: {
          'plugin:shell|open': ({ path }) => {
            opened.push(path);
            for (const resolve of openWaiters.splice(0)) resolve(path);
            return null;
          },
        },
        allow: [platform.broker, platform.store],
      },
    );
    const page = await context.newPage();
    await page.setViewportSize({ width: 1280, height: 820 });
    page.on('dialog', (dialog) => void dialog.accept());
    await page.clock.install();
    const show = async () => {
      await page.goto(`${server.origin}/assetDetail.html`);
      await page.waitForFunction(() => !!window.assetDetail && window.__fakeCore.ready);
      await page.evaluate(
        ({ token, tenant, asset }) => {
          window.assetDetail.brokerSignIn(token, tenant, 'ann');
          window.assetDetail.detail('', {
            id: asset,
            name: 'Pilot (AS-11 master)_OP1A.mxf',
            assetType: 'video',
            hasOriginal: true,
            duration: 65_000,
            dimensions: { project: 'Pilot', camera: 'A', season: '' },
          });
        },
        { token: TOKEN, tenant: TENANT, asset: ASSET },
      );
    };
    await show();
    const video = page.locator('video.ad-video');
    await video.waitFor();
    // The MXF original is not playable here: its H.264 export plays, from the https store.
    await page.waitForFunction(() => (document.querySelector('video')?.readyState ?? 0) >= 1);
    assert.ok((await video.evaluate((v) => /** @type {HTMLVideoElement} */ (v).src)).startsWith(`${platform.store}/`));
    assert.equal(await page.locator('.ad-title').textContent(), 'Pilot (AS-11 master)');
    assert.equal(await page.locator('.ad-duration').textContent(), '1:05');
    assert.deepEqual(await texts(page, '.ad-tags .tc-value'), ['Pilot', 'A']);
    assert.deepEqual(await texts(page, '.ad-deliverables .ad-variant-label'), ['H264 720p']);
    assert.deepEqual(await texts(page, '.ad-variants .ad-variant-label'), ['Original (MXF)']);
    await page.screenshot({ path: join(OUT_DIR, 'asset-detail-preview.png') });

    // I and O at 25 fps, then "Save sub-clip"; the list outlives a reload.
    const seekTo = (/** @type {number} */ t) =>
      video.evaluate(
        (v, at) =>
          new Promise((resolve) => {
            const el = /** @type {HTMLVideoElement} */ (v);
            el.addEventListener('seeked', resolve, { once: true });
            el.currentTime = at;
          }),
        t,
      );
    await seekTo(0.2);
    await page.keyboard.press('i');
    await seekTo(0.6);
    await page.keyboard.press('O');
    assert.equal(await page.locator('.ad-in').textContent(), '00:00:00:05');
    assert.equal(await page.locator('.ad-out').textContent(), '00:00:00:15');
    await page.getByRole('button', { name: 'Save sub-clip' }).click();
    await show();
    await page.locator('.ad-subclip').waitFor();
    assert.equal(await page.locator('.ad-subclip-name').inputValue(), 'Sub-clip 1');
    await page.locator('.ad-subclip .text-timecode').first().click();
    assert.equal(await page.locator('.ad-in').textContent(), '00:00:00:05');
    await page.screenshot({ path: join(OUT_DIR, 'asset-detail-subclip.png') });

    // Download: the shell gets the store's https address; a plain http one never reaches it.
    const deliverable = page.locator('.ad-deliverables .ad-variant').first();
    let shellOpen = nextOpen();
    await deliverable.getByRole('button', { name: 'Download' }).click();
    await shellOpen;
    assert.equal(opened.length, 1);
    assert.ok(opened[0].startsWith(`${platform.store}/`) && opened[0].includes('export-h264_720p'), opened[0]);
    await platform.control(platform.broker, 'fault', { kind: 'plain-urls', on: true });
    await deliverable.getByRole('button', { name: 'Download' }).click();
    await page.locator('.ad-exports-error', { hasText: 'Refused to open a non-https link.' }).waitFor();
    assert.equal(opened.length, 1);
    assert.equal(await page.evaluate(() => window.__fakeCore.calls.filter((c) => c.cmd === 'plugin:shell|open').length), 1);
    await platform.control(platform.broker, 'fault', { kind: 'plain-urls', on: false });

    // A broker without DeleteVariant: the fixed text.
    await platform.control(platform.broker, 'fault', { kind: 'error', code: -32601, method: 'DeleteVariant', message: 'method DeleteVariant not found' });
    await deliverable.getByTitle('Delete this export (removes the file from S3, does NOT touch the master asset)').click();
    await page.locator('.ad-exports-error', { hasText: 'DeleteVariant(asset_id, kind)' }).waitFor();
    await page.screenshot({ path: join(OUT_DIR, 'asset-detail-delete-missing.png') });

    // Refusals of the export itself.
    const dialog = page.locator('.modal-box');
    const start = () => dialog.getByRole('button', { name: 'Export H.265 360p (skim)' }).click();
    await platform.control(platform.broker, 'fault', { kind: 'error', code: -32004, method: 'TriggerSaga', message: 'no provider ExportTranscode' });
    await page.locator('.ad-export').click();
    await start();
    await dialog.getByRole('heading', { name: 'Export service not deployed yet' }).waitFor();
    await dialog.screenshot({ path: join(OUT_DIR, 'asset-detail-export-unavailable.png') });
    await dialog.getByRole('button', { name: 'Dismiss' }).click();
    await platform.control(platform.broker, 'fault', { kind: 'error', code: -32002, method: 'TriggerSaga', message: 'capability_denied' });
    await page.locator('.ad-export').click();
    await start();
    await dialog.getByRole('heading', { name: "You can't export in this tenant" }).waitFor();
    await dialog.screenshot({ path: join(OUT_DIR, 'asset-detail-export-denied.png') });
    await dialog.getByRole('button', { name: 'Try again' }).click();

    // Running: steps, the phase timeline, then hidden to its chip.
    await start();
    await dialog.locator('.xd-step').first().waitFor();
    await page.clock.runFor(1000);
    await dialog.locator('.xd-entry', { hasText: 'encode' }).waitFor();
    assert.deepEqual(await texts(page, '.xd-step .xd-marker'), ['✓', '…']);
    assert.deepEqual(await texts(page, '.xd-percents'), ['· 0%→40%', '· 40%']);
    assert.equal(await dialog.locator('.xd-segments').textContent(), '2 / 5 segments');
    assert.equal(await dialog.locator('.xd-eta').textContent(), '~1m 15s remaining');
    await dialog.screenshot({ path: join(OUT_DIR, 'asset-detail-export-running.png') });
    await dialog.getByRole('button', { name: 'Hide' }).click();
    await page.getByTitle('Show export progress').waitFor();
    await page.screenshot({ path: join(OUT_DIR, 'asset-detail-export-chip.png') });

    // An export that completes, its deliverable listed only from the third read after: looked
    // for at once, 1.5 s and 2.5 s later, then no more; it downloads through the shell.
    await platform.control(platform.broker, 'state', brokerSeed(3, 3));
    await show();
    await page.locator('.ad-deliverables .ad-variant').first().waitFor();
    await page.waitForFunction(() => (document.querySelector('video')?.readyState ?? 0) >= 1);
    await page.locator('.ad-export').click();
    await start();
    await dialog.locator('.xd-step').first().waitFor();
    await page.clock.runFor(1000);
    await dialog.locator('.xd-entry', { hasText: 'encode' }).waitFor();
    const assetReads = async () =>
      /** @type {{ calls: { method: string }[] }} */ (await platform.control(platform.broker, 'log')).calls.filter(
        (c) => c.method === 'GetAsset',
      ).length;
    const readsAtEnd = await assetReads();
    await page.clock.runFor(1000);
    await dialog.getByText('Export complete.').waitFor();
    const made = page.locator('.ad-deliverables .ad-variant[data-kind="export-h265_360p"]');
    // Fake time runs on in small steps until the row shows; however far it runs, the view reads
    // no more than it needs.
    for (let step = 0; step < 40 && !(await made.isVisible()); step++) await page.clock.runFor(250);
    await made.waitFor();
    await page.clock.runFor(30_000);
    assert.equal((await assetReads()) - readsAtEnd, 3);
    await dialog.screenshot({ path: join(OUT_DIR, 'asset-detail-export-done.png') });
    shellOpen = nextOpen();
    await dialog.getByRole('button', { name: 'Download' }).click();
    await shellOpen;
    assert.equal(opened.length, 2);
    assert.ok(opened[1].startsWith(`${platform.store}/`) && opened[1].includes('export-h265_360p'), opened[1]);
    assert.match(decodeURIComponent(opened[1]), /Pilot_AS-11_master_-h265_360p\.mp4/);

    assert.deepEqual(errors.filter((e) => !/Failed to load resource/.test(e)), []);
    assert.deepEqual(blocked, []);
    await context.close();
  });

  it('assigns tags to a selection and manages the catalog', async () => {
    const { platform, server, browser } = rig;
    await platform.control(platform.identity, 'state', { users: [USER] });
    const logo = join(WEB_DIR, 'public', 'avatar-bg.jpg');
    const seeded = /** @type {{ urls: Record<string, string> }} */ (
      await platform.control(platform.store, 'state', { objects: { 'tags/pilot.jpg': { path: logo, contentType: 'image/jpeg' } } })
    );
    await platform.control(platform.api, 'state', {
      library: {
        values: {
          getTags: {
            project: ['Pilot', 'Alpha'],
            season: ['1', '2'],
            camera: ['A', 'B'],
            tagImages: { project: { Pilot: seeded.urls['tags/pilot.jpg'], Alpha: 'http://cdn.test/alpha.png' } },
          },
        },
      },
    });
    const { context, errors, blocked } = await openContext(browser, server.origin, {}, {
      allow: [platform.identity, platform.api, platform.store],
    });
    const page = await context.newPage();
    await page.goto(`${server.origin}/assetDetail.html`);
    await page.waitForFunction(() => !!window.assetDetail && window.__fakeCore.ready);
    await page.evaluate((u) => window.assetDetail.librarySignIn(u.email, u.password), USER);
    await page.evaluate(
      (company) =>
        window.assetDetail.assign(company, {
          f1: { camera: 'A', season: '3' },
          f2: { camera: 'A', project: 'Alpha' },
          f3: { camera: 'A', project: 'Alpha' },
        }),
      COMPANY,
    );
    const dialog = page.locator('.modal-box');
    await dialog.locator('.at-field').first().waitFor();
    assert.equal(await dialog.locator('.at-count').textContent(), '3 files selected');
    const select = (/** @type {string} */ d) => dialog.locator(`.at-field[data-dimension="${d}"] select`);
    // Season: mixed, with the value the catalog lost shown as removed.
    assert.deepEqual(await texts(page, '.at-field[data-dimension="season"] option'), ['— multiple —', '(clear)', '1', '2', '3 (removed)']);
    assert.equal(await select('season').evaluate((s) => /** @type {HTMLSelectElement} */ (s).selectedOptions[0].textContent), '— multiple —');
    await select('project').selectOption('Pilot');
    await dialog.locator('.tc-chip img').waitFor();
    await select('season').selectOption('2');
    await dialog.locator('.at-field[data-dimension="season"]').getByRole('button', { name: 'Reset' }).click();
    assert.equal(await select('season').evaluate((s) => /** @type {HTMLSelectElement} */ (s).selectedOptions[0].textContent), '— multiple —');
    await dialog.screenshot({ path: join(OUT_DIR, 'tags-assign.png') });
    await dialog.getByRole('button', { name: 'Apply changes' }).click();
    await page.waitForFunction(() => window.assetDetail.reports.includes('closed'));
    assert.deepEqual(await page.evaluate(() => window.assetDetail.reports), ['saved', 'closed']);
    const library = async () =>
      /** @type {{ library: { procedure: string, input: any }[] }} */ (await platform.control(platform.api, 'log')).library;
    const merges = (await library()).filter((e) => e.procedure === 'company.library.setAssetDimensions');
    assert.deepEqual(
      merges.map((e) => e.input).sort((a, b) => a.assetId.localeCompare(b.assetId)),
      // the value all three agreed on goes along; the mixed season stays as each file has it
      ['f1', 'f2', 'f3'].map((assetId) => ({ companyId: COMPANY, assetId, dimensions: { camera: 'A', project: 'Pilot' } })),
    );

    // Manage: add two of three (one is there), rename one, delete one.
    await page.evaluate((company) => window.assetDetail.manage(company), COMPANY);
    await dialog.locator('.mt-dimension[data-dimension="season"]').click();
    await dialog.locator('.mt-add-text').fill('12, 2\n14');
    await dialog.locator('.mt-add-text').press('Enter');
    await dialog.locator('.mt-row[data-value="14"]').waitFor();
    assert.deepEqual(await texts(page, '.mt-value'), ['1', '2', '12', '14']);
    await dialog.getByTitle('Click to rename (12)').click();
    await dialog.locator('.mt-rename').fill('13');
    await dialog.locator('.mt-rename').press('Enter');
    await dialog.locator('.mt-row[data-value="13"]').waitFor();
    await dialog.locator('.mt-row[data-value="1"]').getByTitle('Delete').click();
    await dialog.locator('.mt-confirm-delete').click();
    // the list shows again once the catalog has reloaded
    await page.waitForFunction(() => [...document.querySelectorAll('.mt-value')].map((e) => e.textContent?.trim()).join() === '2,13,14');
    await dialog.screenshot({ path: join(OUT_DIR, 'tags-manage.png') });
    const changes = (await library()).filter((e) => /addTagValues|renameTagValue|deleteTagValue/.test(e.procedure));
    assert.deepEqual(
      changes.map((e) => e.input),
      [
        { companyId: COMPANY, dimension: 'season', values: ['12', '14'] },
        { companyId: COMPANY, dimension: 'season', oldValue: '12', newValue: '13' },
        { companyId: COMPANY, dimension: 'season', value: '1' },
      ],
    );
    assert.deepEqual(errors, []);
    assert.deepEqual(blocked, []);
    await context.close();
  });
});
