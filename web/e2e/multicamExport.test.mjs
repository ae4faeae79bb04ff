// The multicam export in Chromium over a local shoot day on disk: the panel (a remembered
// "local" chooses no destination and asks for one file; the summary and encoder texts; the
// mock-up drawn from the panes' own canvases), then runs through the export window: a bundle,
// a render that fails, a cancelled render, Flow Capture declined and accepted, and Dailies,
// whose quad and rushes go to the stand-in's upload routes.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { exportCommands } from '../test/fakeExportCore.mjs';
import { fakeKeyring } from '../test/fakeKeyring.mjs';
import { folderCommands } from '../test/fakeFolderCore.mjs';
import { OUT_DIR, openContext, platformSettings, requestPlatform, startHarnessRig, withEvents } from './rig.mjs';

const USER = { uid: 'u-ann', email: 'ann@studio.test', password: 'pw-ann' };
const HOUR10 = 36_000_000;
const EXPORTS = ['Downloads', 'velkora_multiviewer_exports'];

/** @param {import('playwright-core').Page} page @param {string} selector */
const texts = (page, selector) => page.locator(selector).evaluateAll((els) => els.map((e) => (e.textContent ?? '').trim()));

describe('multicam export', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig>>} */
  let rig;
  /** @type {string} */
  let root;
  /** @type {ReturnType<typeof exportCommands>} */
  let core;
  /** @type {import('playwright-core').Page} */
  let page;
  /** @type {Awaited<ReturnType<typeof openContext>>} */
  let opened;

  const rush = (/** @type {string} */ rel) => join(root, 'rushes', '2025-03-04', rel);

  before(async () => {
    rig = await startHarnessRig('multicamExport.html', { withPublic: true, settings: (platform) => platformSettings(platform) });
    root = mkdtempSync(join(tmpdir(), 'velkora-e2e-export-'));
    for (const [rel, size] of [['A/c.mp4', 3000], ['B/d.mov', 2000]]) {
      mkdirSync(dirname(rush(String(rel))), { recursive: true });
      writeFileSync(rush(String(rel)), Buffer.alloc(Number(size), 9));
    }
    const { platform } = rig;
    await platform.control(platform.identity, 'state', { users: [USER] });
    core = exportCommands({ root, deliver: withEvents });
    opened = await openContext(
      rig.browser,
      rig.server.origin,
      {
        session_read_all: { json: JSON.stringify({ version: 2, sessions: {}, global: { lastExportDestination: 'local' } }) },
        session_write_all: { json: null },
      },
      {
        handlers: {
          ...folderCommands({ put: (url, init) => requestPlatform(platform, url, init) }),
          ...core.commands,
          ...fakeKeyring(new Map([['flow-capture-api-key', 'k-1']])).handlers,
        },
        allow: [platform.identity, platform.documents, platform.api],
      },
    );
    page = await opened.context.newPage();
    await page.goto(`${rig.server.origin}/multicamExport.html`);
    await page.waitForFunction(() => !!window.multicamExport && window.__fakeCore.ready);
    await page.evaluate(
      ({ folder, a, b, at }) =>
        window.multicamExport.mount({
          productionId: 'p1',
          productionName: 'Harbour',
          shootId: '2025-03-04',
          folderPath: folder,
          clips: [
            { roll: 'A', path: a, startTcMs: at, durationMs: 20_000, fps: 25 },
            { roll: 'B', path: b, startTcMs: at + 6_000, durationMs: 10_000, fps: 25 },
          ],
          sceneName: 'Sc1',
          inTcMs: at + 5_000,
          outTcMs: at + 30_000,
        }),
      { folder: join(root, 'rushes', '2025-03-04'), a: rush('A/c.mp4'), b: rush('B/d.mov'), at: HOUR10 },
    );
  });

  after(async () => {
    await opened?.context.close();
    await rig?.close();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  /** Opens the panel again, picks `destination` and exports; answers once the run has ended. */
  async function exportTo(/** @type {string} */ destination, { confirm } = /** @type {{ confirm?: boolean }} */ ({})) {
    if ((await page.locator('.epm-dismiss').count()) > 0) await page.locator('.epm-dismiss').click();
    await page.locator('.meh-open').click();
    await page.locator(`input[name="mce-destination"][value="${destination}"]`).check();
    await page.locator('.mce-export').click();
    if (confirm !== undefined) {
      await page.locator('.epm-ready').waitFor();
      await page.locator(confirm ? '.epm-confirm' : '.epm-cancel').click();
    }
    await page.locator('.epm:not([data-status="running"])').waitFor();
    const record = await page.evaluate(() => window.multicamExport.record());
    assert.ok(record);
    return record;
  }

  const exportsFolder = () => join(root, ...EXPORTS);
  const bundles = () => (existsSync(exportsFolder()) ? readdirSync(exportsFolder()).filter((n) => n.startsWith('_export_')).sort() : []);

  it('opens on a remembered "local" with no destination chosen, shows the panes in its mock-up, and saves one file', async () => {
    await page.locator('.mce').waitFor();
    assert.equal(await page.locator('input[name="mce-destination"]:checked').count(), 0);
    assert.equal(await page.locator('.mce-encoder-line').textContent(), 'Auto · libx264');
    assert.deepEqual(await texts(page, '.mce-summary dd'), [
      '2-pane 1×2 · A, B',
      'stereo · A · T1 ch 1+2',
      'Master shoot TC',
      'SMPTE TC · Camera names',
      '25.000 fps (source)',
      '0m 25.0s (marked)',
    ]);
    // Each cell's middle carries its pane's colour: red for A on the left, green for B on the right.
    await page.waitForFunction(() => {
      const ctx = /** @type {HTMLCanvasElement} */ (document.querySelector('.mce-mockup')).getContext('2d');
      const at = (/** @type {number} */ x) => [...(ctx?.getImageData(x, 270, 1, 1).data ?? [])].slice(0, 3).join(',');
      return at(240) === '208,32,32' && at(720) === '32,160,64';
    });
    await page.locator('.mce-box').screenshot({ path: join(OUT_DIR, 'multicam-export-panel.png') });

    core.script.savePath = join(exportsFolder(), 'chosen.mov');
    await page.locator('.mce-export').click();
    await page.locator('.epm[data-status="complete"]').waitFor();
    assert.equal(opened.handled.filter((c) => c.cmd === 'plugin:dialog|save').length, 1);
    assert.ok(existsSync(join(exportsFolder(), 'chosen.mov')));
  });

  it('runs a bundle, a failing render, a cancelled one, Flow Capture declined then sent, and Dailies', async () => {
    let record = await exportTo('local_bundle');
    assert.equal(record.status, 'complete');
    const [bundle] = bundles();
    assert.deepEqual(await texts(page, '.epm-phase[data-key="done"] .epm-detail'), [`Bundle written to ${join(exportsFolder(), bundle)}`]);
    assert.ok(existsSync(join(exportsFolder(), bundle, '2025-03-04', 'B', 'd.mov')));
    assert.ok(existsSync(join(exportsFolder(), bundle, '2025-03-04', 'A', 'c_10-00-05-00.mp4')));
    await page.locator('.modal-box').screenshot({ path: join(OUT_DIR, 'multicam-export-bundle.png') });

    const before = bundles();
    core.script.renderFailure = 'ffmpeg exited with status 1: Conversion failed!';
    record = await exportTo('local_bundle');
    assert.deepEqual([record.status, record.errorMessage], ['failed', 'ffmpeg exited with status 1: Conversion failed!']);
    assert.deepEqual(bundles(), before, 'only a root the run made is removed');
    delete core.script.renderFailure;

    core.script.holdRender = true;
    const renders = core.requests.length;
    const renderCalls = () => window.__fakeCore.calls.filter((c) => c.cmd === 'multicam_render_local').length;
    const called = await page.evaluate(renderCalls);
    await page.locator('.epm-dismiss').click();
    await page.locator('.meh-open').click();
    await page.locator('input[name="mce-destination"][value="local_bundle"]').check();
    await page.locator('.mce-export').click();
    await page.locator('.epm-cancel').waitFor();
    await page.waitForFunction((n) => window.__fakeCore.calls.filter((c) => c.cmd === 'multicam_render_local').length > n, called);
    await page.locator('.epm-cancel').click();
    await page.locator('.epm[data-status="cancelled"]').waitFor();
    assert.deepEqual(core.cancelled, [core.requests[renders].request.jobId]);
    delete core.script.holdRender;

    await page.evaluate(() =>
      localStorage.setItem('velkora-flow-capture-settings', JSON.stringify({ baseUrl: 'https://fc.example', apiId: 'me@x.test', projectId: 'pr-1' })),
    );
    record = await exportTo('flow_capture', { confirm: false });
    assert.equal(record.status, 'cancelled');
    assert.equal(core.requests.filter((r) => r.cmd === 'flow_capture_upload_file').length, 0);
    record = await exportTo('flow_capture', { confirm: true });
    assert.equal(record.status, 'complete');
    assert.deepEqual(await texts(page, '.epm-phase[data-key="done"] .epm-detail'), ['asset A1']);

    const { platform } = rig;
    await page.evaluate((u) => window.multicamExport.signIn(u.email, u.password), USER);
    await platform.control(platform.api, 'state', {
      rushes: { productions: { p1: { '2025-03-04': { A: { '10-00-00-00_10-00-20-00_25': { url: 'https://x.test/c.mp4' } } } } } },
    });
    record = await exportTo('dailies');
    assert.equal(record.status, 'complete', record.errorMessage ?? '');
    assert.deepEqual(
      record.phases.map((p) => [p.key, p.state]),
      [['render', 'complete'], ['upload', 'complete'], ['done', 'complete']],
    );
    /** @type {{ uploads: { path: string, body: any }[] }} */
    const log = await platform.control(platform.api, 'log');
    const created = log.uploads.filter((c) => c.path === '/rushesCreateUpload').map((c) => c.body.uploadFiles.map((f) => f.name));
    assert.deepEqual(created, [['2025-03-04/0_Quad/2025-03-04/Harbour_2025-03-04_Sc1.mp4'], ['2025-03-04/B/d.mov']]);
    assert.deepEqual(readdirSync(join(root, 'appData', 'flow_capture_uploads')), []);
    await page.locator('.modal-box').screenshot({ path: join(OUT_DIR, 'multicam-export-dailies.png') });
    assert.deepEqual(opened.errors, ['[dailies-export] failed: ffmpeg exited with status 1: Conversion failed!']);
    assert.deepEqual(opened.blocked, []);
  });
});
