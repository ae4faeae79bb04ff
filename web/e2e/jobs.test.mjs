// The job panels in Chromium over the page's own job stores: the export window through a
// running send (cancelled twice over, one core call), a send cancelled while it waits for its
// confirmation (no core call), a failure and two finished local exports; the activity list and
// its filters; render-and-upload transfers whose parts really go to the stand-in's review
// routes, one of them answered with an ETag that the page's origin may not read.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { OUT_DIR, openContext, platformSettings, startHarnessRig } from './rig.mjs';

const FILE_SIZE = 3000;
const USER = { uid: 'u-eve', email: 'eve@studio.test', password: 'pw-eve' };

/** @param {import('playwright-core').Page} page */
const texts = (page, selector) => page.locator(selector).evaluateAll((els) => els.map((e) => (e.textContent ?? '').trim()));

describe('job panels', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig>>} */
  let rig;

  before(async () => {
    rig = await startHarnessRig('jobs.html', { withPublic: true, settings: (platform) => platformSettings(platform) });
  });

  after(async () => {
    await rig?.close();
  });

  it('shows exports, activity and transfers, and cancels a send once', async () => {
    const { platform } = rig;
    await platform.control(platform.identity, 'state', { users: [USER] });
    /** @type {string[]} */
    const cancelled = [];
    const { context, errors, blocked } = await openContext(
      rig.browser,
      rig.server.origin,
      {
        render_edit: {
          json: '/tmp/renders/cut.mp4',
          events: [['render-progress', { step: 'encoding', message: 'frame=50 time=00:00:02.00 bitrate=900kbits/s' }]],
        },
        local_file_size: { json: FILE_SIZE },
        read_local_range: { bytes: Array.from({ length: FILE_SIZE }, (_, i) => i & 0xff) },
        delete_rendered_file: { json: null },
        reveal_in_finder: { json: null },
      },
      {
        handlers: {
          cancel_export: ({ jobId }) => {
            cancelled.push(jobId);
            return null;
          },
        },
        allow: [platform.identity, platform.api],
      },
    );
    const page = await context.newPage();
    await page.goto(`${rig.server.origin}/jobs.html`);
    await page.waitForFunction(() => !!window.jobs && window.__fakeCore.ready);
    await page.evaluate(() => window.jobs.mount());
    const calls = (cmd) => page.evaluate((c) => window.__fakeCore.calls.filter((x) => x.cmd === c).length, cmd);
    const modal = page.locator('.modal-box');

    // A send under way: cancelled by two clicks before the window redraws, one core call.
    await page.evaluate(() => {
      const x = window.jobs.exports;
      x.startExport('both', 'Reel 4 v2.mp4', null, 'job-7', { sceneName: 'Sc 12', sceneDurationMs: 83_480, sceneFps: 25 });
      x.phaseComplete('render');
      x.phaseComplete('authenticate', 'session ok');
      x.phaseComplete('init');
      x.phaseProgress('upload', 42, '21 of 50 MB');
    });
    await modal.waitFor();
    assert.deepEqual(await texts(page, '.epm-phase .epm-mark'), ['✓', '✓', '✓', '◐', '○', '○', '○']);
    assert.equal(await page.locator('.epm-scene-tc').textContent(), '00:01:23:12');
    await modal.screenshot({ path: join(OUT_DIR, 'jobs-export-running.png') });
    // Hidden, the send goes on; its activity row brings the window back.
    await page.keyboard.press('Escape');
    await modal.waitFor({ state: 'detached' });
    await page.locator('.jh-activity').click();
    await page.locator('.act-row[data-id="export_run"]', { hasText: 'Uploading' }).click();
    await modal.waitFor();
    assert.equal(await page.locator('.act-panel').count(), 0);
    await page.locator('.epm-cancel').evaluate((button) => {
      /** @type {HTMLButtonElement} */ (button).click();
      /** @type {HTMLButtonElement} */ (button).click();
    });
    await page.locator('.epm-cancel:disabled', { hasText: 'Cancelling…' }).waitFor();
    await page.waitForFunction(() => window.__fakeCore.calls.some((c) => c.cmd === 'cancel_export'));
    assert.equal(await calls('cancel_export'), 1);
    assert.deepEqual(cancelled, ['job-7']);

    // A send waiting for its confirmation: cancelling ends it without asking the core.
    await page.evaluate(() => {
      window.jobs.exports.startExport('flow_capture', 'fc.mp4', null, 'job-8');
      window.jobs.exports.phaseComplete('render');
      window.jobs.awaitConfirmation();
    });
    await page.getByText('Rendered — ready to send to Flow Capture.').waitFor();
    assert.equal(await page.locator('.epm-cancel').isDisabled(), false, 'a new send may be cancelled again');
    await page.locator('.epm-cancel').click();
    await page.waitForFunction(() => window.jobs.confirmation() !== null);
    assert.deepEqual(await page.evaluate(() => window.jobs.confirmation()), { outcome: 'cancelled: send not confirmed' });
    assert.equal(await page.locator('.epm').getAttribute('data-status'), 'cancelled');
    assert.equal(await calls('cancel_export'), 1);

    // A failure.
    await page.evaluate(() => {
      const x = window.jobs.exports;
      x.startExport('dailies', 'Day01 selects.mp4');
      x.phaseComplete('render');
      x.phaseActive('upload', '3 of 9 files');
      x.failExport('Upload to Velkora Dailies failed: 503 Service Unavailable — the service is down for maintenance');
    });
    await page.locator('.epm-error-text').waitFor();
    assert.equal(await page.locator('.epm-badge').textContent(), '✕');
    await modal.screenshot({ path: join(OUT_DIR, 'jobs-export-failed.png') });

    // Finished local exports: without a path only "Dismiss"; with one, the file can be shown.
    const finishLocal = (/** @type {string | null} */ path) =>
      page.evaluate((p) => {
        const x = window.jobs.exports;
        x.startExport('local', 'cut.mp4', p);
        x.phaseComplete('render');
        x.phaseComplete('save_local');
        x.finishExport();
      }, path);
    await finishLocal(null);
    await page.locator('.epm[data-status="complete"]').waitFor();
    assert.deepEqual(await texts(page, '.epm-footer button'), ['Dismiss']);
    await finishLocal('/home/eve/Desktop/cut.mp4');
    await page.locator('.epm-reveal').click();
    await page.waitForFunction(() => window.__fakeCore.calls.some((c) => c.cmd === 'reveal_in_finder'));
    assert.deepEqual(await texts(page, '.epm-footer button'), ['Reveal in Finder', 'Dismiss']);
    await page.locator('.epm-dismiss').click();
    await modal.waitFor({ state: 'detached' });

    // Activity: downloads filtered out of an otherwise busy list.
    await page.evaluate(() => {
      const a = window.jobs.activity;
      a.startActivityJob('export', 'Reel 4 → web app review').progress(64);
      a.startActivityJob('sync', 'Sessions pushed').done();
      a.startActivityJob('export', 'Reel 3 → web app review').fail(new Error('Part 2 PUT failed: 403 Forbidden'));
    });
    await page.locator('.jh-activity').click();
    await page.locator('.act-row').first().waitFor();
    assert.deepEqual(await texts(page, '.act-state'), ['64%', 'failed', 'done']);
    await page.locator('.act-panel').screenshot({ path: join(OUT_DIR, 'jobs-activity.png') });
    await page.getByRole('tab', { name: 'Downloads' }).click();
    assert.deepEqual(await texts(page, '.act-empty'), ['No download activity']);
    await page.locator('.act-history').click();
    await page.locator('.eh-row').first().waitFor();
    assert.deepEqual(await texts(page, '.eh-mark'), ['✓', '✓', '✕', '○']);
    await page.locator('.eh-panel').screenshot({ path: join(OUT_DIR, 'jobs-history.png') });
    await page.locator('.eh-close').click();

    // Transfers: the parts go to the review routes; an ETag the origin may not read fails the first.
    await page.evaluate(({ email, password }) => window.jobs.signIn(email, password), USER);
    await platform.control(platform.api, 'state', { uploads: { review: { partSize: 4000, hideEtag: true } } });
    const start = (/** @type {string} */ fileName) =>
      page.evaluate((name) => {
        const { finished } = window.jobs.transfers.startTransfer({
          renderRequest: { outputPath: '/tmp/renders/cut.mp4', segments: [], videoBitrateKbps: 8000, audioBitrateKbps: 192, timecode: '01:00:00:00' },
          productionId: 'prod-1',
          fileName: name,
          mimeType: 'video/mp4',
          recipientUserIds: ['u-ann'],
        });
        return finished;
      }, fileName);
    await start('first.mp4');
    await platform.control(platform.api, 'state', { uploads: { review: { partSize: 4000 } } });
    await start('second.mp4');
    await page.locator('.jh-transfers').click();
    await page.locator('.tp-row').nth(1).waitFor();
    assert.deepEqual(await texts(page, '.tp-name'), ['first.mp4', 'second.mp4']);
    assert.deepEqual(await texts(page, '.tp-stage'), ['Upload failed', 'Done']);
    assert.deepEqual(await texts(page, '.tp-error'), ['Part 1 PUT response missing ETag header (CORS may be blocking it)']);
    assert.deepEqual(await texts(page, '.tp-retry'), ['Retry']);
    await page.locator('.tp-panel').screenshot({ path: join(OUT_DIR, 'jobs-transfers.png') });
    await page.locator('.tp-retry').click();
    await page.locator('.tp-row-done').nth(1).waitFor();
    assert.deepEqual(await texts(page, '.tp-stage'), ['Done', 'Done']);
    /** @type {{ path: string, status: number, body: Record<string, unknown>, file?: { size: number } }[]} */
    const log = (await platform.control(platform.api, 'log')).uploads;
    assert.deepEqual(
      log.filter((c) => c.path === '/multipartUpload/completeUpload').map((c) => c.file?.size),
      [FILE_SIZE, FILE_SIZE],
      'the second upload and the retried one arrive whole',
    );
    assert.equal(await calls('read_rendered_file'), 0);

    assert.deepEqual(blocked, []);
    // Chromium itself reports the ETag it kept from the page.
    assert.deepEqual(errors, ['Refused to get unsafe header "etag"']);
    await context.close();
  });
});
