// Journeys of the multicam grid and track rows in Chromium: a shoot day listed by the stand-in
// platform's rushes routes, each camera's proxies served from its store with CORS, and the
// grid playing them with its sound routed through Web Audio.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { makeProxy } from '../test/media/proxies.mjs';
import { OUT_DIR, openContext, platformSettings, startHarnessRig } from './rig.mjs';

const ROLLS = ['A', 'B', 'C', 'D', 'E'];
const DAY_START = 36_000_000; // 10:00:00:00
// Two 2-second clips back to back on every camera.
const CLIP_KEYS = ['10-00-00-00_10-00-02-00_25', '10-00-02-00_10-00-04-00_25'];
const USER = { uid: 'u-ed', email: 'ed@studio.test', password: 'cut-here' };

describe('the multicam grid', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig>>} */
  let rig;
  /** @type {Awaited<ReturnType<typeof startHarnessRig>>['platform']} */
  let platform;
  /** @type {Awaited<ReturnType<typeof startHarnessRig>>['server']} */
  let server;
  /** @type {Awaited<ReturnType<typeof startHarnessRig>>['browser']} */
  let browser;
  let media;

  before(async () => {
    rig = await startHarnessRig('multicam.html', { settings: platformSettings });
    ({ platform, server, browser } = rig);
    media = mkdtempSync(join(tmpdir(), 'velkora-e2e-proxies-'));
    const proxy = makeProxy(join(media, 'proxy.mp4'));
    const objects = {};
    for (const roll of ROLLS) {
      for (const key of CLIP_KEYS) objects[`rushes/${roll}/${key}.mp4`] = { path: proxy, contentType: 'video/mp4' };
    }
    const { urls } = await platform.control(platform.store, 'state', { objects });
    const cameras = Object.fromEntries(
      ROLLS.map((roll) => [
        roll,
        Object.fromEntries(
          CLIP_KEYS.map((key, i) => [key, { video: [{ url: urls[`rushes/${roll}/${key}.mp4`], name: `${roll}00${i + 1}.mov` }] }]),
        ),
      ]),
    );
    await Promise.all([
      platform.control(platform.identity, 'state', { users: [USER] }),
      platform.control(platform.api, 'state', { rushes: { productions: { prod: { day1: cameras } } } }),
    ]);
  });

  after(async () => {
    await rig?.close();
    if (media) rmSync(media, { recursive: true, force: true });
  });

  /** A fresh page with the grid over the shoot day, signed in. */
  async function open() {
    const opened = await openContext(
      browser,
      server.origin,
      { set_content_protection: { json: null }, set_blackout_shield: { json: null } },
      { allow: [platform.identity, platform.api, platform.store] },
    );
    const page = await opened.context.newPage();
    await page.goto(`${server.origin}/multicam.html`);
    await page.waitForFunction(() => window.multicam && window.__fakeCore.ready);
    await page.evaluate(({ email, password }) => window.multicam.signIn(email, password), USER);
    const listed = await page.evaluate(() => window.multicam.load('prod', 'day1'));
    assert.deepEqual(listed, ROLLS.map((roll) => ({ roll, playable: 2 })));
    return { ...opened, page };
  }

  /** Waits for `predicate` in the page; a wait that ends without it tells what the grid was doing. */
  async function until(page, predicate, arg, options = {}) {
    try {
      return await page.waitForFunction(predicate, arg, { timeout: 120_000, ...options });
    } catch (failure) {
      const state = await page
        .evaluate(() => {
          const { tcMs, playing, audioPaneIndex, audioMode } = window.multicam.controls.get();
          const videos = [...document.querySelectorAll('video')].map((v) => ({
            src: v.currentSrc.slice(-12),
            t: v.currentTime,
            paused: v.paused,
            ended: v.ended,
            seeking: v.seeking,
            readyState: v.readyState,
            networkState: v.networkState,
            error: v.error?.code ?? null,
          }));
          return { tcMs, playing, audioPaneIndex, audioMode, gains: window.multicam.gains(), videos };
        })
        .catch((e) => String(e));
      throw new Error(`${failure instanceof Error ? failure.message : failure}\ngrid: ${JSON.stringify(state)}`);
    }
  }

  /** Waits until every video of the grid has its metadata. */
  async function allReady(page, count) {
    await until(
      page,
      (n) => {
        const videos = window.multicam.videos();
        return videos.length === n && videos.every((v) => v.readyState >= 1);
      },
      count,
    );
  }

  it('places five cameras on the grid layout, the fifth in the middle of the second row', async () => {
    const { page, context, errors } = await open();
    try {
      await page.evaluate((rolls) => window.multicam.controls.set({ selectedRolls: rolls, tcMs: 36_000_500 }), ROLLS);
      await allReady(page, 5);
      const tiles = await page.evaluate(() => window.multicam.tiles());
      const third = 960 / 3;
      const expected = [0, 1, 2, 3, 4].map((i) => ({ x: (i % 3) * third, y: Math.floor(i / 3) * 270, w: third, h: 270 }));
      assert.equal(tiles.length, 5);
      tiles.forEach((tile, i) => {
        for (const k of ['x', 'y', 'w', 'h']) assert.ok(Math.abs(tile[k] - expected[i][k]) <= 1, `tile ${i} ${k}: ${tile[k]}`);
      });
      assert.deepEqual(tiles[4].x.toFixed(0), third.toFixed(0));
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });

  it('plays on one timecode, keeps the tiles together, silences everything in privacy mode and routes the chosen channels', async () => {
    const { page, context, errors } = await open();
    try {
      await page.evaluate((rolls) => window.multicam.controls.set({ selectedRolls: rolls, tcMs: 36_000_000 }), ROLLS);
      await allReady(page, 5);
      await page.evaluate(() => window.multicam.controls.set({ playing: true }));

      // Three seconds of play cross from each camera's first clip into its second, and the tiles
      // show one moment: each within 0.2 s of the audio pane, whose element leads the timecode
      // (on a loaded machine the timecode is written a late frame behind it, never ahead).
      const snapshot = await until(
        page,
        (dayStart) => {
          const { tcMs } = window.multicam.controls.get();
          if (tcMs < dayStart + 3_000) return null;
          const videos = window.multicam.videos();
          const lead = videos[0].currentTime;
          const offsets = videos.map((v) => Math.abs(v.currentTime - lead));
          return offsets.every((d) => d <= 0.2) ? { tcMs, lead, offsets } : null;
        },
        DAY_START,
        { polling: 'raf' },
      );
      const { tcMs, lead, offsets } = /** @type {{ tcMs: number, lead: number, offsets: number[] }} */ (await snapshot.jsonValue());
      assert.ok(tcMs <= DAY_START + 4_000, `tcMs ${tcMs}`);
      const position = (tcMs - DAY_START - 2_000) / 1000;
      assert.ok(lead >= position - 0.02 && lead <= 2, `the audio pane at ${lead} s of its second clip, the timecode at ${position} s`);
      assert.equal(offsets.length, 5);
      assert.equal(await page.evaluate(() => window.multicam.controls.get().audioMode), 'ok');
      assert.deepEqual(await page.evaluate(() => window.multicam.gains()), [0.5, 0.5]);

      await page.evaluate(() => window.multicam.privacy(true));
      await until(page, () => window.multicam.gains().every((g) => g === 0));
      const before = await page.evaluate(() => window.multicam.controls.get().tcMs);
      await until(page, (t) => window.multicam.controls.get().tcMs > t + 200, before);
      const silent = await page.evaluate(() => ({ videos: window.multicam.videos(), gains: window.multicam.gains() }));
      assert.deepEqual(silent.gains, [0, 0]);
      assert.ok(silent.videos.every((v) => v.volume === 0 && !v.paused), JSON.stringify(silent.videos));
      await page.evaluate(() => window.multicam.privacy(false));
      await until(page, () => window.multicam.gains().every((g) => g === 0.5));

      for (const [channels, gains] of [
        [[2, 9], [1]],
        [[], []],
        [[0, 1], [0.5, 0.5]],
      ]) {
        await page.evaluate((c) => window.multicam.controls.set({ audioChannels: c }), channels);
        await until(page, (n) => window.multicam.gains().length === n, gains.length);
        assert.deepEqual(await page.evaluate(() => window.multicam.gains()), gains, `channels ${JSON.stringify(channels)}`);
      }
      await page.screenshot({ path: join(OUT_DIR, 'multicam-grid.png') });
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});
