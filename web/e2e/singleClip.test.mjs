// Journeys of the single-clip player and the angle rail in Chromium, on their harness page: the
// clip's frames paint their own numbers, so the picture's fingerprint names the frame shown; the
// rail loads a flat rushes folder made by ffmpeg through the fake core's listing and probes.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { expectedFingerprint, frameOfFingerprint, makeMediaFixtures } from '../test/media/fixtures.mjs';
import { makeRushes, rushesCoreHandlers } from '../test/media/rushes.mjs';
import { MEDIA_TOKEN, openContext, OUT_DIR, startHarnessRig } from './rig.mjs';

const DEADLINE_MS = 30_000;

describe('single-clip player and angle rail in the browser', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig<[Record<string, string>, Awaited<ReturnType<typeof makeRushes>>]>>>} */
  let rig;
  /** @type {Record<string, string>} */
  let fixtures;
  /** @type {Awaited<ReturnType<typeof makeRushes>>} */
  let rushes;
  let mediaDir = '';

  before(async () => {
    mediaDir = mkdtempSync(join(tmpdir(), 'velkora-e2e-single-clip-'));
    rig = await startHarnessRig('singleClip.html', {
      withPublic: true,
      beside: () => Promise.all([makeMediaFixtures(mediaDir, ['h264-gop-10s', 'tone-steps']), makeRushes(mediaDir)]),
      serve: () => ({ mediaDir }),
    });
    [fixtures, rushes] = rig.beside;
  });

  after(async () => {
    await rig?.close();
    if (mediaDir) rmSync(mediaDir, { recursive: true, force: true });
  });

  const local = (/** @type {string} */ path) => 'asset://localhost/' + encodeURIComponent(path);

  /** @param {Record<string, string | number>} query */
  async function open(query, viewport = { width: 1280, height: 720 }) {
    const params = new URLSearchParams(Object.entries(query).map(([k, v]) => [k, String(v)]));
    const opened = await openContext(
      rig.browser,
      rig.server.origin,
      { 'plugin:media|origin': { json: { origin: rig.server.origin, token: MEDIA_TOKEN } } },
      { handlers: rushesCoreHandlers(rushes) },
    );
    const page = await opened.context.newPage();
    await page.setViewportSize(viewport);
    await page.goto(`${rig.server.origin}/singleClip.html?${params}`);
    await page.waitForFunction(() => window.ssp && window.__fakeCore.ready);
    return { ...opened, page };
  }

  /** @param {import('playwright-core').Page} page */
  async function openClip(page) {
    await page.waitForFunction(() => window.ssp.state().ready.length > 0, null, { timeout: DEADLINE_MS });
  }

  /** @param {import('playwright-core').Page} page @param {number} n */
  async function waitForFrame(page, n) {
    try {
      await page.waitForFunction(
        (fp) => {
          const video = window.ssp.video();
          return !!video && video.readyState >= 2 && !video.seeking && window.playback.frameFingerprint(video) === fp;
        },
        expectedFingerprint(n),
        { timeout: DEADLINE_MS, polling: 50 },
      );
    } catch (err) {
      const shown = await page.evaluate(() => {
        const video = /** @type {HTMLVideoElement} */ (window.ssp.video());
        return [window.playback.frameFingerprint(video), video.currentTime];
      });
      throw new Error(`never showed frame ${n}: frame ${frameOfFingerprint(shown[0])} at ${shown[1]} s`, { cause: err });
    }
  }

  it('stops at the out mark, and a seek beyond it lands on it', async () => {
    const { context, page, errors } = await open({ src: local(fixtures['h264-gop-10s']), out: 1_500 });
    await openClip(page);
    await page.evaluate(() => window.ssp.play());
    await page.waitForFunction(() => window.ssp.state().playing, null, { timeout: DEADLINE_MS });
    await page.waitForFunction(() => !window.ssp.state().playing, null, { timeout: DEADLINE_MS });
    // The fixture's frames after the first start 21.4 ms late: the mark lies in frame 36, which
    // ends 1.5 ms after it. The picture stops on it or on the next, never further.
    await page.waitForFunction(() => !window.ssp.video()?.seeking, null, { timeout: DEADLINE_MS });
    const stopped = await page.evaluate(() => {
      const video = /** @type {HTMLVideoElement} */ (window.ssp.video());
      return { rate: video.playbackRate, at: video.currentTime, print: window.playback.frameFingerprint(video) };
    });
    assert.equal(stopped.rate, 0);
    assert.ok(Math.abs(stopped.at - 1.5) < 0.04, String(stopped.at));
    assert.ok([36, 37].includes(/** @type {number} */ (frameOfFingerprint(stopped.print))), String(frameOfFingerprint(stopped.print)));

    await page.evaluate(() => window.ssp.seekMs(9_000));
    await page.waitForFunction(() => !window.ssp.video()?.seeking, null, { timeout: DEADLINE_MS });
    assert.equal(await page.evaluate(() => window.ssp.video()?.currentTime), 1.5);
    await page.evaluate(() => window.ssp.set({ inMs: 400 }));
    await page.evaluate(() => window.ssp.seekMs(0));
    await waitForFrame(page, 9);

    const kinds = await page.evaluate(() => {
      /** @type {{ kind: string }[]} */
      let events = [];
      window.playback.playbackEvents.subscribe((e) => (events = e))();
      return events.map((e) => e.kind);
    });
    for (const kind of ['ssp:loadstart', 'ssp:loadedmetadata', 'ssp:loadeddata', 'ssp:canplay', 'ssp:play', 'ssp:seeked']) {
      assert.ok(kinds.includes(kind), `${kind} in ${kinds.join(' ')}`);
    }
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('steps one frame either way at the rate it read from the painted frames', async () => {
    const { context, page, errors } = await open({ src: local(fixtures['h264-gop-10s']) });
    await openClip(page);
    const traced = await page.evaluate(() => {
      /** @type {Record<string, unknown>[]} */
      const steps = [];
      window.trace.onTraceEvent((_, name, props) => name === 'frame_step_clicked' && steps.push(props));
      return steps;
    });
    assert.deepEqual(traced, []);
    await page.evaluate(() => window.ssp.play());
    await page.waitForFunction(() => window.ssp.state().currentTimeMs > 600, null, { timeout: DEADLINE_MS });
    await page.evaluate(() => window.ssp.pause());
    assert.equal(await page.evaluate(() => window.ssp.frameRate()), 25);
    // Inside frame 25 (1.0214–1.0614 s), so that a step never lands on a frame's edge.
    await page.evaluate(() => window.ssp.seekMs(1_040));
    await waitForFrame(page, 25);
    await page.evaluate(() => window.ssp.frameStep(1));
    await waitForFrame(page, 26);
    await page.evaluate(() => window.ssp.frameStep(-1));
    await page.evaluate(() => window.ssp.frameStep(-1));
    await waitForFrame(page, 24);
    const s = await page.evaluate(() => [window.ssp.state().playing, window.ssp.video()?.playbackRate]);
    assert.deepEqual(s, [false, 0]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('keeps the separate sound within 0.12 s of the picture, the picture muted', async () => {
    const { context, page, errors } = await open({ src: local(fixtures['h264-gop-10s']), audio: local(fixtures['tone-steps']) });
    await openClip(page);
    await page.waitForFunction(() => (window.ssp.audio()?.readyState ?? 0) >= 2, null, { timeout: DEADLINE_MS });
    assert.equal(await page.evaluate(() => window.ssp.video()?.muted), true);
    await page.evaluate(() => window.ssp.play());
    await page.waitForFunction(() => window.ssp.state().currentTimeMs > 500 && !window.ssp.audio()?.paused, null, {
      timeout: DEADLINE_MS,
    });
    // The sound jumps a second ahead; the next painted frames bring it back.
    await page.evaluate(() => {
      const audio = /** @type {HTMLAudioElement} */ (window.ssp.audio());
      audio.currentTime += 1;
    });
    await page.waitForFunction(
      () => {
        const video = window.ssp.video();
        const audio = window.ssp.audio();
        return !!video && !!audio && !audio.seeking && Math.abs(audio.currentTime - video.currentTime) <= 0.12;
      },
      null,
      { timeout: DEADLINE_MS, polling: 'raf' },
    );
    await page.evaluate(() => window.ssp.pause());
    await page.waitForFunction(() => window.ssp.audio()?.paused, null, { timeout: DEADLINE_MS });
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('loads a flat rushes folder into the rail, and draws it at zoom 1 and 8, tall and empty', async () => {
    const { context, page, errors } = await open({});
    const empty = page.locator('.ar');
    await page.getByText('No rushes loaded. Pick a rushes folder to build the angle timeline.').waitFor();
    await empty.screenshot({ path: join(OUT_DIR, 'angle-rail-empty.png') });

    const loaded = await page.evaluate(async (folder) => {
      const got = await window.ssp.loadRushes(folder);
      return {
        angles: got.tracks.map((t) => [t.cameraRoll, t.playableClips.map((c) => [c.name, c.tc?.startTcMs, c.tc?.fps])]),
        skipped: got.skipped,
        noTc: got.noTc,
        audio: Object.fromEntries(got.audioTrackCountByRoll),
        paths: got.pathByAssetId.size,
      };
    }, rushes.folder);
    assert.deepEqual(loaded, {
      angles: [
        ['Main', [['1.Main.mp4', 36_000_000, 25]]],
        ['ISO 2', [['2.ISO cam.mp4', 36_001_000, 24000 / 1001]]],
        ['ISO 3', [['3.iso.mp4', 36_002_000, 25]]],
        ['ISO 10', []],
      ],
      skipped: ['3.ISO_take2.mp4', 'notes.mp4'],
      noTc: ['10.ISO.mp4'],
      audio: { Main: 2, 'ISO 2': 4, 'ISO 3': 1, 'ISO 10': 1 },
      paths: 4,
    });

    const rail = page.locator('.ar');
    await page.locator('.ar-row').nth(3).waitFor();
    assert.deepEqual(await page.locator('.ar-key').allInnerTexts(), ['0', '2', '3', '10']);
    // four seconds of day: half-second ticks with milliseconds
    assert.equal(await page.locator('.ar-tick').first().innerText(), '10:00:00.000');
    await rail.screenshot({ path: join(OUT_DIR, 'angle-rail-zoom1.png') });

    for (let i = 0; i < 7; i++) await page.getByRole('button', { name: 'Zoom in' }).click();
    assert.equal(await page.locator('.ar-zoom-value').innerText(), '8×');
    const widths = await page.evaluate(() => {
      const scroll = /** @type {HTMLElement} */ (document.querySelector('.ar-scroll'));
      return [scroll.scrollWidth, scroll.clientWidth];
    });
    assert.ok(widths[0] >= widths[1] * 7.9, String(widths));
    assert.equal(await page.locator('.ar-tick').nth(1).innerText(), '10:00:00.100');
    await rail.screenshot({ path: join(OUT_DIR, 'angle-rail-zoom8.png') });

    await page.getByRole('button', { name: 'Zoom out' }).click();
    await page.locator('.ar-zoom').fill('1');
    await page.getByRole('button', { name: 'Grow timeline' }).click();
    await page.getByRole('button', { name: 'Shrink timeline' }).waitFor();
    assert.equal(await page.locator('.ar-row').first().evaluate((row) => row.getBoundingClientRect().height >= 40), true);
    await rail.screenshot({ path: join(OUT_DIR, 'angle-rail-tall.png') });

    // A click on another angle's clip makes it the picture angle and scrubs there.
    await page.locator('.ar-row[data-angle="ISO 3"] .clip-block').click();
    const calls = await page.evaluate(() => window.ssp.railCalls());
    assert.deepEqual(calls.map((c) => c.callback), ['onSelectVideo', 'onScrub']);
    assert.deepEqual(calls[0].args, ['ISO 3']);
    assert.ok(/** @type {number} */ (calls[1].args[0]) >= 36_002_000, JSON.stringify(calls));
    await page.locator('.ar-row[data-angle="ISO 3"] .ar-key.ar-key-active').waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });
});
