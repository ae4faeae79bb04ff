// Journey of the AAF import dialog in Chromium over the fake core's reader and relink scan: an
// AAF and a rushes folder picked through the file dialogs, the import shown by track (a
// duplicate MobID in the rushes, proxies without usable sidecars, a multicam cut), and the
// result loaded into the editor, which then closes the dialog.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { aafHandlers } from '../test/fakeAafCore.mjs';
import { scriptedDialog } from '../test/fakeDialog.mjs';
import { OUT_DIR, openContext, startHarnessRig } from './rig.mjs';

/** @param {import('playwright-core').Locator} locator */
function texts(locator) {
  return locator.evaluateAll((nodes) => nodes.map((n) => (n.textContent ?? '').replace(/\s+/g, ' ').trim()));
}

describe('AAF import dialog', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig>>} */
  let rig;

  before(async () => {
    rig = await startHarnessRig('aafImport.html', { withPublic: true });
  });

  after(async () => {
    await rig?.close();
  });

  it('imports a picked AAF against a rushes folder and loads it into the editor', async () => {
    const dialog = scriptedDialog();
    const { context, errors, blocked, handled } = await openContext(rig.browser, rig.server.origin, {}, {
      handlers: { ...dialog.handlers, ...aafHandlers() },
    });
    const page = await context.newPage();
    /** @type {string[]} */
    const warnings = [];
    page.on('console', (msg) => msg.type() === 'warning' && warnings.push(msg.text()));
    await page.goto(`${rig.server.origin}/aafImport.html`);
    await page.waitForFunction(() => !!window.aafImport && window.__fakeCore.ready);
    await page.evaluate(() => {
      const target = document.getElementById('app');
      if (!target) throw new Error('no #app');
      Object.assign(window, { dlg: window.aafImport.mountAafImport(target) });
    });
    assert.equal(await page.locator('.aim-import').isDisabled(), true);

    dialog.answer({ path: '/aaf/two-cam.aaf' });
    await page.locator('.aim-choose-aaf').click();
    await page.locator('.aim-aaf', { hasText: 'two-cam.aaf' }).waitFor();
    dialog.answer({ path: '/rushes' });
    await page.locator('.aim-choose-folder').click();
    await page.locator('.aim-folder', { hasText: '/rushes' }).waitFor();
    await page.locator('.aim-import').click();
    await page.locator('.aim-result').waitFor();

    assert.deepEqual(
      handled.filter((c) => !c.cmd.startsWith('plugin:')),
      [
        { cmd: 'read_aaf', args: { aafPath: '/aaf/two-cam.aaf' } },
        { cmd: 'scan_relink_index', args: { folder: '/rushes' } },
      ],
    );
    assert.deepEqual(await texts(page.locator('.aim-tile')), [
      '3/4 cuts relink',
      '3/5 unique MobIDs found',
      '4 proxies indexed',
      '3 proxies out of spec',
    ]);
    assert.equal(await page.locator('.aim-comp').textContent(), 'Scene 12 <b>cut</b> v3');
    assert.deepEqual(await texts(page.locator('.aim-track-head')), ['V V1 2/3 relink', 'A Slot 3 1/1 relink']);
    // The first track is open, the sound track folded.
    assert.equal(await page.locator('.aim-cut').nth(0).isVisible(), true);
    assert.equal(await page.locator('.aim-cut').nth(3).isVisible(), false);
    const alt = page.locator('.aim-cut-alt');
    assert.deepEqual([await alt.textContent(), await alt.getAttribute('title')], ['+2 alt', '2 multicam alternates']);
    assert.equal(warnings.filter((w) => w.startsWith('[aafRelink] duplicate sourceMobId ')).length, 1);
    await page.locator('.modal-box').screenshot({ path: join(OUT_DIR, 'aaf-import-result.png') });

    await page.locator('.aim-load').click();
    await page.locator('.aim-dialog').waitFor({ state: 'detached' });
    const seen = await page.evaluate(() => {
      const dlg = /** @type {import('./harness/aafImportMount').AafImportHarness} */ (/** @type {any} */ (window).dlg);
      return { calls: dlg.calls, committed: dlg.committed, open: dlg.isOpen() };
    });
    assert.deepEqual(seen.calls, ['commit', 'close']);
    assert.equal(seen.open, false);
    assert.deepEqual(seen.committed[0].stats, { cutsTotal: 4, cutsResolved: 3, cutsUnresolved: 1, mobIdsReferenced: 5, mobIdsResolved: 3 });
    assert.deepEqual(seen.committed[0].proxies, ['/rushes/A/A001_C002.mp4', '/rushes/B/B001_C004.mp4', null, '/rushes/A/A001_C002.mp4']);
    assert.deepEqual(
      await page.evaluate(() => JSON.parse(localStorage.getItem('velkora.aafImport.paths') ?? 'null')),
      { aafPath: '/aaf/two-cam.aaf', folder: '/rushes' },
    );
    assert.deepEqual(errors, []);
    assert.deepEqual(blocked, []);
    await context.close();
  });
});
