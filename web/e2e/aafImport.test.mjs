// Journey of the AAF import dialog in Chromium over the fake core's reader and relink scan: an
// AAF and a rushes folder picked through the file dialogs, the import shown by track (a
// duplicate MobID in the rushes, proxies without usable sidecars, a multicam cut), and the
// result loaded into the editor, which then closes the dialog.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { aafHandlers, manyCuts } from '../test/fakeAafCore.mjs';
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
    // The picture track is open, the sound track folded.
    assert.deepEqual(await page.locator('.aim-track').evaluateAll((ds) => ds.map((d) => /** @type {HTMLDetailsElement} */ (d).open)), [true, false]);
    assert.equal(await page.locator('.aim-cut').count(), 3);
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

  it('scrolls a long cut of two picture tracks to the last row of each', async () => {
    const { timeline, scan } = manyCuts(400);
    const [track] = timeline.compositions[0].tracks;
    // The same cuts again on a second picture track, below the first.
    timeline.compositions[0].tracks.push({ ...track, slot_id: 3, name: 'V2' });
    const { context, errors } = await openContext(rig.browser, rig.server.origin, {}, {
      handlers: aafHandlers({ files: { '/aaf/reel.aaf': JSON.stringify(timeline) }, folders: { '/rushes': scan } }),
    });
    const page = await context.newPage();
    await page.goto(`${rig.server.origin}/aafImport.html`);
    await page.waitForFunction(() => !!window.aafImport && window.__fakeCore.ready);
    await page.evaluate(() => {
      localStorage.setItem('velkora.aafImport.paths', JSON.stringify({ aafPath: '/aaf/reel.aaf', folder: '/rushes' }));
      window.aafImport.mountAafImport(/** @type {HTMLElement} */ (document.getElementById('app')));
    });
    await page.locator('.aim-import').click();
    await page.locator('.aim-result').waitFor();

    /** The number and name of the row at the middle of the list as drawn. */
    const middleRow = () =>
      page.locator('.aim-tracks').evaluate((list) => {
        const box = list.getBoundingClientRect();
        const row = document.elementFromPoint(box.left + 100, box.top + box.height / 2)?.closest('.aim-cut');
        return row ? (row.textContent ?? '').replace(/\s+/g, ' ').trim().split(' ').slice(0, 2).join(' ') : null;
      });
    const rowName = (/** @type {number} */ i) => `${i + 1} ${track.rows[i].src_name}`;

    // The first section's end, then the second's.
    for (const [label, last] of /** @type {const} */ ([['V1', 399], ['V2', 399]])) {
      const head = page.locator('.aim-track-head', { hasText: label });
      await head.evaluate((h) => {
        const list = /** @type {HTMLElement} */ (h.closest('.aim-tracks'));
        const rows = /** @type {HTMLElement} */ (h.nextElementSibling);
        list.scrollTop = rows.offsetTop + rows.offsetHeight - list.clientHeight;
      });
      const lastRow = page.locator('.aim-track', { has: head }).locator('.aim-cut').last();
      await lastRow.filter({ hasText: track.rows[last].src_name }).waitFor();
      assert.equal(await lastRow.locator('.aim-cut-n').textContent(), String(last + 1));
      assert.equal(await lastRow.isVisible(), true);
    }
    // Half-way down the first section.
    await page.locator('.aim-tracks').evaluate((list) => {
      const rows = /** @type {HTMLElement} */ (list.querySelector('.aim-cuts'));
      list.scrollTop = rows.offsetTop + 200 * 22 - list.clientHeight / 2 + 11;
    });
    await page.waitForFunction(() => document.querySelectorAll('.aim-cut-n').length > 0);
    await page.locator('.aim-cut-n', { hasText: /^201$/ }).waitFor();
    assert.equal(await middleRow(), rowName(200));
    assert.ok((await page.locator('.aim-cut').count()) < 200, 'only the rows in view are made');
    assert.deepEqual(errors, []);
    await context.close();
  });
});
