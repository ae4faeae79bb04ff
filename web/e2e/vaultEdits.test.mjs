// Journey of the vault's snip panel in Chromium, over the real session-edits store and the
// workspace's snip editor: a sequence of two clips from different times of day is snipped, a
// snip is taken out and put back from the panel, the list is exported through the save dialog,
// and the edits are still there after a reload.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { scriptedDialog } from '../test/fakeDialog.mjs';
import { OUT_DIR, openContext, startHarnessRig } from './rig.mjs';

const DESKTOP = '/home/ann/Desktop';
// The first clip's asset starts at 10:00:04:00, the second's at 10:00:00:00.
const START_TCS = { late: 36_004_000, early: 36_000_000 };

/** @param {import('playwright-core').Page} page */
function mountDesk(page) {
  return page.evaluate((startTcs) => {
    const target = document.getElementById('app');
    if (!target) throw new Error('no #app');
    const desk = window.vaultEdits.mountSnipDesk(target, startTcs, 'Ann\tB');
    Object.assign(window, { desk });
  }, START_TCS);
}

/** @param {import('playwright-core').Page} page */
function rowTexts(page) {
  return page.locator('.snp-row').evaluateAll((rows) => rows.map((r) => (r.textContent ?? '').replace(/\s+/g, ' ').trim()));
}

describe('vault snip panel', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig>>} */
  let rig;

  before(async () => {
    rig = await startHarnessRig('vaultEdits.html', { withPublic: true });
  });

  after(async () => {
    await rig?.close();
  });

  it('unsnips, undoes, exports through the save dialog, and keeps the edits over a reload', async () => {
    const dialog = scriptedDialog();
    /** @type {{ path: string, contents: string }[]} */
    const written = [];
    const { context, errors, blocked } = await openContext(rig.browser, rig.server.origin, {
      'plugin:path|resolve_directory': { json: DESKTOP },
    }, {
      handlers: {
        ...dialog.handlers,
        'plugin:path|join': ({ paths }) => join(...paths),
        'plugin:fs|write_text_file': ({ path, contents }) => {
          written.push({ path, contents });
          return null;
        },
      },
    });
    const page = await context.newPage();
    await page.goto(`${rig.server.origin}/vaultEdits.html`);
    await page.waitForFunction(() => !!window.vaultEdits && window.__fakeCore.ready);
    await mountDesk(page);
    assert.equal(await page.locator('.snp-panel').textContent(), 'Open a sequence in Record');

    const sequenceId = await page.evaluate(() => {
      const e = window.vaultEdits.sessionEdits;
      const id = e.createSequence('s1', { assetId: 'late', name: 'Day 1.mov', url: '', inMs: 0, outMs: 0, durMs: 10_000 });
      e.addSequenceClip('s1', id, { assetId: 'early', name: 'Day 1 b.mov', url: '', inMs: 500, outMs: 20_500, durMs: 0 });
      const desk = /** @type {any} */ (window).desk;
      desk.open('s1', id);
      desk.editor.snip(1000, 2000);
      desk.editor.snip(10_500, 12_500);
      desk.editor.snip(14_540, 13_540);
      return id;
    });
    const rows = ['1. 10:00:05:00 – 10:00:06:00 unsnip', '2. 10:00:01:00 – 10:00:03:00 unsnip', '3. 10:00:04:01 – 10:00:05:01 unsnip'];
    assert.deepEqual(await rowTexts(page), rows);
    assert.equal(await page.locator('.snp-name').textContent(), 'Day 1.mov');
    await page.locator('.snp-panel').screenshot({ path: join(OUT_DIR, 'vault-snip-panel.png') });

    await page.locator('.snp-unsnip').nth(1).click();
    await page.locator('.snp-row').nth(2).waitFor({ state: 'detached' });
    assert.deepEqual(await rowTexts(page), [rows[0], rows[2].replace('3.', '2.')]);
    await page.locator('.snp-undo').click();
    await page.locator('.snp-row').nth(2).waitFor();
    assert.deepEqual(await rowTexts(page), rows);

    dialog.answer({ path: `${DESKTOP}/markers.txt` });
    await page.locator('.snp-export').click();
    await dialog.openedTimes(1);
    await page.waitForFunction(() => window.__fakeCore.calls.some((c) => c.cmd === 'plugin:fs|write_text_file'));
    assert.deepEqual(dialog.opened, [
      { defaultPath: `${DESKTOP}/Day_1_sniplist.txt`, filters: [{ name: 'Avid marker list', extensions: ['txt'] }] },
    ]);
    assert.deepEqual(written, [
      {
        path: `${DESKTOP}/markers.txt`,
        contents:
          'Ann B\t10:00:01:00\tV1\tred\tSnip 2 — out 10:00:03:00\t1\n' +
          'Ann B\t10:00:04:01\tV1\tred\tSnip 3 — out 10:00:05:01\t1\n' +
          'Ann B\t10:00:05:00\tV1\tred\tSnip 1 — out 10:00:06:00\t1\n',
      },
    ]);

    await page.reload();
    await page.waitForFunction(() => !!window.vaultEdits && window.__fakeCore.ready);
    await mountDesk(page);
    await page.evaluate((id) => /** @type {any} */ (window).desk.open('s1', id), sequenceId);
    assert.deepEqual(await rowTexts(page), rows);
    assert.equal(await page.locator('.snp-undo').isDisabled(), true);
    assert.deepEqual(errors, []);
    assert.deepEqual(blocked, []);
    await context.close();
  });
});
