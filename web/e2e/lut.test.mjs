// The LUT panel in Chromium beside a canvas of known colour bars: a look chosen from the list
// shows on the canvas element (its bitmap untouched), a preset is added from a .cube file picked
// through the framework's dialog, applied, and deleted, which takes the look off again.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { scriptedDialog } from '../test/fakeDialog.mjs';
import { OUT_DIR, openContext, startHarnessRig } from './rig.mjs';

const PRODUCTION = 'prod-north';
const KEY = `velkora.lutPresets.${PRODUCTION}`;
const MOSS = 'contrast(1.3) saturate(0.78) brightness(0.96) hue-rotate(-12deg) sepia(0.15)';
const CUBE = '/home/ann/luts/My_House-Look.CUBE';

/** @param {import('playwright-core').Page} page */
function stored(page) {
  return page.evaluate((key) => JSON.parse(localStorage.getItem(key) ?? 'null'), KEY);
}

/** @param {import('playwright-core').Page} page */
function look(page) {
  return page.evaluate(() => /** @type {any} */ (window).desk.look());
}

describe('LUT panel', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig>>} */
  let rig;

  before(async () => {
    rig = await startHarnessRig('lut.html', { withPublic: true });
  });

  after(async () => {
    await rig?.close();
  });

  it('applies a look to the canvas element, adds one from a .cube file and deletes it', async () => {
    const dialog = scriptedDialog();
    const { context, errors, blocked } = await openContext(rig.browser, rig.server.origin, {}, { handlers: dialog.handlers });
    const page = await context.newPage();
    await page.goto(`${rig.server.origin}/lut.html`);
    await page.waitForFunction(() => !!window.lut && window.__fakeCore.ready);
    await page.evaluate((productionId) => {
      const target = document.getElementById('app');
      if (!target) throw new Error('no #app');
      Object.assign(window, { desk: window.lut.mountLutDesk({ target, productionId }) });
    }, PRODUCTION);

    const rows = page.locator('.lut-row');
    assert.equal(await rows.count(), 27);
    assert.equal(await page.locator('.lut-dot').count(), 0);
    assert.equal(await page.locator('.lut-clear').count(), 0);
    const picture = page.locator('.lh-picture');
    const bare = await picture.screenshot();
    const yellow = await page.evaluate(() => /** @type {any} */ (window).desk.bitmapPixel(60, 90));
    assert.deepEqual(yellow, [255, 255, 0]);
    await page.locator('.lut-panel').screenshot({ path: join(OUT_DIR, 'lut-list.png') });

    await rows.filter({ hasText: 'Moss Green' }).locator('.lut-pick').click();
    await page.locator('.lut-row-active .lut-dot[title="Currently applied"]').waitFor();
    assert.equal(await page.locator('.lut-row-active .lut-name').textContent(), 'Moss Green');
    assert.equal(await look(page), MOSS);
    assert.deepEqual(await stored(page), { user: [], activeId: 'lut-builtin-moss' });
    assert.equal((await picture.screenshot()).equals(bare), false, 'the look changes what the canvas shows');
    assert.deepEqual(await page.evaluate(() => /** @type {any} */ (window).desk.bitmapPixel(60, 90)), yellow);

    dialog.answer({ path: CUBE });
    await page.locator('.lut-add').click();
    assert.equal(await page.locator('.lut-save').isDisabled(), true);
    await page.locator('.lut-choose').click();
    await dialog.openedTimes(1);
    const nameField = page.locator('.lut-name-input');
    await page.waitForFunction(() => /** @type {HTMLInputElement} */ (document.querySelector('.lut-name-input')).value !== '');
    assert.equal(await nameField.inputValue(), 'My House Look');
    assert.equal(await page.locator('.lut-file-name').getAttribute('title'), CUBE);
    assert.equal(await page.locator('.lut-file-name').textContent(), 'My_House-Look.CUBE');
    assert.deepEqual(dialog.opened, [{ multiple: false, filters: [{ name: 'LUT (.cube)', extensions: ['cube', 'CUBE'] }] }]);
    await page.locator('.lut-panel').screenshot({ path: join(OUT_DIR, 'lut-form.png') });

    await page.locator('.lut-save').click();
    await rows.nth(27).waitFor();
    const added = rows.nth(27);
    assert.equal(await added.locator('.lut-name').textContent(), 'My House Look');
    assert.equal(await added.locator('.lut-source').textContent(), 'My_House-Look.CUBE');
    assert.equal(await added.locator('.lut-dot').count(), 1);
    assert.equal(await look(page), 'contrast(1.1) saturate(1.05)');
    const record = await stored(page);
    assert.equal(record.user.length, 1);
    assert.match(record.user[0].id, /^lut-\d+-[0-9a-z]{5}$/);
    assert.equal(record.activeId, record.user[0].id);

    await added.locator('.lut-delete[title="Delete this LUT"]').click();
    await added.locator('.lut-confirm-cancel').click();
    assert.equal(await rows.count(), 28);
    await added.locator('.lut-delete').click();
    await added.locator('.lut-confirm-delete').click();
    await rows.nth(27).waitFor({ state: 'detached' });
    assert.equal(await page.locator('.lut-dot').count(), 0);
    assert.equal(await page.evaluate(() => /** @type {any} */ (window).desk.activeLutId()), null);
    assert.deepEqual(await stored(page), { user: [], activeId: null });
    assert.equal(await look(page), '');
    assert.equal((await picture.screenshot()).equals(bare), true, 'no look shows the picture as painted');

    await rows.filter({ hasText: 'Sepia' }).locator('.lut-pick').click();
    await page.locator('.lut-clear').click();
    await page.locator('.lut-clear').waitFor({ state: 'detached' });
    assert.equal(await look(page), '');
    assert.deepEqual(await stored(page), { user: [], activeId: null });

    await page.locator('.lut-close[title="Close LUT panel"]').click();
    assert.equal(await page.evaluate(() => /** @type {any} */ (window).desk.closed()), 1);
    assert.deepEqual(errors, []);
    assert.deepEqual(blocked, []);
    await context.close();
  });
});
