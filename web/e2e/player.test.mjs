// Journeys of the multicam player in Chromium, on its harness page under a transport bar: local
// fixtures read through the fake core's file commands, remote ones from the stand-in object
// store. Every fixture frame paints its own number, so a pane canvas' fingerprint names the
// frame it shows.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { expectedFingerprint, frameOfFingerprint, makeMediaFixtures } from '../test/media/fixtures.mjs';
import { MEDIA_TOKEN, openContext, OUT_DIR, startHarnessRig } from './rig.mjs';

const DEADLINE_MS = 30_000;

describe('multicam player in the browser', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig<Record<string, string>>>>} */
  let rig;
  /** @type {typeof rig.platform} */
  let platform;
  /** @type {Record<string, string>} */
  let fixtures;
  /** @type {typeof rig.server} */
  let server;
  /** @type {typeof rig.browser} */
  let browser;
  let mediaDir = '';
  /** @type {Record<string, string>} */
  let urls;
  /** A signed address of an object that is gone. */
  let goneUrl = '';

  before(async () => {
    const { localFileHandlers, remoteRangeHandlers } = await import('../test/fakeMediaCore.mjs');
    mediaDir = mkdtempSync(join(tmpdir(), 'velkora-e2e-player-media-'));
    rig = await startHarnessRig('player.html', {
      withPublic: true,
      beside: () => makeMediaFixtures(mediaDir, ['h264-gop', 'h264-gop-tc10s']),
      serve: (stand) => ({
        mediaDir,
        core: { ...localFileHandlers(), ...remoteRangeHandlers({ ca: stand.certificate }) },
      }),
    });
    ({ platform, server, browser, beside: fixtures } = rig);
    const first = /** @type {{ urls: Record<string, string> }} */ (
      await platform.control(platform.store, 'state', { objects: { 'day1/gone.mp4': { text: 'x' } } })
    );
    goneUrl = first.urls['day1/gone.mp4'];
  });

  after(async () => {
    await rig?.close();
    if (mediaDir) rmSync(mediaDir, { recursive: true, force: true });
  });

  const local = (name) => 'asset://localhost/' + encodeURIComponent(fixtures[name]);

  async function seedStore() {
    const seeded = /** @type {{ urls: Record<string, string> }} */ (
      await platform.control(platform.store, 'state', { objects: { 'day1/tc10s.mp4': { path: fixtures['h264-gop-tc10s'] } } })
    );
    urls = seeded.urls;
  }

  /** @param {Record<string, string | string[]>} query */
  async function open(query, viewport = { width: 1280, height: 800 }) {
    const params = new URLSearchParams();
    for (const [key, value] of Object.entries(query)) for (const v of [value].flat()) params.append(key, v);
    const opened = await openContext(
      browser,
      server.origin,
      { 'plugin:media|origin': { json: { origin: server.origin, token: MEDIA_TOKEN } } },
      // A remote pane's audio element loads its presigned address from the store.
      { served: server.served, allow: [platform.store] },
    );
    const page = await opened.context.newPage();
    await page.setViewportSize(viewport);
    await page.goto(`${server.origin}/player.html?${params}`);
    await page.waitForFunction(() => window.mcp && window.__fakeCore.ready);
    return { ...opened, page };
  }

  /** @param {import('playwright-core').Page} page */
  const state = (page) => page.evaluate(() => window.mcp.state());

  /**
   * Waits until pane `i` shows frame `n` (null: black).
   * @param {import('playwright-core').Page} page @param {number} i @param {number | null} n
   */
  async function waitForPicture(page, i, n) {
    try {
      await page.waitForFunction(
        ({ i, fp }) => (fp === null ? window.mcp.paneIsBlack(i) : window.mcp.paneFingerprint(i) === fp),
        { i, fp: n === null ? null : expectedFingerprint(n) },
        { timeout: DEADLINE_MS, polling: 50 },
      );
    } catch (err) {
      const shown = await page.evaluate((i) => [window.mcp.paneFingerprint(i), window.mcp.paneIsBlack(i), window.mcp.state()], i);
      const frame = frameOfFingerprint(shown[0]);
      throw new Error(`pane ${i} never showed ${n}: ${shown[0]} (frame ${frame}, black ${shown[1]}) ${JSON.stringify(shown[2])}`, { cause: err });
    }
  }

  /** @param {import('playwright-core').Page} page @param {(s: any) => boolean} test */
  async function waitForState(page, test) {
    const deadline = Date.now() + DEADLINE_MS;
    for (;;) {
      const s = await state(page);
      if (test(s)) return s;
      if (Date.now() > deadline) throw new Error(`state never matched: ${JSON.stringify(s)}`);
      await page.waitForTimeout(25);
    }
  }

  it('shows "No sources loaded" and a duration of 0 without sources', async () => {
    const { context, page, errors } = await open({});
    await page.getByText('No sources loaded').waitFor();
    const s = await waitForState(page, (s) => s.ready.length > 0);
    assert.deepEqual(s.ready, [{ paneCount: 0, durationMs: 0 }]);
    assert.equal(s.durationMs, 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('plays a local and a remote pane side by side, the later camera off air until its timecode', async () => {
    await seedStore();
    const { context, page, errors } = await open({ src: [local('h264-gop'), urls['day1/tc10s.mp4']], label: ['A', 'B'] });
    const ready = await waitForState(page, (s) => s.ready.some((r) => r.durationMs > 13_000));
    assert.equal(ready.startTcMs, 36_000_000);
    assert.ok(Math.abs(ready.durationMs - 13_200) < 1, String(ready.durationMs));
    await page.evaluate(() => window.mcp.seekMs(1_000));
    await waitForPicture(page, 0, 25);
    await waitForPicture(page, 1, null);
    let s = await waitForState(page, (s) => s.paneTcDisplays[0] === '10:00:01:00');
    assert.deepEqual(s.paneTcDisplays, ['10:00:01:00', '--:--:--:--']);
    await page.evaluate(() => window.mcp.seekMs(10_480));
    await waitForPicture(page, 1, 1012);
    await waitForPicture(page, 0, null);
    s = await waitForState(page, (s) => s.paneTcDisplays[1] === '10:00:10:12');
    assert.deepEqual(s.paneTcDisplays, ['--:--:--:--', '10:00:10:12']);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('holds the clock still after a seek while playing until every pane has painted there', async () => {
    await seedStore();
    const { context, page, errors } = await open({ src: [local('h264-gop'), urls['day1/tc10s.mp4']] });
    await waitForState(page, (s) => s.durationMs > 13_000);
    await page.evaluate(() => {
      const seen = [];
      Object.assign(window, { seen });
      window.trace.onTraceEvent((category, name, props) => seen.push({ category, name, props }));
      window.mcp.play();
    });
    await waitForState(page, (s) => s.currentTimeMs > 400);
    await page.evaluate(() => window.mcp.seekMs(2_000));
    await waitForState(page, (s) => s.currentTimeMs > 2_200 && s.playing);
    const seen = /** @type {{ category: string, name: string, props: any }[]} */ (await page.evaluate(() => /** @type {any} */ (window).seen));
    const from = seen.findIndex((e) => e.name === 'scrub_start');
    const armed = seen.findIndex((e, k) => k > from && e.name === 'play_armed_after_ready');
    assert.ok(from >= 0 && armed > from, seen.map((e) => e.name).join(' '));
    assert.deepEqual(seen[from].props, { fromMs: seen[from].props.fromMs, toMs: 2_000 });
    assert.equal(seen[armed].props.currentTimeMs, 2_000);
    const painted = seen.slice(from, armed).filter((e) => e.name === 'frame_painted');
    assert.ok(painted.some((e) => e.props.showTimeMs === 2_000 && e.props.paneIdx === 0));
    assert.ok(painted.every((e) => e.props.showTimeMs <= 2_000), JSON.stringify(painted.map((e) => e.props.showTimeMs)));
    await page.evaluate(() => window.mcp.pause());
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('shows "Source failed" on a pane whose source answers 404 while the other plays', async () => {
    const { context, page } = await open({ src: [goneUrl, local('h264-gop')] });
    const pane0 = page.locator('.mcp-pane[data-pane="0"]');
    await pane0.getByText('Source failed').waitFor({ timeout: DEADLINE_MS });
    const s = await waitForState(page, (s) => s.errors.length > 0 && s.durationMs > 0);
    assert.equal(s.errors[0].paneIdx, 0);
    assert.match(await pane0.locator('.mcp-failed-message').innerText(), /404/);
    assert.equal(s.errors[0].message, await pane0.locator('.mcp-failed-message').innerText());
    await page.evaluate(() => window.mcp.play());
    await waitForState(page, (s) => s.currentTimeMs > 600);
    const shown = frameOfFingerprint(await page.evaluate(() => window.mcp.paneFingerprint(1)));
    assert.ok(shown !== null && shown > 5, `pane 1 shows ${shown}`);
    await page.evaluate(() => window.mcp.pause());
    await context.close();
  });

  it('drops the failure of a probe whose pane changed source meanwhile', async () => {
    await seedStore();
    await platform.control(platform.store, 'fault', { kind: 'slow', delayMs: 1_500 });
    const { context, page } = await open({ src: [goneUrl] });
    const eventKinds = () =>
      page.evaluate(() => {
        let events = [];
        window.playback.playbackEvents.subscribe((e) => (events = e))();
        return events.map((e) => e.kind);
      });
    await page.waitForFunction(() => document.querySelector('.mcp-status')?.textContent === 'Loading source…');
    await page.evaluate((src) => window.mcp.setSources([src]), local('h264-gop'));
    await waitForPicture(page, 0, 0);
    for (const deadline = Date.now() + DEADLINE_MS; !(await eventKinds()).includes('playback:pane_error_stale_dropped'); ) {
      assert.ok(Date.now() < deadline, (await eventKinds()).join(' '));
      await page.waitForTimeout(50);
    }
    const dropped = await page.evaluate(() => {
      let events = [];
      window.playback.playbackEvents.subscribe((e) => (events = e))();
      return events.find((e) => e.kind === 'playback:pane_error_stale_dropped')?.data;
    });
    assert.equal(dropped.attemptedSrc, new URL(goneUrl).host + '/o/…');
    assert.ok(!String(JSON.stringify(dropped)).includes('signature'));
    assert.deepEqual((await state(page)).errors, []);
    assert.equal(await page.getByText('Source failed').count(), 0);
    await context.close();
  });

  it('steps one frame of 25 fps material by 40 ms and stays stopped', async () => {
    const { context, page, errors } = await open({ src: [local('h264-gop')] });
    await waitForState(page, (s) => s.durationMs > 0);
    await page.evaluate(() => window.mcp.seekMs(1_000));
    await waitForPicture(page, 0, 25);
    await page.evaluate(() => window.mcp.frameStep(1));
    await waitForPicture(page, 0, 26);
    const s = await state(page);
    assert.equal(s.currentTimeMs, 1_040);
    assert.equal(s.playing, false);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('sets the timecode 8 px and the camera label 30 px from the bottom when both sit bottom left', async () => {
    const { context, page, errors } = await open({ src: [local('h264-gop')], cam: 'bl', tc: 'bl', label: ['CAM A'] });
    await waitForPicture(page, 0, 0);
    const gaps = await page.evaluate(() => {
      const el = (selector) => /** @type {HTMLElement} */ (document.querySelector(selector));
      const overlay = el('.mcp-overlay').getBoundingClientRect();
      const tc = el('.mcp-tc').getBoundingClientRect();
      const cam = el('.mcp-cam').getBoundingClientRect();
      return {
        tc: [overlay.bottom - tc.bottom, tc.left - overlay.left],
        cam: [overlay.bottom - cam.bottom, cam.left - overlay.left],
        text: [el('.mcp-tc').textContent, el('.mcp-cam').textContent],
      };
    });
    assert.deepEqual(gaps, { tc: [8, 8], cam: [30, 8], text: ['10:00:00:00', 'CAM A'] });
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('grabs a 256-pixel JPEG thumbnail of a pane, and none in its gap', async () => {
    await seedStore();
    const { context, page, errors } = await open({ src: [local('h264-gop'), urls['day1/tc10s.mp4']] });
    await waitForState(page, (s) => s.durationMs > 13_000);
    const got = await page.evaluate(async () => {
      const url = /** @type {string} */ (await window.mcp.grabThumbnail(1_000, 0));
      const again = await window.mcp.grabThumbnail(1_000, 0);
      const img = new Image();
      img.src = url;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width;
      c.height = img.height;
      /** @type {CanvasRenderingContext2D} */ (c.getContext('2d')).drawImage(img, 0, 0);
      return {
        prefix: url.slice(0, 23),
        same: url === again,
        size: [img.width, img.height],
        fp: window.playback.frameFingerprint(c),
        gap: await window.mcp.grabThumbnail(12_000, 0),
        later: (await window.mcp.grabThumbnail(10_480, 1))?.slice(0, 23) ?? null,
        before: await window.mcp.grabThumbnail(2_000, 1),
      };
    });
    assert.deepEqual(
      { ...got, fp: frameOfFingerprint(got.fp) },
      { prefix: 'data:image/jpeg;base64,', same: true, size: [256, 144], fp: 25, gap: null, later: 'data:image/jpeg;base64,', before: null },
    );
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('calls onReorderPanes(0, 1) when pane 0 is dragged onto pane 1', async () => {
    const { context, page, errors } = await open({ src: [local('h264-gop'), local('h264-gop')], reorder: '1' });
    await waitForPicture(page, 1, 0);
    await page.dragAndDrop('.mcp-pane[data-pane="0"]', '.mcp-pane[data-pane="1"]');
    const s = await waitForState(page, (s) => s.reorders.length > 0);
    assert.deepEqual(s.reorders, [[0, 1]]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('looks right: 1, 4 and 9 panes with overlays, each popover, the shoot-day menu', async () => {
    for (const n of [1, 4, 9]) {
      const { context, page, errors } = await open({
        src: Array(n).fill(local('h264-gop')),
        label: Array.from({ length: n }, (_, i) => `CAM ${String.fromCharCode(65 + i)}`),
        shoot: ['Day 1', 'Day 2', 'Day 3'],
      });
      for (let i = 0; i < n; i++) await waitForPicture(page, i, 0);
      await page.evaluate(() => window.mcp.seekMs(1_480));
      for (let i = 0; i < n; i++) await waitForPicture(page, i, 37);
      await page.screenshot({ path: join(OUT_DIR, `player-${n}-panes.png`) });
      if (n === 4) {
        await page.getByRole('button', { name: 'Audio' }).click();
        await page.getByText('Listening to:').waitFor();
        await page.screenshot({ path: join(OUT_DIR, 'player-audio-popover.png') });
        await page.getByRole('button', { name: 'Settings' }).click();
        await page.getByText('Playback speed').waitFor();
        assert.equal(await page.getByText('Listening to:').count(), 0);
        await page.screenshot({ path: join(OUT_DIR, 'player-settings-popover.png') });
        await page.getByTitle('Switch shoot day').click();
        await page.getByRole('menuitemradio', { name: 'Day 2' }).waitFor();
        assert.equal(await page.getByText('Playback speed').count(), 0);
        await page.screenshot({ path: join(OUT_DIR, 'player-shoot-menu.png') });
      }
      assert.deepEqual(errors, []);
      await context.close();
    }
  });
});
