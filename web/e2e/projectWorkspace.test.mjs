// The project workspace and the local multiview in Chromium, over shoot-day folders generated
// on disk and scanned by the fake core with the core's rules. Local multiview: a file added
// since the session's last opening is reported, a rescan finds a camera folder gone and applying
// it rebuilds the tracks, a folder the core refuses shows why. Project: the modes route, the
// Flow Capture dot turns green after the credentials are saved, a misnamed folder is rejected
// with the core's text, a session whose folder has moved says so, sessions are created, renamed
// and deleted, and live logging goes from a shoot date through a segment to the live log. Mode
// picker: the entry finder over the page's live-log store finds, filters, previews and jumps.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { scriptedDialog } from '../test/fakeDialog.mjs';
import { fakeKeyring } from '../test/fakeKeyring.mjs';
import { makeShootDay, rushesCommands } from '../test/fakeRushesCore.mjs';
import { sessionFile } from '../test/fakeTextCore.mjs';
import { OUT_DIR, openContext, startHarnessRig } from './rig.mjs';

/** @param {number} minute */
const clip = (minute) => `10-0${minute}-00-00_10-0${minute + 1}-00-00_25.mov`;

describe('project workspace and local multiview', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig>>} */
  let rig;
  /** @type {string} */
  let root;

  before(async () => {
    root = mkdtempSync(join(tmpdir(), 'velkora-e2e-project-'));
    rig = await startHarnessRig('projectWorkspace.html', { withPublic: true });
  });

  after(async () => {
    await rig?.close();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  /** @param {string} name */
  async function openPage(name) {
    const dialog = scriptedDialog();
    const dir = mkdtempSync(join(root, `${name}-app-`));
    const { context, errors, blocked, handled } = await openContext(rig.browser, rig.server.origin, {}, {
      handlers: { ...rushesCommands(), ...sessionFile({ dir }).handlers, ...fakeKeyring().handlers, ...dialog.handlers },
    });
    const page = await context.newPage();
    page.on('dialog', (d) => void d.accept());
    await page.goto(`${rig.server.origin}/projectWorkspace.html`);
    await page.waitForFunction(() => !!window.projectWorkspace && window.__fakeCore.ready);
    return { context, page, errors, blocked, handled, dialog };
  }

  it('local multiview: reports an added file, a camera folder gone on rescan, and a refused folder', async () => {
    const { context, page, errors, blocked } = await openPage('local');
    const day = makeShootDay(root, '2025-03-04', { A: [clip(0)], B: { disc: 'CARD1', files: [clip(1)] } });
    const id = await page.evaluate((folder) => window.projectWorkspace.createSession('Day one', folder), day);
    const tracks = () => page.locator('.lss-track').allTextContents();

    await page.evaluate(([folder, session]) => window.projectWorkspace.showLocal(folder, session), [day, id]);
    await page.locator('.lss-track').first().waitFor();
    assert.deepEqual(await tracks(), ['A: 1', 'B: 1']);
    assert.equal(await page.locator('.fcr-title').count(), 0);
    const seen = await page.evaluate((session) => window.projectWorkspace.session(session)?.lastSeenPaths ?? [], id);
    assert.deepEqual([...seen].sort(), [join(day, 'A', clip(0)), join(day, 'B', 'CARD1', clip(1))]);

    makeShootDay(root, '2025-03-04', { A: [clip(2)] });
    await page.evaluate(([folder, session]) => window.projectWorkspace.showLocal(folder, session), [day, id]);
    await page.locator('.fcr-title', { hasText: 'Folder changed since you last opened this session' }).waitFor();
    assert.deepEqual(await page.locator('.fcr-line').allTextContents(), ['+ 0 folders, 1 clip']);
    await page.getByRole('button', { name: 'Show differences' }).click();
    assert.deepEqual(await page.locator('.fcr-files li').allTextContents(), [clip(2)]);
    await page.locator('.modal-box').screenshot({ path: join(OUT_DIR, 'local-multiview-info-report.png') });
    await page.getByRole('button', { name: 'OK' }).click();
    await page.locator('.fcr-title').waitFor({ state: 'detached' });
    assert.deepEqual(await tracks(), ['A: 2', 'B: 1']);

    rmSync(join(day, 'B'), { recursive: true });
    await page.getByRole('button', { name: 'Rescan folder' }).click();
    await page.locator('.fcr-title', { hasText: 'Folder rescan' }).waitFor();
    assert.deepEqual(await page.locator('.fcr-line').allTextContents(), ['− 1 folder, 0 clips']);
    await page.getByRole('button', { name: 'Show differences' }).click();
    assert.deepEqual(await page.locator('.fcr-badge').allTextContents(), ['FOLDER GONE']);
    await page.locator('.modal-box').screenshot({ path: join(OUT_DIR, 'local-multiview-rescan-report.png') });
    await page.getByRole('button', { name: 'Apply changes' }).click();
    await page.locator('.fcr-title').waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.querySelectorAll('.lss-track').length === 1);
    assert.deepEqual(await tracks(), ['A: 2']);
    await page.screenshot({ path: join(OUT_DIR, 'local-multiview-rebuilt.png') });

    const misnamed = join(root, 'not-a-date');
    await page.evaluate((folder) => window.projectWorkspace.showLocal(folder, null), misnamed);
    await page.locator('.lmv-error').waitFor();
    assert.equal(await page.locator('.lmv-error').textContent(), `Couldn't scan folder: Not a folder: ${misnamed}`);
    await page.screenshot({ path: join(OUT_DIR, 'local-multiview-scan-failed.png') });
    await page.getByRole('button', { name: 'Close' }).click();
    assert.equal(await page.evaluate(() => window.projectWorkspace.closes()), 1);

    await page.evaluate(() => window.projectWorkspace.flush());
    assert.deepEqual(errors, []);
    assert.deepEqual(blocked, []);
    await context.close();
  });

  it('project: modes, Flow Capture credentials, folder checks, sessions and live logging', async () => {
    const { context, page, errors, blocked, dialog } = await openPage('project');
    const mode = () => page.locator('.pw').getAttribute('data-mode');
    const backToModes = page.getByTitle('Back to modes');

    await page.evaluate(() => window.projectWorkspace.showProject());
    await page.locator('[data-slot="mode-picker"]').waitFor();
    await page.screenshot({ path: join(OUT_DIR, 'project-modes.png') });
    await page.getByRole('button', { name: 'Tag library' }).click();
    await page.locator('[data-slot="tag-library"]').waitFor();
    await backToModes.click();
    await page.getByRole('button', { name: 'Transcode queue' }).click();
    await page.locator('[data-slot="transcode-queue"]').waitFor();
    await backToModes.click();
    assert.equal(await mode(), 'pick');

    // Flow Capture: red until credentials are saved.
    await page.getByRole('button', { name: 'Flowcapture Multiviewer' }).click();
    const credentials = page.getByTitle('Enter / manage your Flow Capture credentials');
    await credentials.waitFor();
    assert.equal(await credentials.textContent().then((t) => t?.trim()), 'Flow Capture credentials');
    assert.equal(await page.locator('.pw-dot').evaluate((d) => getComputedStyle(d).backgroundColor), 'rgb(255, 68, 68)');
    await page.screenshot({ path: join(OUT_DIR, 'project-flow-capture-intro.png') });
    await credentials.click();
    await page.locator('.fc-api-id').fill('ann@example.com');
    await page.locator('.fc-api-key').fill('good-key');
    await page.locator('.fc-project-id').fill('p-41');
    await page.locator('.fc-save').click();
    await page.locator('.fc-title').waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.querySelector('.pw-credentials')?.textContent?.trim() === 'Flow Capture connected');
    assert.equal(await page.locator('.pw-dot').evaluate((d) => getComputedStyle(d).backgroundColor), 'rgb(0, 204, 102)');

    // A misnamed folder is refused with the core's words.
    dialog.answer({ path: makeShootDay(root, 'day-one', { A: [clip(0)] }) });
    await page.getByRole('button', { name: 'Choose wrangled rushes folder…' }).click();
    await page.locator('.pw-rejected').waitFor();
    assert.equal(
      (await page.locator('.pw-rejected').textContent())?.replace(/\s+/g, ' ').trim(),
      'Folder rejected. The selected folder must be a shoot date named YYYY-MM-DD (got "day-one"). Expected: YYYY-MM-DD / <camera> / [<disc label> /] *.mp4|*.mov',
    );
    assert.equal(dialog.opened[0]?.directory, true);
    await page.screenshot({ path: join(OUT_DIR, 'project-folder-rejected.png') });

    // Sessions: a saved folder that has moved, then create, rename and delete.
    const moved = makeShootDay(root, '2025-04-01', { A: [clip(0)] });
    await page.evaluate((folder) => window.projectWorkspace.createSession('Moved day', folder), moved);
    rmSync(moved, { recursive: true });
    await page.evaluate(() => window.projectWorkspace.showProject(false));
    const row = (/** @type {string} */ name) => page.locator('.sp-row', { has: page.locator('.sp-name', { hasText: name }) });
    await row('Moved day').getByTitle('Open this session').click();
    await page.locator('.pw-rejected').waitFor();
    assert.equal(
      (await page.locator('.pw-rejected').textContent())?.replace(/\s+/g, ' ').trim(),
      `Folder rejected. Saved folder no longer valid (Not a folder: ${moved}). Pick a new one.`,
    );
    await page.screenshot({ path: join(OUT_DIR, 'project-saved-folder-moved.png') });

    await page.evaluate(() => window.projectWorkspace.showProject(false));
    await page.locator('.sp-start').click();
    await page.locator('#sp-new-name').fill('Day two');
    await page.locator('input[value="private"]').check();
    await page.screenshot({ path: join(OUT_DIR, 'project-sessions-new.png') });
    await page.locator('#sp-new-name').press('Enter');
    await page.waitForFunction(() => document.querySelector('.pw')?.getAttribute('data-mode') === 'flowmv-intro');
    await page.evaluate(() => window.projectWorkspace.showProject(false));
    await row('Day two').getByRole('button', { name: 'Rename' }).click();
    await page.locator('.sp-rename').fill('Day 2');
    await page.locator('.sp-rename').press('Enter');
    await row('Day 2').waitFor();
    await page.screenshot({ path: join(OUT_DIR, 'project-sessions.png') });
    await row('Day 2').getByTitle('Delete this session').click();
    await row('Day 2').waitFor({ state: 'detached' });
    assert.deepEqual(await page.locator('.sp-name').allTextContents(), ['Moved day']);

    // Live logging: date, then segment under two camera chips, then the live log's place.
    await page.evaluate(() =>
      window.projectWorkspace.seedTags([
        { id: 'cam-a', name: 'Cam A', category: 'cameras' },
        { id: 'cam-b', name: 'Cam B', category: 'cameras' },
        { id: 'seg-1', name: 'Opening', category: 'segments', cameras: ['cam-a', 'cam-b'] },
        { id: 'seg-2', name: 'Interview', category: 'segments', cameras: ['cam-a'] },
      ]),
    );
    await page.evaluate(() => window.projectWorkspace.showProject());
    await page.getByRole('button', { name: 'Live logging' }).click();
    await page.locator('.pw-date').waitFor();
    await page.locator('.pw-date').fill('2024-1-5');
    await page.getByRole('button', { name: 'Use this date →' }).click();
    await page.locator('.pw-error', { hasText: 'Pick a shoot date (YYYY-MM-DD).' }).waitFor();
    await page.screenshot({ path: join(OUT_DIR, 'project-live-shoot-day.png') });
    await page.locator('.pw-date').fill('2025-03-04');
    await page.locator('.pw-date').press('Enter');
    await page.locator('.pw-eyebrow', { hasText: 'Live logging · Night Shoot · 2025-03-04' }).waitFor();
    const segments = () => page.locator('.pw-segment-name').allTextContents();
    assert.deepEqual(await segments(), ['Opening', 'Interview']);
    await page.locator('.pw-chip', { hasText: 'Cam A' }).click();
    await page.locator('.pw-chip', { hasText: 'Cam B' }).click();
    assert.deepEqual(await segments(), ['Opening']);
    await page.screenshot({ path: join(OUT_DIR, 'project-live-segment.png') });
    await page.locator('.pw-segment', { hasText: 'Opening' }).click();
    await page.locator('[data-slot="live-log"]', { hasText: 'Live log: 2025-03-04 · Opening · Cam A' }).waitFor();
    await page.screenshot({ path: join(OUT_DIR, 'project-live-log.png') });

    await page.evaluate(() => window.projectWorkspace.flush());
    assert.deepEqual(errors, []);
    assert.deepEqual(blocked, []);
    await context.close();
  });
  it("mode picker: the finder searches the whole log, Enter jumps to the entry's shoot day", async () => {
    const { context, page, errors, blocked } = await openPage('finder');
    await page.evaluate(() => {
      const pw = window.projectWorkspace;
      pw.logSession('Opening', '2025-03-04', [
        { timestamp: '10:02:11', text: 'Boom in shot, go again', take: '4', tagNames: [['Ann', 'actors'], ['Cam A', 'cameras']] },
        { timestamp: '10:05:40', text: 'Clean', take: '5', tagNames: [['Ann', 'actors']] },
      ]);
      pw.logSession('Interview', '2025-03-05', [{ timestamp: '14:00:00', text: 'Wide', tagNames: [['NG', 'actions']] }]);
    });
    await page.evaluate(() => window.projectWorkspace.showProjectWithStore());
    await page.locator('.mp-mode').first().waitFor();
    assert.deepEqual(await page.locator('.mp-mode-title').allTextContents(), [
      'Live logging',
      'Tag library',
      'Flowcapture Multiviewer',
      'Dailies',
      'Velkora Edit',
      'Transcode queue',
    ]);
    const search = page.getByPlaceholder('Search entries, takes, or tag names across the project…');
    await search.fill('boom');
    await page.locator('.ef-count', { hasText: '1 entry' }).waitFor();
    assert.equal(await page.locator('.ef-row').count(), 1);
    assert.deepEqual(await page.locator('.ef-row .ef-row-tag').allTextContents(), ['Ann', 'Cam A']);

    // The row's preview plays while the pointer is over it and rewinds when it leaves.
    await page.locator('.ef-row').hover();
    await page.waitForFunction(() => {
      const video = document.querySelector('.ef-row video');
      return video instanceof HTMLVideoElement && !video.paused && video.currentTime > 0;
    });
    await page.screenshot({ path: join(OUT_DIR, 'mode-picker-finder.png') });
    await page.mouse.move(0, 0);
    await page.waitForFunction(() => {
      const video = document.querySelector('.ef-row video');
      return video instanceof HTMLVideoElement && video.paused && video.currentTime === 0;
    });

    await search.fill('');
    await page.locator('.tfp-pill-actors').click();
    await page.getByRole('checkbox', { name: 'Ann' }).check();
    await page.locator('.ef-count', { hasText: '2 entries' }).waitFor();
    await page.locator('.mp').screenshot({ path: join(OUT_DIR, 'mode-picker-tag-filter.png') });
    await page.locator('.mp-project').click();
    await page.locator('.tfp-menu').waitFor({ state: 'detached' });

    await search.fill('boom');
    await page.locator('.ef-count', { hasText: '1 entry' }).waitFor();
    await page.locator('.ef-row').focus();
    await page.keyboard.press('Enter');
    await page.locator('.pw-eyebrow', { hasText: 'Live logging · Night Shoot · 2025-03-04' }).waitFor();
    assert.equal(await page.locator('.pw').getAttribute('data-mode'), 'live');

    assert.deepEqual(errors, []);
    assert.deepEqual(blocked, []);
    await context.close();
  });
});
