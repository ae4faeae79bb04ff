// File and hover thumbnails in Chromium on their harness page. The sprite sheets come from the
// stand-in object store (CORS, held a little so that loads overlap there): each still of the
// sheet is a flat grey naming its second, so a poster's or a scrub's level names the tile cut
// out. The hover clip's frames paint their own numbers, so a pop-up's fingerprint names the
// frame shown.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { remoteRangeHandlers } from '../test/fakeMediaCore.mjs';
import { expectedFingerprint, FRAME_RATE, frameOfFingerprint, makeMediaFixtures } from '../test/media/fixtures.mjs';
import { makeSpriteSheet, spriteTileLevel } from '../test/media/spriteSheet.mjs';
import { openContext, OUT_DIR, startHarnessRig } from './rig.mjs';

const CLIP_FRAMES = 80;
const TILES = 40;
// JPEG rounding of a flat grey; neighbouring stills differ by 4.
const LEVEL_SLACK = 1;

describe('file and hover thumbnails in the browser', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig<{ sheet: string, clip: string }>>>} */
  let rig;
  let mediaDir = '';

  before(async () => {
    mediaDir = mkdtempSync(join(tmpdir(), 'velkora-e2e-thumbs-'));
    rig = await startHarnessRig('thumbs.html', {
      withPublic: true,
      serve: (platform) => ({ core: remoteRangeHandlers({ ca: platform.certificate }) }),
      beside: async () => ({
        sheet: makeSpriteSheet(join(mediaDir, 'sheet.jpg')),
        clip: (await makeMediaFixtures(mediaDir, ['h264-gop']))['h264-gop'],
      }),
    });
  });

  after(async () => {
    await rig?.close();
    if (mediaDir) rmSync(mediaDir, { recursive: true, force: true });
  });

  /** @param {Record<string, { path: string, contentType: string }>} objects */
  async function seed(objects) {
    const { platform } = rig;
    return /** @type {{ urls: Record<string, string> }} */ (await platform.control(platform.store, 'state', { objects })).urls;
  }

  async function open() {
    const opened = await openContext(
      rig.browser,
      rig.server.origin,
      { 'plugin:media|origin': { json: null } },
      { allow: [rig.platform.store], served: rig.server.served },
    );
    const page = await opened.context.newPage();
    await page.goto(`${rig.server.origin}/thumbs.html`);
    await page.waitForFunction(() => !!window.thumbs && window.__fakeCore.ready);
    return { ...opened, page };
  }

  async function storeGets() {
    const { platform } = rig;
    const log = /** @type {{ method: string, key: string, status: number, concurrent: number }[]} */ (
      await platform.control(platform.store, 'log')
    );
    return log.filter((e) => e.method === 'GET');
  }

  it('loads forty sheets at most three at a time, each once, cuts posters and scrubs', async () => {
    const sheet = { path: rig.beside.sheet, contentType: 'image/jpeg' };
    // Tiles 0 and 39 share a sheet; the far tile has its own.
    const keys = Array.from({ length: TILES }, (_, i) => `sheets/${i % (TILES - 1)}.jpg`);
    const urls = await seed(Object.fromEntries([...keys, 'sheets/far.jpg'].map((key) => [key, sheet])));
    await rig.platform.control(rig.platform.store, 'fault', { kind: 'slow', delayMs: 150, times: 'always' });
    const durations = [60, 4, 60, 1];
    const files = keys.map((key, i) => ({
      spriteSheet: urls[key],
      duration: durations[i % durations.length],
      ...(i === 2 ? { previewTimeSec: 90 } : {}),
    }));
    const { page, errors, blocked } = await open();
    await page.evaluate(
      ([files, far]) => window.thumbs.show({ files, far: { spriteSheet: far, duration: 60 } }),
      /** @type {const} */ ([files, urls['sheets/far.jpg']]),
    );
    await page.waitForFunction(
      (n) => document.querySelectorAll('.thumbs-grid .ft-root[data-sheet-ready="true"]').length === n,
      TILES,
    );

    const gets = await storeGets();
    assert.deepEqual(gets.map((g) => g.key).sort(), [...new Set(keys)].sort(), 'each sheet fetched once, the far one not yet');
    assert.ok(Math.max(...gets.map((g) => g.concurrent)) <= 3, `at most 3 sheet GETs at once: ${gets.map((g) => g.concurrent)}`);
    assert.ok(gets.every((g) => g.status === 200));

    // Posters: a 60 s file shows second 6, a 4 s file second 2, preview 90 on 60 s second 59,
    // a 1 s file second 0.
    const levels = await page.evaluate(() =>
      [0, 1, 2, 3].map((i) => window.thumbs.level(`.thumbs-tile[data-index="${i}"] .ft-still`)),
    );
    [6, 2, 59, 0].forEach((second, i) => {
      assert.ok(Math.abs(levels[i] - spriteTileLevel(second)) <= LEVEL_SLACK, `poster ${i}: ${levels[i]} for second ${second}`);
    });
    await page.screenshot({ path: join(OUT_DIR, 'thumbs-grid.png') });

    // Scrubbing the 60 s file to 7.5 s shows the still of second 7.
    const tile = page.locator('.thumbs-tile[data-index="0"] .ft-root');
    const box = /** @type {{ x: number, y: number, width: number, height: number }} */ (await tile.boundingBox());
    await page.mouse.move(box.x + 2, box.y + box.height / 2);
    await page.mouse.move(box.x + box.width * (7.5 / 60), box.y + box.height / 2);
    await page.waitForFunction(() => document.querySelector('.thumbs-tile[data-index="0"] .ft-time')?.textContent === '00:00:07');
    const scrubbed = await page.evaluate(() => window.thumbs.level('.thumbs-tile[data-index="0"] .ft-scrub'));
    assert.ok(Math.abs(scrubbed - spriteTileLevel(7)) <= LEVEL_SLACK, `scrub level ${scrubbed}`);
    await page.screenshot({ path: join(OUT_DIR, 'thumbs-scrub.png'), clip: { x: 0, y: 0, width: 640, height: 200 } });
    await tile.click({ position: { x: box.width / 2, y: box.height / 2 } });
    assert.deepEqual(await page.evaluate(() => window.thumbs.clicked()), [0]);
    await page.mouse.move(box.x + box.width / 2, box.y + box.height + 200);
    await page.waitForFunction(() => !document.querySelector('.thumbs-tile[data-index="0"] .ft-time'));

    // The far tile's sheet loads once it comes near the screen.
    await page.locator('.thumbs-tile[data-index="far"]').scrollIntoViewIfNeeded();
    await page.waitForFunction(() => document.querySelector('.thumbs-far .ft-root')?.getAttribute('data-sheet-ready') === 'true');
    assert.deepEqual((await storeGets()).filter((g) => g.key === 'sheets/far.jpg').length, 1);
    assert.deepEqual(errors, []);
    assert.deepEqual(blocked, []);
    await page.context().close();
  });

  it('shows the cover, and the placeholder without a still or when the still fails', async () => {
    const urls = await seed({ 'covers/a.jpg': { path: rig.beside.sheet, contentType: 'image/jpeg' } });
    const refused = urls['covers/a.jpg'].replace(/signature=[0-9a-f]+/, 'signature=00');
    const { page, errors } = await open();
    await page.evaluate(
      ([cover, refused]) =>
        window.thumbs.show({ files: [{ coverImage: cover, duration: 5 }, { duration: 5 }, { coverImage: refused, duration: 5 }] }),
      /** @type {const} */ ([urls['covers/a.jpg'], refused]),
    );
    await page.waitForFunction(() => {
      const cover = /** @type {HTMLImageElement | null} */ (document.querySelector('.thumbs-tile[data-index="0"] .ft-still'));
      return !!cover?.complete && cover.naturalWidth > 0 && !document.querySelector('.thumbs-tile[data-index="2"] .ft-still');
    });
    const placeholders = await page.$$eval('.thumbs-tile', (tiles) =>
      tiles.map((t) => t.querySelector('.ft-placeholder')?.textContent ?? null),
    );
    assert.deepEqual(placeholders, [null, 'Waiting for transcode', 'Waiting for transcode']);
    await page.screenshot({ path: join(OUT_DIR, 'thumbs-placeholders.png'), clip: { x: 0, y: 0, width: 480, height: 120 } });
    // The refused cover is the page's own console error; nothing else went wrong.
    assert.deepEqual(errors.filter((e) => !e.includes('403')), []);
    await page.context().close();
  });

  it('pops up the frame under the pointer and only the last of quick moves', async () => {
    const urls = await seed({ 'clips/gop.mp4': { path: rig.beside.clip, contentType: 'video/mp4' } });
    const { page, errors, blocked } = await open();
    await page.evaluate(
      (url) => window.thumbs.show({ files: [], hover: { url, startMs: 0, endMs: 0, keyId: 'gop' } }),
      urls['clips/gop.mp4'],
    );
    await page.waitForFunction(() => document.querySelector('.ht-box-image'));
    await page.waitForFunction(() => /** @type {HTMLImageElement} */ (document.querySelector('.ht-box-image')).complete);
    assert.equal(frameOfFingerprint(await page.evaluate(() => window.thumbs.fingerprint('.ht-box-image'))), 0);

    const box = /** @type {{ x: number, y: number, width: number, height: number }} */ (
      await page.locator('.ht-box').boundingBox()
    );
    const y = box.y + box.height / 2;

    /** The frame under the pointer, from where the pop-up's line stands (endMs 0: the whole clip). */
    const frameUnderPointer = async () => {
      const left = await page.locator('.ht-popup-line').evaluate((el) => /** @type {HTMLElement} */ (el).style.left);
      const fraction = Number.parseFloat(left) / 100;
      return Math.min(CLIP_FRAMES - 1, Math.round(fraction * (CLIP_FRAMES / FRAME_RATE) * FRAME_RATE));
    };
    /** Waits for the pop-up to show `frame`. */
    const popupShows = (/** @type {number} */ frame) =>
      page.waitForFunction((wanted) => {
        const image = /** @type {HTMLImageElement | null} */ (document.querySelector('.ht-popup-image'));
        return !!image?.complete && image.naturalWidth > 0 && window.thumbs.fingerprint('.ht-popup-image') === wanted;
      }, expectedFingerprint(frame));

    await page.mouse.move(box.x + 1, y);
    await page.waitForFunction(() => document.querySelector('.ht-popup'));
    await page.mouse.move(box.x + box.width * 0.6, y);
    await popupShows(await frameUnderPointer());

    // A sweep back and forth faster than frames decode ends on the last position's frame.
    for (const f of [0.1, 0.9, 0.3, 0.7, 0.2, 0.95, 0.45]) await page.mouse.move(box.x + box.width * f, y);
    const last = await frameUnderPointer();
    await popupShows(last);
    assert.equal(frameOfFingerprint(await page.evaluate(() => window.thumbs.fingerprint('.ht-popup-image'))), last);
    await page.screenshot({ path: join(OUT_DIR, 'thumbs-hover.png'), clip: { x: 0, y: 0, width: 640, height: 320 } });

    // A workspace over the lists closes the pop-up; it does not open again while it is up.
    await page.evaluate(() => window.thumbs.suppress(true));
    await page.waitForFunction(() => !document.querySelector('.ht-popup'));
    await page.mouse.move(box.x + box.width * 0.5, box.y - 40);
    await page.mouse.move(box.x + box.width * 0.5, y);
    await page.evaluate(() => window.thumbs.suppress(false));
    assert.equal(await page.locator('.ht-popup').count(), 0);
    await page.mouse.move(box.x + box.width * 0.5, box.y - 40);
    assert.deepEqual(errors, []);
    assert.deepEqual(blocked, []);
    await page.context().close();
  });
});
