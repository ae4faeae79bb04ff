// Journey of channel listening in Chromium: the audio menu opened from an angle, a label typed
// into it and a channel picked; the pin that follows and its release; the listen search picking
// by Enter and by a click. The real listening engine is driven; its Source never plays, so the
// core is never asked for audio.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { OUT_DIR, openContext, startHarnessRig } from './rig.mjs';

const FOLDER = '/rushes/day1';

describe('channel listening', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig>>} */
  let rig;

  before(async () => {
    rig = await startHarnessRig('listening.html', { withPublic: true });
  });

  after(async () => {
    await rig?.close();
  });

  it('picks channels from the audio menu and the listen search, pins and releases', async () => {
    const { server, browser } = rig;
    const { context, errors, blocked, handled } = await openContext(browser, server.origin);
    const page = await context.newPage();
    await page.setViewportSize({ width: 1920, height: 1080 });
    await page.goto(`${server.origin}/listening.html`);
    await page.waitForFunction(() => !!window.listening?.engine && window.__fakeCore.ready);
    await page.evaluate((folder) => {
      window.audioLabels.setLabel(folder, 'Main', 0, 'Lav Anna');
      window.audioLabels.setLabel(folder, 'ISO 2', 2, 'Boom');
    }, FOLDER);
    const engine = () =>
      page.evaluate(() => {
        const e = /** @type {NonNullable<typeof window.listening.engine>} */ (window.listening.engine);
        return { clip: e.clipSrc, left: e.streamL, right: e.streamR };
      });
    const lastStatus = () => page.evaluate(() => window.listening.statuses.at(-1));
    const pin = page.locator('.lp-pin');

    // The rail's right click near the bottom-right corner: the menu stays on screen.
    await page.locator('.lh-angle', { hasText: 'ISO 2' }).evaluate((button) =>
      button.dispatchEvent(new MouseEvent('contextmenu', { clientX: 1900, clientY: 1000, bubbles: true, cancelable: true })),
    );
    const menu = page.locator('.am-menu');
    await menu.waitFor();
    const box = /** @type {NonNullable<Awaited<ReturnType<typeof menu.boundingBox>>>} */ (await menu.boundingBox());
    assert.deepEqual([box.x, box.y], [1640, 544]);
    assert.ok(box.x + box.width <= 1920 && box.y + box.height <= 1080, JSON.stringify(box));
    assert.equal(await page.locator('.am-heading').first().textContent(), 'ISO 2 · audio');
    assert.deepEqual(await page.locator('.am-label').evaluateAll((fields) => fields.map((f) => /** @type {HTMLInputElement} */ (f).value)), [
      '',
      '',
      'Boom',
      '',
    ]);
    await page.locator('.am-label').nth(1).fill('Radio');
    await page.screenshot({ path: join(OUT_DIR, 'listening-audio-menu.png') });
    await page.locator('.am-ch').nth(1).click();
    await menu.waitFor({ state: 'detached' });
    assert.deepEqual(await engine(), { clip: `${FOLDER}/ISO 2.mov`, left: 1, right: null });
    assert.equal(await lastStatus(), 'ISO 2: Radio');
    assert.equal((await pin.textContent())?.replace(/\s+/g, ' ').trim(), 'ISO 2 · Radio ✕');

    await pin.click();
    await pin.waitFor({ state: 'detached' });
    assert.deepEqual(await engine(), { clip: `${FOLDER}/Main.mov`, left: 0, right: 1 });
    assert.equal(await lastStatus(), 'Main: stereo (1+2)');

    const field = page.locator('.ls-field');
    await field.fill('boo');
    await page.locator('.ls-item').waitFor();
    assert.deepEqual(await page.locator('.ls-item').allTextContents(), ['Boom ISO 2 · ch 3']);
    await page.screenshot({ path: join(OUT_DIR, 'listening-search.png') });
    await field.press('Enter');
    await pin.waitFor();
    assert.equal(await field.inputValue(), '');
    assert.deepEqual(await engine(), { clip: `${FOLDER}/ISO 2.mov`, left: 2, right: null });
    assert.equal((await pin.textContent())?.replace(/\s+/g, ' ').trim(), 'ISO 2 · Boom ✕');

    // A click on an entry lands although the field loses its focus on the way.
    await field.fill('an');
    await page.locator('.ls-item', { hasText: 'Lav Anna' }).click();
    await pin.waitFor({ state: 'detached' });
    assert.deepEqual(await engine(), { clip: `${FOLDER}/Main.mov`, left: 0, right: null });
    assert.equal(await lastStatus(), 'Main: Lav Anna');

    assert.deepEqual(handled, []);
    assert.deepEqual(blocked, []);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
