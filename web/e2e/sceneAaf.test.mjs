// Journey of the scenes panel and the scene AAF export dialog in Chromium: three scenes are
// marked (the third overlapping, so the browser's confirmation asks and its dailies date moves
// a century on), renamed, selected from the keyboard, set back as marks by a double click, an
// uploaded one is spared by answering its delete question with "no", and the scenes go out as
// an AAF document through the save dialog, the one whose in point lies in a gap of the
// audio-source camera skipped.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { cameraClip, cameraTrack } from '../test/cameraTracks.mjs';
import { aafExportCore } from '../test/fakeAafExport.mjs';
import { scriptedDialog } from '../test/fakeDialog.mjs';
import { OUT_DIR, openContext, startHarnessRig } from './rig.mjs';

const H = 3_600_000;
const M = 60_000;
const S = 1_000;
const DESKTOP = '/home/u/Desktop/';

// Camera A films 10:00:00–10:01:40 and, after a gap, 10:02:00–10:04:00.
const TRACKS = [
  cameraTrack('A', [cameraClip('A', 'A001', 10 * H, 100 * S), cameraClip('A', 'A002', 10 * H + 2 * M, 2 * M)]),
  cameraTrack('B', [cameraClip('B', 'B001', 10 * H, 4 * M)]),
];

/** @param {import('playwright-core').Page} page */
function rowTexts(page) {
  return page.locator('.dlv-scene').evaluateAll((rows) => rows.map((r) => (r.textContent ?? '').replace(/\s+/g, ' ').trim()));
}

describe('scenes and their AAF export', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig>>} */
  let rig;

  before(async () => {
    rig = await startHarnessRig('sceneAaf.html', { withPublic: true });
  });

  after(async () => {
    await rig?.close();
  });

  it('marks, renames, selects and keeps scenes, and exports them as the AAF document', async () => {
    const dialog = scriptedDialog();
    const aaf = aafExportCore();
    const { context, errors, blocked } = await openContext(
      rig.browser,
      rig.server.origin,
      { 'plugin:path|resolve_directory': { json: DESKTOP } },
      { handlers: { ...dialog.handlers, ...aaf.handlers } },
    );
    const page = await context.newPage();
    /** @type {string[]} */
    const questions = [];
    let acceptQuestion = true;
    /** @type {(() => void)[]} */
    const waiting = [];
    page.on('dialog', (d) => {
      questions.push(d.message());
      void (acceptQuestion ? d.accept() : d.dismiss());
      for (const wake of waiting.splice(0)) wake();
    });
    /** Settles once `count` questions have been asked in all. @param {number} count */
    const asked = (count) =>
      new Promise((resolve) => {
        const check = () => (questions.length >= count ? resolve(undefined) : waiting.push(check));
        check();
      });
    await page.goto(`${rig.server.origin}/sceneAaf.html`);
    await page.waitForFunction(() => !!window.sceneAaf && window.__fakeCore.ready);
    await page.evaluate((tracks) => {
      const target = document.getElementById('app');
      if (!target) throw new Error('no #app');
      const desk = window.sceneAaf.mountSceneAafDesk(target, { productionId: 'p1', sessionId: 's1', realShootDate: '2025-03-04', tracks, monitorRoll: 'A' });
      Object.assign(window, { desk });
    }, TRACKS);
    const panel = page.locator('.dlv-panel');
    await panel.locator('.dlv-empty').waitFor();
    await panel.screenshot({ path: join(OUT_DIR, 'scenes-empty.png') });

    /** @param {number} inMs @param {number} outMs */
    async function addScene(inMs, outMs) {
      const count = await page.locator('.dlv-scene').count();
      await page.evaluate(([i, o]) => /** @type {any} */ (window).desk.set({ markedInMs: i, markedOutMs: o }), [inMs, outMs]);
      await page.locator('.dlv-add').click();
      await page.locator('.dlv-scene').nth(count).waitFor();
    }
    await addScene(10 * H, 10 * H + M);
    await addScene(10 * H + 2 * M + 10 * S, 10 * H + 3 * M);
    assert.deepEqual(questions, []);
    await addScene(10 * H + 105 * S, 10 * H + 2 * M + 30 * S);
    assert.deepEqual(questions, [
      'This scene overlaps with #2 "Scene 2".\n\n' +
        "Each overlapping source clip will be uploaded twice to Velkora (once under each scene's shoot date). " +
        'The operator review on the web side will see the duplicated content under different labels.\n\nSave anyway?',
    ]);
    assert.equal(await page.locator('.dlv-mark-in').textContent(), '—:—:—:—');

    await page.locator('.dlv-scene').nth(0).locator('.dlv-name').click();
    await page.locator('.dlv-name-field').fill('  Kitchen ');
    await page.locator('.dlv-name-field').press('Enter');
    await page.locator('.dlv-name-field').waitFor({ state: 'detached' });

    await page.locator('.dlv-scene').nth(1).focus();
    await page.keyboard.press('Enter');
    await page.locator('.dlv-scene').nth(1).and(page.locator('.dlv-selected')).waitFor();
    await page.locator('.dlv-scene').nth(2).locator('.dlv-range').dblclick();
    await page.locator('.dlv-mark-in', { hasText: '10:01:45:00' }).waitFor();
    assert.equal(await page.locator('.dlv-mark-out').textContent(), '10:02:30:00');

    assert.deepEqual(await rowTexts(page), [
      '#1 Kitchen × 10:00:00:00 → 10:01:00:00 00:01:00:00 Velkora: 2025-03-04 FC ○ Dailies ○',
      '#2 Scene 2 × 10:02:10:00 → 10:03:00:00 00:00:50:00 Velkora: 2025-03-04 FC ○ Dailies ○ ⚠ overlaps #3',
      '#3 Scene 3 × 10:01:45:00 → 10:02:30:00 00:00:45:00 Velkora: 2125-03-04 FC ○ Dailies ○ ⚠ overlaps #2',
    ]);
    const state = await page.evaluate(() => {
      const desk = /** @type {any} */ (window).desk;
      return { ...desk.state(), ids: desk.scenes().map((s) => s.id), stored: localStorage.getItem('velkora-deliverables:p1:s1:2025-03-04') };
    });
    // A double click sets the marks but selects through its clicks as well.
    assert.equal(state.selectedSceneId, state.ids[2]);
    assert.deepEqual(
      JSON.parse(state.stored).segments.map((s) => [s.index, s.name ?? null]),
      [[1, 'Kitchen'], [2, null], [3, null]],
    );
    await page.locator('.dlv-scene').nth(1).click();
    await page.locator('.dlv-scene').nth(1).and(page.locator('.dlv-selected')).waitFor();
    await panel.screenshot({ path: join(OUT_DIR, 'scenes-overlapping.png') });

    await page.evaluate((id) => /** @type {any} */ (window).desk.updateSceneStatus(id, { dailiesStatus: 'uploaded' }), state.ids[1]);
    acceptQuestion = false;
    await page.locator('.dlv-scene').nth(1).locator('.dlv-delete').click();
    await asked(2);
    assert.equal(
      questions[1],
      "Delete Scene 2?\n\nIt's already been uploaded to Dailies. Removing it here doesn't delete the upload on the server.",
    );
    assert.equal(await page.locator('.dlv-scene').count(), 3);
    assert.match(await page.locator('.dlv-header').innerText(), /3\s+· 3 pending/);

    await page.locator('.sah-export').click();
    const exportDialog = page.getByRole('dialog');
    await exportDialog.locator('.sae-skipped').waitFor();
    assert.equal(await exportDialog.locator('.sae-skipped').textContent(), '1 scene skipped — not covered by the source camera.');
    assert.equal(
      (await exportDialog.locator('.sae-summary').innerText()).replace(/\s+/g, ' '),
      '3 scenes Duration: 2m 35s Source camera: A',
    );
    await exportDialog.locator('.sae-name').fill('Cut: A/B');
    await page.screenshot({ path: join(OUT_DIR, 'scene-aaf-export.png') });

    dialog.answer({ path: `${DESKTOP}Cut_ A_B.aaf` });
    await exportDialog.locator('.sae-export').click();
    await exportDialog.locator('.sae-saved').waitFor();
    assert.equal(await exportDialog.locator('.sae-saved').textContent(), `Saved: ${DESKTOP}Cut_ A_B.aaf`);
    assert.deepEqual(dialog.opened, [{ defaultPath: `${DESKTOP}Cut_ A_B.aaf`, filters: [{ name: 'AAF', extensions: ['aaf'] }] }]);
    assert.deepEqual(aaf.exports, [
      {
        outputPath: `${DESKTOP}Cut_ A_B.aaf`,
        jsonData:
          '{"name":"Cut: A/B","fps":25,"selects":[' +
          '{"trackLabel":"A","diskLabel":"A","clipName":"Kitchen","sourceTC":"01:00:00:00","fps":25,"inTime":0,"outTime":60,"note":""},' +
          '{"trackLabel":"A","diskLabel":"A","clipName":"A002","sourceTC":"01:00:00:00","fps":25,"inTime":10,"outTime":60,"note":""}]}',
      },
    ]);

    await exportDialog.locator('.sae-cancel').click();
    await exportDialog.waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
    assert.deepEqual(blocked, []);
    await context.close();
  });
});
