// Journeys of the edit workspace in Chromium, on a page that gives it the whole window: a flat
// rushes folder made by ffmpeg, picked through a scripted folder dialog and read through the
// fake core's listing and probes; cuts marked on its angles, cued, re-trimmed and deleted; the
// two monitors' play buttons; an edit session's record restored; a session switched while the
// previous one's rushes still load.

import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { scriptedDialog } from '../test/fakeDialog.mjs';
import { localFileHandlers } from '../test/fakeMediaCore.mjs';
import { frameOfFingerprint, makeMediaFixtures } from '../test/media/fixtures.mjs';
import { makeEditRushes, probeOf, rushesCoreHandlers } from '../test/media/rushes.mjs';
import { MEDIA_TOKEN, openContext, OUT_DIR, startHarnessRig } from './rig.mjs';

/** How long a wait may take before it counts as hung on a loaded machine. */
const DEADLINE_MS = 120_000;
const DIALOG_TITLE = 'Pick the rushes folder (flat — angle in filename)';

/**
 * Settles with `promise`, or fails naming `what` once it has hung.
 * @template T @param {Promise<T>} promise @param {string} what
 * @returns {Promise<T>}
 */
function within(promise, what) {
  /** @type {ReturnType<typeof setTimeout> | undefined} */
  let timer;
  const hung = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`hung waiting for ${what}`)), DEADLINE_MS);
  });
  return /** @type {Promise<T>} */ (Promise.race([promise, hung]).finally(() => clearTimeout(timer)));
}

describe('edit workspace in the browser', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig<Awaited<ReturnType<typeof makeEditRushes>>>>>} */
  let rig;
  /** @type {Awaited<ReturnType<typeof makeEditRushes>>} */
  let rushes;
  let mediaDir = '';

  before(async () => {
    mediaDir = mkdtempSync(join(tmpdir(), 'velkora-e2e-edit-'));
    rig = await startHarnessRig('editWorkspace.html', {
      withPublic: true,
      settings: (stand) => ({ brokerEndpoint: stand.broker }),
      beside: () => makeEditRushes(mediaDir),
      serve: () => ({ mediaDir, core: localFileHandlers() }),
    });
    rushes = rig.beside;
  });

  after(async () => {
    await rig?.close();
    if (mediaDir) rmSync(mediaDir, { recursive: true, force: true });
  });

  /**
   * A fresh page of the workspace.
   * @param {{ query?: string, handlers?: import('./fakeCore').FakeHandlers, dialog?: ReturnType<typeof scriptedDialog>, allow?: string[] }} [options]
   */
  async function open({ query = '', handlers = {}, dialog = scriptedDialog(), allow = [] } = {}) {
    const opened = await openContext(
      rig.browser,
      rig.server.origin,
      {
        'plugin:media|origin': { json: { origin: rig.server.origin, token: MEDIA_TOKEN } },
        // The broker session's token goes to the keyring.
        secret_save: { json: null },
      },
      {
        allow,
        handlers: {
          ...rushesCoreHandlers(rushes),
          ...dialog.handlers,
          // The listening engine's sound is not what these journeys look at.
          extract_clip_audio_window: () => {
            throw 'no sound in this journey';
          },
          ...handlers,
        },
        served: rig.server.served,
      },
    );
    const page = await opened.context.newPage();
    await page.setViewportSize({ width: 1600, height: 900 });
    /** @type {string[]} */
    const infos = [];
    page.on('console', (msg) => msg.type() === 'info' && infos.push(msg.text()));
    await page.goto(`${rig.server.origin}/editWorkspace.html${query}`);
    await page.waitForFunction(() => !!window.edit && window.__fakeCore.ready);
    return { ...opened, page, dialog, infos };
  }

  /** @param {import('playwright-core').Page} page */
  const summary = (page) => page.locator('.ew-seq-summary').textContent();
  /** @param {import('playwright-core').Page} page */
  const sourceTimecode = (page) => page.locator('[data-testid="ew-source-transport"] .tb-timecode');
  /** @param {import('playwright-core').Page} page @param {'source' | 'sequence'} monitor */
  const playButton = (page, monitor) => page.locator(`[data-testid="ew-${monitor}-transport"] .tb-play`);
  /** @param {import('playwright-core').Page} page */
  const statuses = (page) => page.evaluate(() => window.edit.statuses);

  /** Loads the folder through the dialog, as "Load rushes folder" asks. @param {Awaited<ReturnType<typeof open>>} opened */
  async function loadRushes({ page, dialog }) {
    dialog.answer({ path: rushes.folder });
    await page.evaluate(() => window.edit.stores.requestRushesLoad());
    await page.locator('.ar-row').nth(2).waitFor();
    await waitForSourceAt(page, '00:00:00:00');
  }

  /**
   * Waits until the Source's player has its clip and shows `timecode`.
   * @param {import('playwright-core').Page} page @param {string} timecode
   */
  async function waitForSourceAt(page, timecode) {
    try {
      await page.waitForFunction(() => {
        const video = document.querySelector('.ew-source video');
        return video instanceof HTMLVideoElement && video.readyState >= 2 && !video.seeking;
      });
      await page.waitForFunction(
        (tc) => document.querySelector('[data-testid="ew-source-transport"] .tb-timecode')?.textContent === tc,
        timecode,
      );
    } catch (err) {
      const shown = await page.evaluate(() => {
        const video = /** @type {HTMLVideoElement} */ (document.querySelector('.ew-source video'));
        return {
          timecode: document.querySelector('[data-testid="ew-source-transport"] .tb-timecode')?.textContent,
          src: video?.src,
          at: video?.currentTime,
          readyState: video?.readyState,
          statuses: window.edit.statuses,
        };
      });
      throw new Error(`the Source never showed ${timecode}: ${JSON.stringify(shown)}`, { cause: err });
    }
  }

  /** Moves the Source to `ms` with its slider and waits for the picture there. @param {import('playwright-core').Page} page @param {number} ms @param {string} timecode */
  async function sourceTo(page, ms, timecode) {
    await page.locator('.ew-source-slider').fill(String(ms));
    await waitForSourceAt(page, timecode);
  }

  it('shows an empty sequence with its transport, slider and exports disabled', async () => {
    const { context, page, errors, blocked } = await open();
    await page.locator('.ew').waitFor();
    assert.equal(await summary(page), '0 · 00:00:00:00');
    assert.equal(await page.locator('.ew-sequence .ew-placeholder').textContent(), 'Add subclips to build the sequence.');
    assert.equal(await page.locator('.ew-source .ew-placeholder').textContent(), 'Add source clips here — pick a clip from the source browser');
    const sequenceButtons = page.locator('[data-testid="ew-sequence-transport"] .tb-btn');
    assert.ok((await sequenceButtons.count()) >= 5);
    assert.deepEqual(new Set(await sequenceButtons.evaluateAll((bs) => bs.map((b) => /** @type {HTMLButtonElement} */ (b).disabled))), new Set([true]));
    assert.equal(await page.locator('.ew-sequence-slider').isDisabled(), true);
    assert.equal(await page.locator('.ew-export-stitched').isDisabled(), true);
    assert.equal(await page.locator('.ew-export-aaf').isDisabled(), true);
    await page.screenshot({ path: join(OUT_DIR, 'edit-empty.png') });

    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.edit.statuses.includes('No source clip loaded'));
    assert.deepEqual(errors, []);
    assert.deepEqual(blocked, []);
    await context.close();
  });

  it('cuts three ranges over the loaded angles, listens to a channel, cues, updates and deletes cuts', async () => {
    const opened = await open();
    const { context, page, errors, blocked } = opened;
    await loadRushes(opened);
    assert.ok((await statuses(page)).includes('Loaded 3 angles · 1 unmatched · 1 without TC'), (await statuses(page)).join('\n'));
    assert.deepEqual(await page.locator('.ar-row').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-angle'))), ['Main', 'ISO 2', 'ISO 3']);
    assert.equal(await page.locator('.ar-key-active').count(), 1);
    assert.equal(await page.locator('.ar-row[data-angle="Main"] .ar-key-active').count(), 1);
    assert.equal(await page.locator('.ew-source video').getAttribute('src').then((s) => decodeURIComponent(s ?? '')).then((s) => s.endsWith('/1.Main-A001.mp4')), true);

    // Two cuts on Main, by the keys; the third on ISO 2, picked by its digit key at the same time of day.
    await sourceTo(page, 1000, '00:00:01:00');
    await page.keyboard.press('i');
    await sourceTo(page, 3000, '00:00:03:00');
    await page.keyboard.press('O');
    assert.equal(await page.locator('.ew-in').textContent(), 'IN 00:00:01:00');
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('.ew-in').textContent(), 'IN —');
    await sourceTo(page, 2000, '00:00:02:00');
    await page.locator('[data-testid="ew-mark-in"]').click();
    await sourceTo(page, 3000, '00:00:03:00');
    await page.locator('[data-testid="ew-mark-out"]').click();
    await page.locator('[data-testid="ew-add-cut"]').click();
    await page.keyboard.press('2');
    await page.locator('.ar-row[data-angle="ISO 2"] .ar-key-active').waitFor();
    // ISO 2 starts with Main: the picture stays at the time of day it was on.
    await waitForSourceAt(page, '00:00:03:00');
    await sourceTo(page, 500, '00:00:00:12');
    await page.keyboard.press('i');
    await sourceTo(page, 3500, '00:00:03:12');
    await page.keyboard.press('o');
    await page.keyboard.press('Enter');
    await page.locator('[data-testid="ew-cut"]').nth(2).waitFor();
    assert.equal(await summary(page), '3 · 00:00:06:00');
    assert.deepEqual(
      await page.locator('[data-testid="ew-cut"]').evaluateAll((rows) =>
        rows.map((r) => [r.querySelector('.ew-cut-name')?.textContent, r.querySelector('.ew-cut-disk')?.textContent, r.querySelector('.ew-cut-tc')?.textContent]),
      ),
      [
        ['1.Main-A001.mp4', 'Main', '00:00:01:00 – 00:00:03:00 · 00:00:02:00'],
        ['1.Main-A001.mp4', 'Main', '00:00:02:00 – 00:00:03:00 · 00:00:01:00'],
        ['2.ISO-B001.mp4', 'ISO 2', '00:00:00:12 – 00:00:03:12 · 00:00:03:00'],
      ],
    );
    for (const button of ['.tb-play']) {
      assert.equal(await page.locator(`[data-testid="ew-sequence-transport"] ${button}`).isDisabled(), false);
    }
    assert.equal(await page.locator('.ew-export-aaf').isDisabled(), true, 'no AAF export is wired here');
    await page.screenshot({ path: join(OUT_DIR, 'edit-three-cuts.png') });

    // The audio menu of ISO 2 from its rail row: a label, then channel 3.
    await page.locator('.ar-row[data-angle="ISO 2"] .track-row-monitor').click({ button: 'right' });
    await page.locator('.am-menu').waitFor();
    assert.equal(await page.locator('.am-label').count(), 4);
    await page.locator('.am-label').nth(2).fill('Boom');
    await page.screenshot({ path: join(OUT_DIR, 'edit-audio-menu.png') });
    await page.locator('.am-ch').nth(2).click();
    await page.locator('.am-menu').waitFor({ state: 'detached' });
    assert.equal((await statuses(page)).at(-1), 'ISO 2: Boom');
    // The picture is ISO 2 itself: listening to it pins nothing.
    assert.equal(await page.locator('.lp-pin').count(), 0);

    // The listen search finds the labelled channel; from Main's picture it pins ISO 2.
    await page.keyboard.press('0');
    await page.locator('.ar-row[data-angle="Main"] .ar-key-active').waitFor();
    const search = page.locator('.ls-field');
    await search.fill('boo');
    await page.locator('.ls-item').waitFor();
    await page.screenshot({ path: join(OUT_DIR, 'edit-listen-search.png') });
    // Enter in the search field picks the match, and adds no cut.
    await search.press('Enter');
    await page.locator('.lp-pin').waitFor();
    assert.equal((await page.locator('.lp-pin').textContent())?.replace(/\s+/g, ' ').trim(), 'ISO 2 · Boom ✕');
    assert.equal(await summary(page), '3 · 00:00:06:00');

    // Cueing the second cut: the Sequence goes to its start, the Source plays its media at IN.
    await page.locator('[data-testid="ew-cut"]').nth(1).locator('.ew-cut-no').click();
    await page.locator('[data-testid="ew-cut"].ew-selected').waitFor();
    assert.equal(await page.locator('[data-testid="ew-cut"]').nth(1).evaluate((r) => r.classList.contains('ew-selected')), true);
    await waitForSourceAt(page, '00:00:02:00');
    assert.equal(await page.locator('.ew-in').textContent(), 'IN 00:00:02:00');
    assert.equal(await page.locator('.ew-out').textContent(), 'OUT 00:00:03:00');
    await page.locator('.ew-subclip', { hasText: 'Subclip 2/3' }).waitFor();
    // The Source shows a platform source now: no angle clip, no pin.
    assert.equal(await page.locator('.lp-pin').count(), 0);

    // A later OUT re-trims the cued cut.
    await sourceTo(page, 2500, '00:00:02:12');
    await page.keyboard.press('o');
    await page.locator('[data-testid="ew-update-cut"]').click();
    await page.waitForFunction(() => window.edit.statuses.includes('Segment updated.'));
    assert.equal(await summary(page), '3 · 00:00:05:12');
    assert.equal(await page.locator('[data-testid="ew-cut"]').nth(1).locator('.ew-cut-tc').textContent(), '00:00:02:00 – 00:00:02:12 · 00:00:00:12');

    // Source full screen from its menu, left with Esc.
    await page.locator('.ew-source .ew-screen').click({ button: 'right', position: { x: 100, y: 80 } });
    const fullScreen = page.locator('.ew-menu-item', { hasText: 'Full screen' });
    assert.equal(await fullScreen.isDisabled(), false);
    await fullScreen.click();
    await page.locator('.ew-source.ew-full').waitFor();
    await page.screenshot({ path: join(OUT_DIR, 'edit-source-full-screen.png') });
    await page.keyboard.press('Escape');
    await page.locator('.ew-source.ew-full').waitFor({ state: 'detached' });

    // Deleting the first cut moves the others up to one hour.
    await page.locator('[data-testid="ew-cut"]').first().locator('.ew-delete').click();
    await page.waitForFunction(() => document.querySelectorAll('[data-testid="ew-cut"]').length === 2);
    assert.equal(await summary(page), '2 · 00:00:03:12');
    assert.equal(await page.locator('[data-testid="ew-cut"].ew-selected .ew-cut-name').textContent(), '1.Main-A001.mp4');
    assert.equal(await page.locator('[data-testid="ew-cut"]').first().locator('.ew-up').isDisabled(), true);
    assert.equal(await page.locator('[data-testid="ew-cut"]').last().locator('.ew-down').isDisabled(), true);

    assert.deepEqual(blocked, []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('records the asset and variant shown on cuts of a platform source and signs their URL once for the Sequence', async () => {
    const { platform } = rig;
    await platform.control(platform.broker, 'state', {
      tokens: [{ token: 'tok', user: 'ann' }],
      nodes: [
        { id: 't1', kind: 'base:Tenant', name: 'Studio', role: 'editor' },
        { id: 'as-1', kind: 'qrv:Asset', name: 'Interview', parent: 't1', variants: [{ kind: 'variant-h264-proxy', props: { size: 4096 } }] },
      ],
    });
    const { context, page, errors, blocked } = await open({ allow: [platform.broker, platform.store] });
    // Opening a session clears the Source, so the session is opened (and restored) first.
    await page.evaluate(() => window.edit.stores.currentSessionId.set('s_cloud'));
    const main = rushes.files.find((f) => f.name === '1.Main-A001.mp4');
    await page.evaluate(
      ([broker, path]) => {
        window.edit.setBrokerSession(broker, 'tok', 't1');
        window.edit.setPlatformSource({
          url: `asset://localhost/${encodeURIComponent(path)}`,
          ref: 'as-1',
          name: 'Interview',
          engine: 'native',
          kind: 'variant-h264-proxy',
          assetId: 'as-1',
          variant: 'variant-h264-proxy',
        });
      },
      [platform.broker, /** @type {{ path: string }} */ (main).path],
    );
    await waitForSourceAt(page, '00:00:00:00');
    for (const [from, to] of [[1000, 2000], [2000, 3000]]) {
      await sourceTo(page, from, `00:00:0${from / 1000}:00`);
      await page.keyboard.press('i');
      await sourceTo(page, to, `00:00:0${to / 1000}:00`);
      await page.keyboard.press('o');
      await page.keyboard.press('Enter');
    }
    await page.locator('[data-testid="ew-cut"]').nth(1).waitFor();
    const record = /** @type {{ editSegments: Record<string, unknown>[] }} */ (await page.evaluate(() => window.edit.stores.getSessionContent('s_cloud')));
    assert.deepEqual(
      record.editSegments.map((c) => [c.sourceClipId, c.sourceName, c.qrv2AssetId, c.qrv2Variant]),
      [
        ['as-1', 'Interview', 'as-1', 'variant-h264-proxy'],
        ['as-1', 'Interview', 'as-1', 'variant-h264-proxy'],
      ],
    );
    // The Sequence plays the signed URL of the store, asked for once for both cuts.
    const store = new URL(platform.store).host;
    await page.waitForFunction(
      (host) => window.edit.traces.some(([name, props]) => name === 'pane_configuring' && String(props.src).startsWith(host)),
      store,
    );
    const log = /** @type {{ calls: { method: string, params: Record<string, unknown> }[] }} */ (await platform.control(platform.broker, 'log'));
    assert.deepEqual(
      log.calls.filter((c) => c.method === 'GetAssetUrl').map((c) => c.params),
      [{ tenant_id: 't1', asset_id: 'as-1', variant: 'variant-h264-proxy', ttl_secs: 3600 }],
    );
    assert.deepEqual(blocked, []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('plays a cut of a plain camera file with B-frames from its fragmented copy, frame after frame as shown', async () => {
    // Frames that paint their own numbers: a plain MP4 in the folder, its fragmented copy beside.
    const made = await makeMediaFixtures(mediaDir, ['h264-bframes-plain', 'h264-bframes']);
    const folder = join(mediaDir, 'bframe-rushes');
    const path = join(folder, '1.Main-B001.mp4');
    mkdirSync(folder, { recursive: true });
    copyFileSync(made['h264-bframes-plain'], path);
    const probe = probeOf({ rate: '25', timecode: '10:00:00:00', seconds: 3.2, audio: 1 });
    /** @type {string[]} */
    const fragmented = [];
    const core = rushesCoreHandlers({ folder, files: [{ name: '1.Main-B001.mp4', path, probe }], copies: { [path]: made['h264-bframes'] } }, fragmented);
    const opened = await open({ handlers: { ...core, trace_start: () => join(mediaDir, 'trace.ndjson'), trace_event: () => null } });
    const { context, page, errors, blocked, dialog } = opened;
    await page.evaluate(() => window.edit.startTrace());
    dialog.answer({ path: folder });
    await page.evaluate(() => window.edit.stores.requestRushesLoad());
    await page.locator('.ar-row[data-angle="Main"]').waitFor();
    await waitForSourceAt(page, '00:00:00:00');

    // Two cuts inside GOPs of 25: frames 10–59, then 30–39.
    for (const [from, to, fromTc, toTc] of /** @type {[number, number, string, string][]} */ ([
      [400, 2400, '00:00:00:10', '00:00:02:10'],
      [1200, 1600, '00:00:01:05', '00:00:01:15'],
    ])) {
      await sourceTo(page, from, fromTc);
      await page.keyboard.press('i');
      await sourceTo(page, to, toTc);
      await page.keyboard.press('o');
      await page.keyboard.press('Enter');
    }
    assert.equal(await summary(page), '2 · 00:00:02:10');
    await page.locator('.ew-sequence canvas').first().waitFor();
    assert.deepEqual(fragmented, [path], 'one copy for both cuts');
    assert.ok((await statuses(page)).includes('Fragmenting Main…'), (await statuses(page)).join('\n'));

    // Each picture is its frame of the source, in the order shown: never back. A loaded machine
    // drops frames, so the run plays again from the start until ten different frames were seen.
    const sourceFrame = (/** @type {number} */ n) => (n < 50 ? 10 + n : 30 + n - 50);
    const seen = new Set();
    for (let run = 0; seen.size < 10; run++) {
      if (run > 0) {
        // The player holds the last frame at the end and plays on until paused.
        const pause = page.locator('[data-testid="ew-sequence-transport"] .tb-play[title="Pause"]');
        if ((await pause.count()) > 0) await pause.click();
        await page.locator('[data-testid="ew-sequence-transport"] .tb-play[title="Play"]').waitFor();
        await page.locator('.ew-sequence-slider').fill('0');
      }
      await page.evaluate(() => (window.edit.traces.length = 0));
      await playButton(page, 'sequence').click();
      // Near the end: a late frame painted, or the clock there when a loaded machine dropped them.
      await page.waitForFunction(
        () =>
          window.edit.traces.some(([name, props]) => name === 'frame_painted' && Number(props.frameNumber) >= 55) ||
          (document.querySelector('[data-testid="ew-sequence-transport"] .tb-timecode')?.textContent ?? '') >= '00:00:02:05',
        undefined,
        { timeout: DEADLINE_MS },
      );
      const painted = /** @type {[number, string][]} */ (
        await page.evaluate(() =>
          window.edit.traces.filter(([name]) => name === 'frame_painted').map(([, props]) => [Number(props.frameNumber), String(props.fp)]),
        )
      );
      assert.deepEqual(
        painted.map(([n, fp]) => [n, frameOfFingerprint(fp)]),
        painted.map(([n]) => [n, sourceFrame(n)]),
      );
      const numbers = painted.map(([n]) => n);
      assert.deepEqual(numbers, [...numbers].sort((a, b) => a - b));
      for (const n of numbers) seen.add(n);
    }
    assert.deepEqual(blocked, []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('lets keys typed into the sequence name field mark or add nothing, and never plays both monitors', async () => {
    const opened = await open();
    const { context, page, errors, blocked } = opened;
    await loadRushes(opened);
    await sourceTo(page, 1000, '00:00:01:00');
    const name = page.locator('.eh-sequence-name');
    await name.click();
    await name.pressSequentially('io 0');
    await name.press('Enter');
    assert.equal(await name.inputValue(), 'io 0');
    assert.equal(await page.locator('.ew-in').textContent(), 'IN —');
    assert.equal(await page.locator('.ew-out').textContent(), 'OUT —');
    assert.equal(await summary(page), '0 · 00:00:00:00');
    // With a modifier held the key is not the workspace's either.
    await page.locator('.ew-main').click({ position: { x: 5, y: 5 } });
    await page.keyboard.press('Control+i');
    assert.equal(await page.locator('.ew-in').textContent(), 'IN —');

    await page.keyboard.press('i');
    await sourceTo(page, 2000, '00:00:02:00');
    await page.keyboard.press('o');
    await page.keyboard.press('Enter');
    await page.locator('[data-testid="ew-cut"]').waitFor();

    /** @param {'source' | 'sequence'} monitor */
    const playing = (monitor) => playButton(page, monitor).getAttribute('title').then((t) => t === 'Pause');
    await playButton(page, 'source').click();
    await page.locator('[data-testid="ew-source-transport"] .tb-play[title="Pause"]').waitFor();
    await playButton(page, 'sequence').click();
    await page.locator('[data-testid="ew-sequence-transport"] .tb-play[title="Pause"]').waitFor();
    assert.equal(await playing('source'), false);
    await page.keyboard.press(' ');
    await page.locator('[data-testid="ew-source-transport"] .tb-play[title="Pause"]').waitFor();
    assert.equal(await playing('sequence'), false);
    await playButton(page, 'source').click();
    await page.locator('[data-testid="ew-source-transport"] .tb-play[title="Play"]').waitFor();

    assert.deepEqual(blocked, []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('restores a session whose record has no cuts and still loads its folder, then keeps its record', async () => {
    const { context, page, errors, blocked } = await open();
    await page.evaluate((folder) => {
      window.edit.stores.setSessionContent('s_restore', { rushesFolder: folder, editSegments: [], selectedVideoRoll: 'ISO 2', audioChannelByRoll: { 'ISO 2': 3 } });
      window.edit.stores.currentSessionId.set('s_restore');
    }, rushes.folder);
    await page.locator('.ar-row[data-angle="ISO 2"] .ar-key-active').waitFor();
    assert.equal(await summary(page), '0 · 00:00:00:00');
    await page.waitForFunction(() => window.edit.statuses.includes('ISO 2: channel 4'));
    await page.keyboard.press('0');
    await page.locator('.ar-row[data-angle="Main"] .ar-key-active').waitFor();
    await page.waitForFunction(() => /** @type {{ selectedVideoRoll?: string }} */ (window.edit.stores.getSessionContent('s_restore'))?.selectedVideoRoll === 'Main');
    assert.deepEqual(await page.evaluate(() => window.edit.stores.getSessionContent('s_restore')), {
      rushesFolder: rushes.folder,
      editSegments: [],
      selectedVideoRoll: 'Main',
      audioChannelByRoll: { 'ISO 2': 3 },
    });
    assert.deepEqual(blocked, []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('shows the folder dialog at once for a load asked before it opened, and again for each new ask', async () => {
    const dialog = scriptedDialog();
    dialog.hold();
    const { context, page, errors, blocked } = await open({ query: '?intent=1', dialog });
    await within(dialog.openedTimes(1), 'the first dialog');
    assert.deepEqual(dialog.opened, [{ title: DIALOG_TITLE, directory: true }]);
    await page.evaluate(() => window.edit.stores.requestRushesLoad());
    await within(dialog.openedTimes(2), 'the second dialog');
    dialog.close({ path: null });
    await page.evaluate(() => window.edit.stores.requestRushesLoad());
    await within(dialog.openedTimes(3), 'the third dialog');
    assert.equal(dialog.opened.length, 3);
    assert.equal(await page.locator('.ar-row').count(), 0);
    assert.deepEqual(blocked, []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("shows the angles of the session switched to while the previous session's rushes still load", async () => {
    const isoOnly = { folder: '/rushes/day-b', files: rushes.files.filter((f) => f.name.startsWith('2.ISO')) };
    const dayA = rushesCoreHandlers(rushes);
    const dayB = rushesCoreHandlers(isoOnly);
    /** @type {() => void} */
    let releaseA = () => {};
    const heldA = new Promise((resolve) => (releaseA = () => resolve(undefined)));
    /** @type {() => void} */
    let listedA = () => {};
    const askedA = new Promise((resolve) => (listedA = () => resolve(undefined)));
    const { context, page, errors, blocked, infos } = await open({
      handlers: {
        list_media_files: async (args) => {
          if (args.folder === isoOnly.folder) return dayB.list_media_files(args);
          listedA();
          await heldA;
          return dayA.list_media_files(args);
        },
      },
    });
    await page.evaluate(
      ([a, b]) => {
        window.edit.stores.setSessionContent('s_a', { rushesFolder: a, editSegments: [], selectedVideoRoll: null, audioChannelByRoll: {} });
        window.edit.stores.setSessionContent('s_b', { rushesFolder: b, editSegments: [], selectedVideoRoll: null, audioChannelByRoll: {} });
        window.edit.stores.currentSessionId.set('s_a');
      },
      [rushes.folder, isoOnly.folder],
    );
    await within(askedA, "session A's listing");
    await page.locator('.ew-preparing').waitFor();
    await page.evaluate(() => window.edit.stores.currentSessionId.set('s_b'));
    await page.locator('.ar-row[data-angle="ISO 2"]').waitFor();
    await page.locator('.ew-preparing').waitFor({ state: 'detached' });
    releaseA();
    await within(
      new Promise((resolve) => {
        const check = () => (infos.some((t) => t.includes('superseded')) ? resolve(undefined) : setTimeout(check, 50));
        check();
      }),
      "session A's load to end",
    );
    assert.deepEqual(await page.locator('.ar-row').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-angle'))), ['ISO 2']);
    assert.equal(await page.locator('.ew-preparing').count(), 0);
    assert.equal(/** @type {{ rushesFolder?: string }} */ (await page.evaluate(() => window.edit.stores.getSessionContent('s_b')))?.rushesFolder, isoOnly.folder);
    assert.deepEqual(blocked, []);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
