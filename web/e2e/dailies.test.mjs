// Journeys of the dailies upload dialog in Chromium, hosted by the vault layout, over the
// stand-in broker and object store: the core's folder commands run in Node on generated
// folders (streamed PUTs of the real files), the framework's dialogs answer what the test picks.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { folderCommands } from '../test/fakeFolderCore.mjs';
import { MEDIA_TOKEN, OUT_DIR, openContext, requestPlatform, startHarnessRig } from './rig.mjs';

const TOKEN = 'tok-ann';
const TENANT = 'ten-north';
const CARRIER = 'variant-h265-gop-fragmented';

describe('the dailies upload dialog', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig>>} */
  let rig;
  /** @type {string} */
  let root;

  /** @param {string[]} names relative paths, each with bytes of its own */
  function makeFiles(names) {
    names.forEach((name, i) => {
      mkdirSync(dirname(join(root, name)), { recursive: true });
      writeFileSync(join(root, name), Buffer.alloc(1200 + i * 11, i + 1));
    });
  }

  before(async () => {
    root = mkdtempSync(join(tmpdir(), 'velkora-e2e-dailies-'));
    makeFiles(['movs/A001.mov', 'movs/A002.MOV', 'ShowA/Day01/B.MP4', 'ShowA/Day01/a.mp4', 'ShowA/Day01/c.mov']);
    makeFiles(['ShowA/Day02/x.mp4', 'ShowA/Day02/Y.MP4', 'ShowA/Day02/z.mp4', 'review/cut v2.mp4']);
    rig = await startHarnessRig('dailies.html', { withPublic: true, settings: (stand) => ({ brokerEndpoint: stand.broker }) });
  });

  after(async () => {
    await rig?.close();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  /** The params of the broker calls of `method` so far. */
  const calls = async (/** @type {string} */ method) => {
    const { platform } = rig;
    /** @type {{ calls: { method: string, params: any }[] }} */
    const log = await platform.control(platform.broker, 'log');
    return log.calls.filter((c) => c.method === method).map((c) => c.params);
  };

  it('plans a shoot folder, runs one clip, follows a review started from the sidebar, and sums up a run with a failure', async () => {
    const { platform, server, browser } = rig;
    await platform.control(platform.broker, 'state', {
      tokens: [{ token: TOKEN, user: 'ann' }],
      nodes: [{ id: TENANT, kind: 'base:Tenant', name: 'North Unit', role: 'editor' }],
      sagaScripts: { register_probe_only: { polls: 1 } },
    });
    const picks = { folder: '', review: '' };
    const opened = await openContext(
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
          ...folderCommands({
            put: (url, init) => requestPlatform(platform, url, init),
            refused: new Set(['z.mp4']),
          }),
          'plugin:dialog|open': ({ directory }) => (directory ? picks.folder : picks.review),
        },
        allow: [platform.broker, platform.store],
      },
    );
    const page = await opened.context.newPage();
    try {
      await page.setViewportSize({ width: 1440, height: 860 });
      await page.goto(`${server.origin}/dailies.html`);
      await page.waitForFunction(() => !!window.dailies && window.__fakeCore.ready);
      await page.evaluate(
        ({ token, tenantId }) => {
          window.dailies.editStores.createEditSession('Ann day', 'ann', 'public');
          window.dailies.editStores.currentSessionId.set(null);
          window.dailies.mount({ token, tenantId, user: 'ann', tenants: [{ id: tenantId, name: 'North Unit', role: 'editor' }] });
        },
        { token: TOKEN, tenantId: TENANT },
      );
      await page.locator('.session-gate-main', { hasText: 'Ann day' }).click();
      await page.locator('[data-section="uploads"]').click();
      const shot = (/** @type {string} */ name) => page.screenshot({ path: join(OUT_DIR, `dailies-${name}.png`) });
      const dialog = page.locator('.du-dialog');
      const step = (/** @type {string} */ name) => page.locator(`.du-dialog[data-step="${name}"]`).waitFor();
      const title = () => page.locator('.du-title').textContent();
      const openDialog = () => page.getByRole('button', { name: 'Upload dailies' }).click();

      // Pick: a folder of MOV files only stays at "pick" with the error.
      await openDialog();
      await step('pick');
      assert.equal(await page.locator('.du-tenant').textContent(), 'North Unit');
      assert.equal(await page.getByRole('dialog', { name: 'Upload Dailies to vault' }).count(), 1);
      await shot('pick');
      picks.folder = join(root, 'movs');
      await dialog.getByRole('button', { name: 'Choose folder…', exact: true }).click();
      await page.locator('.du-error', { hasText: 'No .mp4 files in that folder.' }).waitFor();
      assert.equal(await dialog.getAttribute('data-step'), 'pick');
      const folderDialog = opened.handled.find((c) => c.cmd === 'plugin:dialog|open')?.args;
      assert.deepEqual(folderDialog, { directory: true, multiple: false, title: 'Pick a shoot folder of proxies' });

      // Plan: the show and shoot from the path, the upper-case MP4 counted.
      picks.folder = `${join(root, 'ShowA', 'Day01')}/`;
      await dialog.getByRole('button', { name: 'Choose folder…', exact: true }).click();
      await step('plan');
      assert.equal(await page.locator('.du-error').count(), 0);
      assert.equal(await page.locator('.du-destination').textContent(), 'Dailies / ShowA / Day01');
      assert.equal(await page.locator('.du-clips').textContent(), '2 × .mp4 → proxy-first assets');
      await shot('plan');

      // "Test 1 clip": held at its variant upload to be seen running, then only the first by name.
      await platform.control(platform.broker, 'fault', { kind: 'hold', method: 'PrepareVariantUpload' });
      await dialog.getByRole('button', { name: 'Test 1 clip', exact: true }).click();
      await step('uploading');
      await page.locator('.du-clip', { hasText: 'Clip 1/1 — a.mp4' }).waitFor();
      await page.locator('.du-phase', { hasText: 'uploading-variant' }).waitFor();
      await shot('uploading');
      await platform.control(platform.broker, 'fault', { kind: 'release' });
      await step('done');
      assert.equal(await page.locator('.du-done').textContent(), '✓ Uploaded 1 clip');
      const masters = await calls('PrepareUpload');
      assert.deepEqual(
        masters.map((p) => [p.filename, p.recipe]),
        [['a.mp4', 'register_probe_only']],
      );
      assert.deepEqual(
        (await calls('PrepareVariantUpload')).map((p) => [p.variant_kind, p.content_type]),
        [[CARRIER, 'video/mp4; codecs="hvc1.1.6.L63.B0"']],
      );
      assert.equal(await page.locator('.du-collection').textContent(), masters[0].placement);

      // A review started from the sidebar while the dialog is at "plan" takes the dialog along,
      // also after it is closed and opened again.
      await dialog.getByRole('button', { name: 'Back', exact: true }).click();
      await step('plan');
      picks.review = join(root, 'review', 'cut v2.mp4');
      await platform.control(platform.broker, 'fault', { kind: 'hold', method: 'PrepareVariantUpload' });
      // The dialog covers the sidebar: the click reaches the button as a start from elsewhere would.
      await page.getByRole('button', { name: 'Upload review' }).dispatchEvent('click');
      await step('uploading');
      assert.equal(await title(), 'Upload Review → vault');
      await page.locator('.du-close').click();
      await dialog.waitFor({ state: 'detached' });
      await openDialog();
      await step('uploading');
      assert.equal(await title(), 'Upload Review → vault');
      await page.locator('.du-clip', { hasText: 'Clip 1/1 — cut v2.mp4' }).waitFor();
      await platform.control(platform.broker, 'fault', { kind: 'release' });
      await step('done');
      assert.equal(await page.locator('.du-done').textContent(), '✓ Uploaded 1 review file');
      const reviewMaster = (await calls('PrepareUpload')).at(-1);
      assert.equal(reviewMaster.filename, 'cut v2.mp4');
      assert.equal(await page.locator('.du-collection').textContent(), reviewMaster.placement);
      assert.ok((await calls('CreateCollection')).some((p) => p.name === 'Review' && p.parent === TENANT));
      await dialog.getByRole('button', { name: 'Done', exact: true }).click();
      await dialog.waitFor({ state: 'detached' });

      // A whole folder with one file that cannot be read.
      await openDialog();
      await step('pick');
      assert.equal(await title(), 'Upload Dailies → vault');
      picks.folder = join(root, 'ShowA', 'Day02');
      await dialog.getByRole('button', { name: 'Choose folder…', exact: true }).click();
      await step('plan');
      await dialog.getByRole('button', { name: 'Upload all 3', exact: true }).click();
      await step('done');
      assert.equal(await page.locator('.du-done').textContent(), '✓ Uploaded 2 clips · 1 failed');
      assert.deepEqual(await page.locator('.du-failures li').allTextContents(), [
        `z.mp4: open ${join(root, 'ShowA', 'Day02', 'z.mp4')}: Permission denied`,
      ]);
      await shot('done');
      const run = await page.evaluate(() => window.dailies.run());
      assert.deepEqual(
        run.result?.uploaded.map((u) => u.name),
        ['x.mp4', 'Y.MP4'],
      );
      assert.deepEqual(opened.errors, []);
      assert.deepEqual(opened.blocked, []);
    } finally {
      await opened.context.close();
    }
  });
});
