// The multiview workspace in Chromium: a production's shoot days listed by the stand-in
// platform's rushes routes (their proxies and recorder files on its store), sessions in the fake
// core's session file, and a local shoot-day folder of generated camera files prepared through
// the fake core, one of them without a start timecode. One page load; each state screenshot.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { localFileHandlers } from '../test/fakeMediaCore.mjs';
import {
  EMPTY_PRODUCTION,
  MULTIVIEW_DAYS,
  MULTIVIEW_PRODUCTION,
  fakeWindows,
  localPreparationHandlers,
  makeLocalShoot,
  seedMultiviewRushes,
} from '../test/multiviewShoots.mjs';
import { OUT_DIR, eventually, openContext, platformSettings, startHarnessRig } from './rig.mjs';

const USER = { uid: 'u-lo', email: 'lo@studio.test', password: 'roll-camera' };
const NAME = 'Tidewater';

describe('the multiview workspace', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig>>} */
  let rig;
  /** @type {string} */
  let media;
  /** @type {ReturnType<typeof makeLocalShoot>} */
  let localShoot;

  before(async () => {
    rig = await startHarnessRig('multiviewWorkspace.html', {
      settings: platformSettings,
      serve: () => ({ core: localFileHandlers() }),
    });
    media = mkdtempSync(join(tmpdir(), 'velkora-e2e-multiview-'));
    localShoot = makeLocalShoot(media);
    await Promise.all([
      rig.platform.control(rig.platform.identity, 'state', { users: [USER] }),
      seedMultiviewRushes(rig.platform, media),
    ]);
  });

  after(async () => {
    await rig?.close();
    if (media) rmSync(media, { recursive: true, force: true });
  });

  it('lists shoot days, plays a day, keeps its pane order, shuttles, reloads after an upload, and prepares a local folder', async () => {
    const { platform, server, browser } = rig;
    const windows = fakeWindows();
    /** @type {() => void} */
    let releaseCopies = () => {};
    const copiesHeld = new Promise((resolve) => (releaseCopies = () => resolve(null)));
    const preparation = localPreparationHandlers(media);
    const { context, errors } = await openContext(
      browser,
      server.origin,
      { session_read_all: { json: null }, session_write_all: { json: null } },
      {
        handlers: {
          ...windows.handlers,
          ffprobe_file: preparation.ffprobe_file,
          extract_run_audio_window: preparation.extract_run_audio_window,
          fragment_mp4: async (/** @type {{ src: string }} */ args) => {
            await copiesHeld;
            return preparation.fragment_mp4(args);
          },
        },
        allow: [platform.identity, platform.documents, platform.api, platform.store],
        served: server.served,
      },
    );
    const page = await context.newPage();
    const shot = (name) => page.screenshot({ path: join(OUT_DIR, `multiview-workspace-${name}.png`) });
    const rushesCalls = async (path) =>
      /** @type {{ rushes: { path: string, body: Record<string, unknown> }[] }} */ (await platform.control(platform.api, 'log')).rushes.filter(
        (c) => c.path === path,
      );
    try {
      await page.goto(`${server.origin}/multiviewWorkspace.html`);
      await page.waitForFunction(() => window.mvw && window.__fakeCore.ready);
      await page.evaluate(({ email, password }) => window.mvw.signIn(email, password), USER);
      const sessionId = await page.evaluate((prod) => {
        window.mvw.startSessions();
        return window.mvw.createSession(prod, 'Day one selects');
      }, MULTIVIEW_PRODUCTION);

      // The picker, its listing answered late, then two days with their cameras.
      await platform.control(platform.api, 'fault', { routes: 'rushes', kind: 'late', delayMs: 1500, path: '/listRushesShoots' });
      await page.evaluate(([productionId, productionName]) => window.mvw.mount({ productionId, productionName }), [MULTIVIEW_PRODUCTION, NAME]);
      await page.getByText(`Loading shoot days for ${NAME}…`).waitFor();
      assert.equal(await page.evaluate(() => window.mvw.headerCompact()), true);
      await page.getByText('2 shoot days available.').waitFor();
      await page.getByText('Project · Tidewater').waitFor();
      for (const day of MULTIVIEW_DAYS) {
        await page.locator(`.mvw-card[data-shoot="${day}"]`, { hasText: 'A, B, C, Sound, External Audio' }).waitFor();
      }
      // A batch whose file is still on its way counts on the queue's badge.
      await platform.control(platform.store, 'fault', { kind: 'slow', delayMs: 600_000, times: 1 });
      await page.evaluate((prod) => void window.mvw.uploadBatch(prod, 'Still going'), MULTIVIEW_PRODUCTION);
      await page.locator('.mvw-badge', { hasText: '1' }).waitFor();
      await shot('picker');

      // The listing fails.
      await platform.control(platform.api, 'fault', { routes: 'rushes', kind: 'status', path: '/listRushesShoots', status: 500 });
      await page.evaluate(([productionId, productionName]) => window.mvw.mount({ productionId, productionName }), [MULTIVIEW_PRODUCTION, NAME]);
      await page.getByRole('alert').filter({ hasText: "Couldn't load rushes" }).waitFor();
      await page.getByText('stand-in failure 500').waitFor();
      await shot('error');
      await page.getByRole('button', { name: 'Back to shoot picker' }).click();
      await page.getByText('Pick a shoot day').waitFor();

      // A day in the grid; B's pane dropped onto A's swaps them and saves the order.
      await page.evaluate(
        (props) => window.mvw.mount(props),
        { productionId: MULTIVIEW_PRODUCTION, productionName: NAME, sessionId },
      );
      await page.locator(`.mvw-card[data-shoot="${MULTIVIEW_DAYS[0]}"]`).click();
      const tiles = page.locator('.mcg-tile');
      await page.waitForFunction(() => document.querySelectorAll('.mcg-tile').length === 3);
      const paneRolls = () => page.evaluate(() => [...document.querySelectorAll('.mcg-video')].map((v) => /** @type {HTMLElement} */ (v).dataset.paneRoll));
      assert.deepEqual(await paneRolls(), ['A', 'B', 'C']);
      await tiles.nth(1).dragTo(tiles.nth(0));
      const swapped = ['B', 'A', 'C', 'External Audio', 'Sound'];
      await page.waitForFunction(
        ({ prod, day, order }) => JSON.stringify(window.mvw.trackOrder(prod, day)) === JSON.stringify(order),
        { prod: MULTIVIEW_PRODUCTION, day: MULTIVIEW_DAYS[0], order: swapped },
      );
      await page.waitForFunction(() => [...document.querySelectorAll('.mcg-video')].map((v) => /** @type {HTMLElement} */ (v).dataset.paneRoll).join() === 'B,A,C');
      await page.waitForFunction(
        ({ id, order }) => JSON.stringify(window.mvw.session(id)?.paneOrder) === JSON.stringify(order),
        { id: sessionId, order: swapped },
      );
      const saved = await page.evaluate((id) => window.mvw.session(id), sessionId);
      assert.equal(saved?.shootId, MULTIVIEW_DAYS[0]);
      assert.deepEqual(saved?.selectedRolls, ['A', 'B', 'C']);

      // L twice shuttles forwards at ×4; K stops it.
      await page.locator('body').click({ position: { x: 2, y: 2 } });
      await page.keyboard.press('l');
      await page.keyboard.press('l');
      await page.locator('.mvw-shuttle', { hasText: '▶▶ ×4' }).waitFor();
      await shot('shuttle');
      await page.keyboard.press('k');
      await page.locator('.mvw-shuttle').waitFor({ state: 'detached' });

      // A batch of this production that completes reloads the loaded day once.
      const before = (await rushesCalls('/listRushesCameras')).filter((c) => c.body.shootId === MULTIVIEW_DAYS[0]).length;
      await page.evaluate((prod) => window.mvw.uploadBatch(prod, 'Day one pickups'), MULTIVIEW_PRODUCTION);
      await page.waitForFunction(() => window.mvw.batchStatuses().some((b) => b.name === 'Day one pickups' && b.status === 'complete'));
      await page.waitForFunction(() => !!document.querySelector('.mcg-tile'));
      const reloads = async () => (await rushesCalls('/listRushesCameras')).filter((c) => c.body.shootId === MULTIVIEW_DAYS[0]).length - before;
      await eventually(async () => (await reloads()) >= 1, 'the loaded day to reload');
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      assert.equal(await reloads(), 1);

      // A typed timecode puts the playhead on B's first clip, which pops out into a player window
      // of its own (the store's address is https).
      await page.getByTitle('Double-click to jump to timecode').dblclick();
      await page.keyboard.type('10:00:00:12');
      await page.keyboard.press('Enter');
      await page.locator('.mvw').getByText('10:00:00:12').waitFor();
      await page.getByRole('button', { name: 'Pop out player' }).click();
      await eventually(() => windows.created.length > 0, 'the player window');
      const player = windows.created[0];
      assert.match(player.label, /^popout-\d{13}$/);
      const src = new URL(player.url, 'http://x').searchParams.get('src') ?? '';
      assert.ok(src.startsWith(platform.store + '/') && src.includes('/B/'), src);
      assert.deepEqual(
        { title: player.title, width: player.width, height: player.height, resizable: player.resizable },
        { title: 'B001.mov — Velkora', width: 960, height: 540, resizable: true },
      );
      assert.equal(new URL(player.url, 'http://x').searchParams.get('title'), 'B001.mov');
      windows.created.length = 0;
      await shot('playing');

      // A production whose day lists no cameras.
      await page.evaluate(([productionId, productionName]) => window.mvw.mount({ productionId, productionName }), [EMPTY_PRODUCTION, 'Harbour']);
      await page.getByText('1 shoot day available.').waitFor();
      await page.locator('.mvw-card', { hasText: 'no cameras' }).click();
      await page.getByText('No cameras or clips found for this shoot.').waitFor();

      // A local folder: prepared under the overlay, then played.
      await page.evaluate(
        (props) => window.mvw.mount(props),
        { productionId: MULTIVIEW_PRODUCTION, productionName: NAME, localShoot: localShoot.good },
      );
      await page.locator('.mvw-prep', { hasText: 'Preparing content…' }).filter({ hasText: 'Fragmenting & probing — 0% (0/2)' }).waitFor();
      await shot('local-preparing');
      releaseCopies();
      await page.locator('.mvw-prep').waitFor({ state: 'detached' });
      await page.waitForFunction(() => document.querySelectorAll('.mcp-pane').length === 2 && !document.querySelector('.mcp-status'));
      const prep = await page.evaluate(() => window.mvw.traces('prep'));
      for (const name of ['lmv_dailies_mount', 'prep_build_start', 'prep_build_end', 'prep_overlay_shown', 'prep_complete']) {
        assert.ok(prep.includes(name), `trace ${name} in ${prep.join(', ')}`);
      }
      await shot('local-panes');

      // The pop-out holds the player until its window is gone.
      await page.getByRole('button', { name: 'Pop out player' }).click();
      await page.getByText('Player in pop-out window').waitFor();
      await page.getByText('Close that window to bring the multiviewer back here.').waitFor();
      assert.equal(windows.created.length, 1);
      const popOut = windows.created[0];
      assert.match(popOut.label, /^popout-\d{13}$/);
      assert.deepEqual(
        { title: popOut.title, width: popOut.width, height: popOut.height, minWidth: popOut.minWidth, minHeight: popOut.minHeight, resizable: popOut.resizable },
        { title: `${NAME} — Velkora`, width: 1280, height: 800, minWidth: 1024, minHeight: 600, resizable: true },
      );
      const query = new URL(popOut.url, 'http://x').searchParams;
      assert.deepEqual(Object.fromEntries(query), { popout: 'multiview', folder: localShoot.good.folderPath, prod: MULTIVIEW_PRODUCTION, name: NAME });
      await shot('local-popped-out');
      await windows.destroy(page, popOut.label);
      await page.locator('.mvw-popped').waitFor({ state: 'detached' });
      await page.waitForFunction(() => document.querySelectorAll('.mcp-pane').length === 2);

      // A file without a start timecode stops the whole ingest.
      await page.evaluate(
        (props) => window.mvw.mount(props),
        { productionId: MULTIVIEW_PRODUCTION, productionName: NAME, localShoot: localShoot.rejected },
      );
      await page.locator('.mvw-rejected', { hasText: `• ${localShoot.missingPath}` }).waitFor();
      await shot('local-rejected');
      await page.getByRole('button', { name: '← Back' }).click();
      assert.equal(await page.evaluate(() => window.mvw.exits), 1);

      await page.evaluate(() => {
        window.mvw.cancelBatches();
        window.mvw.unmount();
      });
      assert.equal(await page.evaluate(() => window.mvw.headerCompact()), false);
      assert.deepEqual(
        errors.filter((e) => !e.includes('status of 500')),
        [],
      );
    } finally {
      await context.close();
    }
  });
});
