// The multiview timeline rail in Chromium over a shoot day of static tracks, owned by a stand-in
// for the workspace: a range dragged over the bars sets marks snapped to the ticked cameras and
// is traced, the scrub bar and zoom keep the playhead where the user put it, a row dropped onto
// another swaps them, and the external recorder's row probes its files through the fake core, all
// at once, listed by the stand-in platform's rushes routes.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { cameraClip, cameraTrack } from '../test/cameraTracks.mjs';
import { scriptedAudioProbe } from '../test/fakeAudioProbe.mjs';
import { OUT_DIR, openContext, platformSettings, startHarnessRig } from './rig.mjs';

const DAY = 36_000_000; // 10:00:00
const at = (/** @type {number} */ s) => DAY + s * 1000;
const EXTERNAL = 'External Audio';
const USER = { uid: 'u-sam', email: 'sam@sound.test', password: 'boom-pole' };
const WAV1 = 'https://store.test/rushes/ea/EA001.wav?X-Sig=1';
const WAV2 = 'https://store.test/rushes/ea/EA002.wav?X-Sig=2';
const PLAIN = 'http://store.test/rushes/ea/EA003.wav';

// A: 10:00:00–10:00:10 and 10:00:20–10:00:30; B: 10:00:12–10:00:18; the recorder has no picture.
const TRACKS = [
  cameraTrack('A', [cameraClip('A', 'A001.mov', at(0), 10_000), cameraClip('A', 'A002.mov', at(20), 10_000)]),
  cameraTrack('B', [cameraClip('B', 'B001.mov', at(12), 6_000)]),
  cameraTrack(EXTERNAL, [{ ...cameraClip(EXTERNAL, 'EA001.wav', 0, 0), tc: null }], []),
];

describe('the timeline rail', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig>>} */
  let rig;

  before(async () => {
    rig = await startHarnessRig('timelineRail.html', { settings: platformSettings });
    const { platform } = rig;
    const files = {
      '10-00-00-00_10-00-20-00_25': { audio: [{ url: WAV1, name: 'EA001.wav' }] },
      '10-00-20-00_10-00-30-00_25': { audio: [{ url: WAV2, name: 'EA002.wav' }] },
      '10-00-30-00_10-00-40-00_25': { audio: [{ url: PLAIN, name: 'EA003.wav' }] },
    };
    await Promise.all([
      platform.control(platform.identity, 'state', { users: [USER] }),
      platform.control(platform.api, 'state', { rushes: { productions: { prod: { day1: { [EXTERNAL]: files } } } } }),
    ]);
  });

  after(async () => {
    await rig?.close();
  });

  /** A fresh page with the rail over the day, A and B ticked. */
  async function open(handlers = {}) {
    const { platform, browser, server } = rig;
    const opened = await openContext(browser, server.origin, {}, { handlers, allow: [platform.identity, platform.api] });
    const page = await opened.context.newPage();
    await page.goto(`${server.origin}/timelineRail.html`);
    await page.waitForFunction(() => window.rail && window.__fakeCore.ready);
    await page.evaluate(
      (tracks) => {
        window.railApi = window.rail.mount({ tracks, selectedRolls: ['A', 'B'], mode: 'remote', productionId: 'prod', shootId: 'day1' });
      },
      /** @type {any} */ (TRACKS),
    );
    return { ...opened, page };
  }

  /** @param {import('playwright-core').Page} page */
  const state = (page) => page.evaluate(() => window.railApi.get());

  /** @param {import('playwright-core').Locator} locator */
  async function box(locator) {
    const found = await locator.boundingBox();
    if (!found) throw new Error('not on screen');
    return found;
  }

  it('marks a dragged range snapped to the ticked cameras and traces it; scrub and zoom keep the playhead', async () => {
    const { page, context, errors, blocked } = await open();
    const bars = await box(page.locator('.mvr-row[data-roll="A"] .track-row-bars'));
    const xOf = (/** @type {number} */ ms) => bars.x + ((ms - DAY) / 30_000) * bars.width;
    const y = bars.y + bars.height / 2;

    // From the gap before B to the gap after it: the marks take B's clip.
    await page.mouse.move(xOf(at(11)), y);
    await page.mouse.down();
    await page.mouse.move(xOf(at(15)), y, { steps: 4 });
    await page.mouse.move(xOf(at(19)), y, { steps: 4 });
    await page.locator('.mvr-range-drag').waitFor();
    await page.locator('.mvr').screenshot({ path: join(OUT_DIR, 'timeline-rail-dragging.png') });
    await page.mouse.up();
    await page.waitForFunction(() => window.railApi.get().markOut !== null);
    const marked = await state(page);
    assert.deepEqual([marked.markIn, marked.markOut], [at(12), at(18)]);
    // The click that ended the drag moved nothing.
    assert.equal(marked.playhead, DAY);
    const names = marked.traces.map((t) => t.name);
    assert.deepEqual(names, ['rail_mousedown', 'drag_range_commit']);
    const commit = marked.traces[1].props;
    assert.deepEqual([commit.inMs, commit.outMs, commit.durationMs, commit.tickedRolls], [at(12), at(18), 6000, ['A', 'B']]);
    assert.ok(Math.abs(Number(commit.rawInMs) - at(11)) < 100 && Math.abs(Number(commit.rawOutMs) - at(19)) < 100);
    await page.locator('.mvr-range:not(.mvr-range-drag)').waitFor();
    await page.locator('.mvr').screenshot({ path: join(OUT_DIR, 'timeline-rail-marked.png') });

    // A press on the scrub bar seeks there; the zoom then keeps the playhead's place on screen.
    const scrub = await box(page.locator('.mvr-scrub'));
    await page.mouse.move(scrub.x + scrub.width * 0.7, scrub.y + scrub.height / 2);
    await page.mouse.down();
    await page.mouse.move(scrub.x + scrub.width * 0.6, scrub.y + scrub.height / 2, { steps: 3 });
    await page.mouse.up();
    const scrubbed = await state(page);
    assert.equal(scrubbed.scrubs.at(-1)?.[1], true);
    assert.ok(Math.abs(scrubbed.playhead - at(18)) < 100, `the playhead went to ${scrubbed.playhead - DAY} ms`);
    await page.locator('.mvr-hover-time').waitFor();
    const playheadX = async () => (await box(page.locator('.mvr-ruler-playhead'))).x;
    const before = await playheadX();
    await page.locator('button[title="Zoom in"]').click();
    await page.locator('button[title="Zoom in"]').click();
    await page.waitForFunction(() => window.railApi.get().zoom === 3);
    assert.ok(Math.abs((await playheadX()) - before) <= 1, 'the playhead stays where it was on screen');
    await page.locator('.mvr').screenshot({ path: join(OUT_DIR, 'timeline-rail-zoomed.png') });

    assert.deepEqual(errors, []);
    assert.deepEqual(blocked, []);
    await context.close();
  });

  it('swaps the row dropped onto another', async () => {
    const { page, context, errors } = await open();
    await page.locator('.mvr-row[data-roll="B"] .mvr-grip').dragTo(page.locator('.mvr-row[data-roll="A"] .track-row-bars'));
    await page.waitForFunction(() => window.railApi.get().swaps.length > 0);
    const after = await state(page);
    assert.deepEqual(after.swaps, [['B', 'A']]);
    assert.deepEqual(after.order, ['B', 'A', EXTERNAL]);
    assert.deepEqual(await page.locator('.mvr-row').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-roll'))), ['B', 'A', EXTERNAL]);
    await page.locator('.mvr').screenshot({ path: join(OUT_DIR, 'timeline-rail-swapped.png') });
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("probes the external recorder's https files at once when its row first opens", async () => {
    const probe = scriptedAudioProbe({
      [WAV1]: { tracks: [{ trackIndex: 0, channels: 2 }], durationMs: 20_000, startTcMs: at(0) },
      [WAV2]: { tracks: [{ trackIndex: 0, channels: 2 }, { trackIndex: 1, channels: 1 }], durationMs: 10_000, startTcMs: at(20) },
    });
    probe.hold();
    const { page, context, errors } = await open(probe.handlers);
    /** @type {string[]} */
    const warnings = [];
    page.on('console', (msg) => msg.type() === 'warning' && warnings.push(msg.text()));
    await page.evaluate(({ email, password }) => window.rail.signIn(email, password), USER);

    const row = page.locator(`.mvr-row[data-roll="${EXTERNAL}"]`);
    await row.locator('button[title="Expand to show tracks / channels"]').click();
    await page.getByText('probing tracks…').waitFor();
    await probe.inFlight(2);
    assert.deepEqual([...probe.calls].sort(), [WAV1, WAV2]);
    await page.locator('.mvr').screenshot({ path: join(OUT_DIR, 'timeline-rail-probing.png') });
    probe.release();

    await page.locator('.ea-track[data-track="1"]').waitFor();
    assert.equal(probe.peak(), 2);
    assert.deepEqual((await page.locator('.ea-track .ea-monitor').allTextContents()).map((t) => t.trim()), ['Track 1', 'Track 2']);
    assert.ok(warnings.some((w) => w.startsWith('[ea-probe] not probing a non-https URL for 10-00-30-00_10-00-40-00_25')), warnings.join('\n'));
    await page.locator('button[title="Expand channels"]').click();
    await page.locator('button[title="Monitor channel 2"]').click();
    assert.deepEqual((await state(page)).monitor, { roll: EXTERNAL, track: 0, ch: 1 });
    await page.locator('.ea-track[data-track="1"] button[title="10-00-20-00_10-00-30-00_25 — seek to start"]').click();
    assert.equal((await state(page)).playhead, at(20));
    await page.locator('.mvr').screenshot({ path: join(OUT_DIR, 'timeline-rail-external-audio.png') });
    assert.deepEqual(errors, []);
    await context.close();
  });
});
