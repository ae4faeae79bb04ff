// Journeys of the uploads in Chromium against the stand-in platform: a broker upload job in
// mode "local" through every state, the rushes upload dialog with the production's allocation,
// the batches panel's buttons, and the leave-page guard. The core's commands are answered in
// Node: streamed PUTs of real files to the stand-in's object store, scripted transcodes.

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fakeKeyring } from '../test/fakeKeyring.mjs';
import { OUT_DIR, openContext, platformSettings, requestPlatform, startHarnessRig, withEvents } from './rig.mjs';

const GiB = 1024 ** 3;

describe('uploads', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig>>} */
  let rig;
  /** @type {Awaited<ReturnType<typeof startHarnessRig>>['platform']} */
  let platform;
  /** @type {Awaited<ReturnType<typeof startHarnessRig>>['server']} */
  let server;
  /** @type {Awaited<ReturnType<typeof startHarnessRig>>['browser']} */
  let browser;
  let allow;
  let media;

  /**
   * A request from Node to the stand-in, trusting its certificate.
   * @param {string} url
   * @param {Parameters<typeof requestPlatform>[2]} [options]
   */
  const call = (url, options) => requestPlatform(platform, url, options);

  /** Files under a temporary folder, by relative path. */
  function makeFiles(files) {
    const root = mkdtempSync(join(tmpdir(), 'velkora-e2e-rushes-'));
    for (const [path, size] of Object.entries(files)) {
      mkdirSync(dirname(join(root, path)), { recursive: true });
      writeFileSync(join(root, path), Buffer.alloc(size, 7));
    }
    return root;
  }

  before(async () => {
    rig = await startHarnessRig('uploads.html', {
      settings: (stand) => ({ brokerEndpoint: stand.broker, ...platformSettings(stand) }),
      withPublic: true,
    });
    ({ platform, server, browser } = rig);
    allow = [platform.broker, platform.identity, platform.documents, platform.api, platform.store];
    media = makeFiles({ 'clip.mov': 3000 });
  });

  after(async () => {
    await rig?.close();
    if (media) rmSync(media, { recursive: true, force: true });
  });

  async function seed({ identity = {}, documents = {}, broker = {}, api = {}, store = {} } = {}) {
    await Promise.all([
      platform.control(platform.identity, 'state', identity),
      platform.control(platform.documents, 'state', documents),
      platform.control(platform.broker, 'state', broker),
      platform.control(platform.api, 'state', api),
      platform.control(platform.store, 'state', store),
    ]);
  }

  /** A fresh harness window whose core streams files from disk to the stand-in. */
  async function open() {
    /** @type {import('./fakeCore').FakeHandlers} */
    const handlers = {
      ...fakeKeyring().handlers,
      local_file_size: ({ src }) => readFileSync(src).length,
      velkora_upload_file: async ({ srcPath, uploadUrl, contentType, progressId, authorization }) => {
        const body = readFileSync(srcPath);
        /** @type {Record<string, string>} */
        const headers = { 'Content-Type': contentType ?? 'application/octet-stream' };
        if (authorization) headers.Authorization = authorization;
        const res = await call(uploadUrl, { method: 'PUT', headers, body });
        if (res.status < 200 || res.status > 299) throw `PUT returned ${res.status}: ${res.text}`;
        return withEvents(null, [['velkora-upload-progress', { progressId, loaded: body.length, total: body.length }]]);
      },
      transcode_local_file: ({ request }) => {
        const r = JSON.parse(request);
        writeFileSync(r.outputPath, Buffer.alloc(2000, 1));
        const lines = ['expected_output_us=2000000', 'out_time_us=1000000', 'progress=end'];
        return withEvents(
          {
            outputPath: r.outputPath,
            sizeBytes: 2000,
            codecName: 'h264',
            profile: 'High',
            level: 31,
            codecTagString: 'avc1',
            pixFmt: 'yuv420p',
            width: 1280,
            height: 720,
            allIntra: false,
            contentType: 'video/mp4',
          },
          lines.map((line) => ['variant-transcode-progress', { id: r.id, line }]),
        );
      },
      cancel_export: () => null,
      'plugin:dialog|open': () => [join(media, 'clip.mov')],
      'plugin:shell|open': () => null,
    };
    const opened = await openContext(browser, server.origin, {}, { handlers, allow });
    const page = await opened.context.newPage();
    await page.goto(`${server.origin}/uploads.html`);
    await page.waitForFunction(() => !!window.uploads);
    return { ...opened, page };
  }

  /** Polls the stand-in until `check` holds for what `read` answers; a deadline, not a timing. */
  async function eventually(read, check, what, deadlineMs = 20_000) {
    const start = Date.now();
    for (;;) {
      const value = await read();
      if (check(value)) return value;
      if (Date.now() - start > deadlineMs) throw new Error(`timed out waiting for ${what}`);
      await new Promise((resolve) => setImmediate(resolve));
    }
  }

  const apiCalls = async (path) =>
    /** @type {{ uploads: { path: string, body: any }[] }} */ (await platform.control(platform.api, 'log')).uploads.filter(
      (c) => c.path === path,
    );

  it('takes a file from the broker upload dialog through every state of mode "local"', async () => {
    await seed({
      broker: {
        tokens: [{ token: 'tok', user: 'ann' }],
        nodes: [{ id: 't1', kind: 'base:Tenant', name: 'Studio' }],
        sagaScripts: { register_probe_only: { polls: 1 }, produce_proxy_from_variant: { polls: 2 } },
      },
    });
    const { page, context, errors, blocked, handled } = await open();
    await page.evaluate((endpoint) => {
      window.broker.signIn(endpoint, 'tok', 'ann', 3600, 't1');
    }, platform.broker);
    await page.evaluate(() => window.uploads.open('broker'));
    await page.getByRole('button', { name: 'Choose files…' }).click();
    await page.getByText('clip.mov').waitFor();
    assert.equal(await page.getByRole('radio', { name: /EC2 \(auto\)/ }).isChecked(), true);
    await page.getByText('Encode an H.264 720p proxy here (libx264), upload it, then assemble the proxy from it.').waitFor();
    await page.screenshot({ path: join(OUT_DIR, 'uploads-broker-dialog.png') });
    await page.getByRole('radio', { name: /Local/ }).check();
    await page.getByRole('button', { name: 'Upload' }).click();
    await page.locator('.bu-dialog').waitFor({ state: 'detached' });

    await page.waitForFunction(() => Object.values(window.uploads.seen).some((s) => s.at(-1) === 'succeeded' || s.at(-1) === 'failed'));
    const jobs = await page.evaluate(() => window.uploads.seen);
    assert.deepEqual(Object.values(jobs), [['queued', 'reading', 'uploading', 'ingesting', 'proxying', 'succeeded']]);
    const [jobId] = Object.keys(jobs);
    const transcode = handled.find((c) => c.cmd === 'transcode_local_file');
    assert.equal(JSON.parse(String(transcode?.args.request)).id, `local-proxy_${jobId}`);
    assert.equal(JSON.parse(String(transcode?.args.request)).videoEncoder, 'h264_videotoolbox');
    const puts = /** @type {any[]} */ (await platform.control(platform.store, 'log')).filter((e) => e.method === 'PUT');
    assert.deepEqual(
      puts.map((e) => [e.status, e.authorized]),
      [
        [200, true],
        [200, undefined],
      ],
    );
    assert.deepEqual(blocked, []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  /** A page signed in to the identity provider, production p1 seeded with `allocation`. */
  async function signedIn(allocation) {
    await seed({
      identity: { users: [{ uid: 'u-ann', email: 'ann@studio.test', password: 'pw-ann' }] },
      documents: { documents: { 'productions/p1': { name: 'Harbour', ...allocation } } },
    });
    const opened = await open();
    await opened.page.evaluate(() => window.signin.signInWithPassword('ann@studio.test', 'pw-ann'));
    return opened;
  }

  /** The rushes dialog open on production p1. */
  async function rushesDialog(allocation) {
    const opened = await signedIn(allocation);
    await opened.page.evaluate(() => window.uploads.open('rushes', { productionId: 'p1', productionName: 'Harbour' }));
    await opened.page.getByText("You haven't selected any files").waitFor();
    return opened;
  }

  it('lists a picked shoot day, refuses an upload over the allocation, and sends the valid files', async () => {
    const day = makeFiles({
      '2025-01-01/A/R1/A001.MOV': 4096,
      '2025-01-01/A/R1/A002.mp4': 2048,
      '2025-01-01/ExternalAudio/sound/a.WAV': 1024,
      '2025-01-01/A/loose.mp4': 100,
      '2025-01-01/A/R1/notes.mp4.bak': 10,
    });
    try {
      const { page, context, errors } = await rushesDialog({ rushesLimit: 100_000, rushesUsage: 40_000 });
      await page.getByText('Dailies storage').waitFor();
      await page.getByTestId('ru-folder-input').setInputFiles(join(day, '2025-01-01'));
      await page.getByText('2025-01-01/A/R1/A001.MOV').waitFor();
      const rows = await page.locator('.ru-row:not(.ru-head)').evaluateAll((els) =>
        els.map((el) => [el.querySelector('.ru-path')?.textContent, el.querySelector('.ru-mark')?.textContent]),
      );
      assert.deepEqual(
        Object.fromEntries(rows),
        {
          '2025-01-01/A/R1/A001.MOV': '✓',
          '2025-01-01/A/R1/A002.mp4': '✓',
          '2025-01-01/ExternalAudio/sound/a.WAV': '✓',
          '2025-01-01/A/loose.mp4': 'skipped',
          '2025-01-01/A/R1/notes.mp4.bak': 'skipped',
        },
      );
      await page.getByText('40% used · 7% added by this upload').waitFor();
      await page.getByPlaceholder('Enter a description').fill('  Day one  ');
      await page.screenshot({ path: join(OUT_DIR, 'uploads-rushes-dialog-under.png') });

      // The production fills up while the dialog is open: the check before sending reads it again.
      await platform.control(platform.documents, 'state', {
        documents: { 'productions/p1': { rushesLimit: 100_000, rushesUsage: 95_000 } },
      });
      await page.getByRole('button', { name: 'Upload files' }).click();
      await page.getByText('The 7.0 KB is 2.1 KB bigger than the 4.9 KB available for this production.').waitFor();
      await page.getByText('95% used · over allocation').waitFor();
      await page.screenshot({ path: join(OUT_DIR, 'uploads-rushes-dialog-over.png') });
      assert.deepEqual(await apiCalls('/rushesCreateUpload'), []);

      await platform.control(platform.documents, 'state', {
        documents: { 'productions/p1': { rushesLimit: 100_000, rushesUsage: 40_000, reviewUsage: 12 } },
      });
      await page.getByRole('button', { name: 'Upload files' }).click();
      await page.locator('.ru-dialog').waitFor({ state: 'detached' });
      const created = await apiCalls('/rushesCreateUpload');
      assert.equal(created.length, 1);
      assert.equal(created[0].body.uploadDescription, 'Day one');
      assert.deepEqual(
        created[0].body.uploadFiles.map((f) => f.name).sort(),
        ['2025-01-01/A/R1/A001.MOV', '2025-01-01/A/R1/A002.mp4', '2025-01-01/ExternalAudio/sound/a.WAV'],
      );
      await page.waitForFunction(() => {
        let status = '';
        window.rushes.uploadBatchesStore.subscribe((b) => (status = b[0]?.status ?? ''))();
        return status === 'complete';
      });
      assert.equal((await apiCalls('/rushesCreate')).length, 3);
      const debits = await eventually(() => apiCalls('/setFilesystemUsage'), (d) => d.length > 0, 'the debit');
      assert.deepEqual(
        debits.map((d) => d.body),
        [{ filesystemUsage: { p1: { review: 12, rushes: 40_000 + 4096 + 2048 + 1024 } } }],
      );
      assert.deepEqual(errors, []);
      await context.close();
    } finally {
      rmSync(day, { recursive: true, force: true });
    }
  });

  it('pauses, resumes and cancels a batch from the panel, and holds a reload back while it runs', async () => {
    const { page, context } = await signedIn({});
    const create = (name, count) =>
      page.evaluate(
        ([name, count]) =>
          window.rushes.createRushesBatch({
            productionId: 'p1',
            productionName: 'Harbour',
            uploadName: String(name),
            files: Array.from({ length: Number(count) }, (_, i) => ({
              file: new File([new Uint8Array(1500)], `c${i}.mp4`, { type: 'video/mp4' }),
              name: `c${i}.mp4`,
            })),
          }),
        [name, count],
      );
    const statusOf = (name) =>
      page.locator('.ub-row', { has: page.getByText(name, { exact: true }) }).locator('.bp-status');
    await page.evaluate(() => window.uploads.open('panel'));
    await page.getByText('No uploads in progress.').waitFor();

    await create('Day one', 2);
    await statusOf('Day one').filter({ hasText: 'Complete' }).waitFor();
    await platform.control(platform.store, 'fault', { kind: 'status', status: 403, method: 'PUT' });
    await create('Day two', 2);
    await statusOf('Day two').filter({ hasText: 'Partially complete' }).waitFor();
    await platform.control(platform.store, 'fault', { kind: 'slow', delayMs: 600_000, times: 'always' });
    await create('Day three', 1);
    await statusOf('Day three').filter({ hasText: 'Uploading' }).waitFor();
    await page.screenshot({ path: join(OUT_DIR, 'uploads-batches-panel.png') });

    const row = page.locator('.ub-row', { has: page.getByText('Day three', { exact: true }) });
    await row.getByRole('button', { name: 'Pause' }).click();
    await statusOf('Day three').filter({ hasText: 'Paused' }).waitFor();
    await row.getByRole('button', { name: 'Resume' }).click();
    await statusOf('Day three').filter({ hasText: 'Uploading' }).waitFor();
    assert.equal((await apiCalls('/getRushesPresignedUrl')).length, 6);

    const asked = new Promise((resolve) =>
      page.once('dialog', (d) => {
        resolve(d.type());
        void d.dismiss();
      }),
    );
    // A reload held back never finishes: it is not waited for.
    void page.reload().catch(() => null);
    assert.equal(await asked, 'beforeunload');
    await statusOf('Day three').filter({ hasText: 'Uploading' }).waitFor();

    await row.getByRole('button', { name: 'Cancel' }).click();
    await statusOf('Day three').filter({ hasText: 'Cancelled' }).waitFor();
    // The row shows the cancel as it sends it: the stand-in may hear it a moment later.
    const cancels = await eventually(() => apiCalls('/uploads/cancelUpload'), (c) => c.length > 0, 'the cancel');
    assert.equal(cancels.length, 1);
    const rushesCreated = (await apiCalls('/rushesCreate')).map((c) => c.body.uploadId);
    assert.equal(rushesCreated.length, 3);
    assert.equal(await row.getByRole('button').count(), 0);
    await context.close();
  });
});
