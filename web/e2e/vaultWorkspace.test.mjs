// Journeys of the vault workspace in Chromium, over the fake core and the stand-in's object store:
// a shoot of three angles whose proxies are test media that write their frame numbers into the
// picture, the transport keys, marks and subclips, building a sequence by dragging clips onto the
// Record, reviews resolved out of order, single-monitor mode and leaving the workspace.

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';
import { expectedFingerprint, frameOfFingerprint, makeMediaFixtures } from '../test/media/fixtures.mjs';
import { MEDIA_TOKEN, OUT_DIR, openContext, startHarnessRig } from './rig.mjs';

const DEADLINE_MS = 120_000;
const SESSION = 's1';
const FOLDER = 'vault:col-harbour';

// Asset id → [fixture, object key]. Long-GOP proxies carry "-gop-" in their names.
const MEDIA = {
  a1: ['h264-gop', 'day1/A/A001-gop-proxy.mp4'],
  a2: ['run-a', 'day1/A/A002.mp4'],
  b1: ['h264-gop-tc10s', 'day1/B/B001-gop-proxy.mp4'],
  b2: ['run-b', 'day1/B/B002.mp4'],
  b3: ['run-c', 'day1/B/B003.mp4'],
  c1: ['h264-intra', 'day1/C/C001.mp4'],
  c2: ['run-a', 'day1/C/C002.mp4'],
  c3: ['run-b', 'day1/C/C003.mp4'],
  c4: ['run-c', 'day1/C/C004.mp4'],
  c5: ['h264-notc', 'day1/C/C005.mp4'],
  'rev-1': ['run-b', 'reviews/rev-1.mp4'],
  'rev-2': ['run-c', 'reviews/rev-2.mp4'],
};
const FIXTURE_NAMES = [...new Set(Object.values(MEDIA).map(([name]) => name))];
const ASSETS = [
  { assetId: 'rev-1', name: 'Rev one' },
  { assetId: 'rev-2', name: 'Rev two' },
  // Its resolution fails.
  { assetId: 'rev-3', name: 'Rev three' },
];

/**
 * The object store's reads as the fake core makes them: while `watching`, which proxies (other
 * than `exclude`) have a read under way, the most at once, and, while `holding`, those reads
 * kept waiting until `releaseAll`.
 */
const reads = {
  watching: false,
  holding: false,
  exclude: '',
  /** @type {Map<string, number>} */
  inFlight: new Map(),
  most: 0,
  /** @type {(() => void)[]} */
  waiting: [],
  releaseAll() {
    this.holding = false;
    for (const release of this.waiting.splice(0)) release();
  },
};

/**
 * @param {Required<Pick<import('./fakeCore').FakeHandlers, 'range_fetch_remote'>>} remote
 * @returns {NonNullable<import('./fakeCore').FakeHandlers['range_fetch_remote']>}
 */
function watchedReads(remote) {
  return async (args) => {
    const key = args.url.split('?')[0];
    if (!reads.watching || key === reads.exclude) return remote.range_fetch_remote(args);
    reads.inFlight.set(key, (reads.inFlight.get(key) ?? 0) + 1);
    reads.most = Math.max(reads.most, reads.inFlight.size);
    try {
      if (reads.holding) await new Promise((resolve) => reads.waiting.push(() => resolve(undefined)));
      return await remote.range_fetch_remote(args);
    } finally {
      const left = (reads.inFlight.get(key) ?? 1) - 1;
      if (left === 0) reads.inFlight.delete(key);
      else reads.inFlight.set(key, left);
    }
  };
}

/** Waits in Node until `test` holds, checking every 25 ms up to the deadline. */
async function until(test, what) {
  const deadline = Date.now() + DEADLINE_MS;
  while (!test()) {
    if (Date.now() > deadline) throw new Error(`never: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

describe('the vault workspace', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig<Record<string, string>>>>} */
  let rig;
  let mediaDir = '';
  /** @type {Record<string, string>} asset id → its proxy's signed address */
  let urls = {};

  before(async () => {
    const { localFileHandlers, remoteRangeHandlers } = await import('../test/fakeMediaCore.mjs');
    mediaDir = mkdtempSync(join(tmpdir(), 'velkora-e2e-vault-media-'));
    rig = await startHarnessRig('vaultWorkspace.html', {
      withPublic: true,
      beside: () => makeMediaFixtures(mediaDir, FIXTURE_NAMES),
      serve: (stand) => ({ mediaDir, core: { ...localFileHandlers(), range_fetch_remote: watchedReads(remoteRangeHandlers({ ca: stand.certificate })) } }),
    });
    const fixtures = rig.beside;
    const objects = Object.fromEntries(Object.values(MEDIA).map(([name, key]) => [key, { path: fixtures[name], contentType: 'video/mp4' }]));
    const seeded = /** @type {{ urls: Record<string, string> }} */ (await rig.platform.control(rig.platform.store, 'state', { objects }));
    urls = Object.fromEntries(Object.entries(MEDIA).map(([id, [, key]]) => [id, seeded.urls[key]]));
  });

  after(async () => {
    await rig?.close();
    if (mediaDir) rmSync(mediaDir, { recursive: true, force: true });
  });

  /** @type {import('playwright-core').BrowserContext[]} */
  const contexts = [];
  afterEach(async () => {
    for (const context of contexts.splice(0)) await context.close();
  });

  function shoot() {
    const clip = (id, name, durationMs) => ({ assetId: id, name, proxyUrl: urls[id], tc: { durationMs } });
    return {
      shootName: 'Day 3 — Harbour',
      shootCollectionId: 'col-harbour',
      tracks: [
        { cameraRoll: 'A', playableClips: [clip('a1', 'A001.mov', 3200), clip('a2', 'A002.mov', 1200)] },
        { cameraRoll: 'B', playableClips: [clip('b1', 'B001.mov', 3200), clip('b2', 'B002.mov', 1200), clip('b3', 'B003.mov', 1200)] },
        {
          cameraRoll: 'C',
          playableClips: [clip('c1', 'C001.mov', 3200), clip('c2', 'C002.mov', 1200), clip('c3', 'C003.mov', 1200), clip('c4', 'C004.mov', 1200), clip('c5', 'C005.mov', 3200)],
        },
      ],
    };
  }

  /** A fresh page with the workspace mounted on the shoot, for session "s1". */
  async function open() {
    const { platform, server, browser } = rig;
    const opened = await openContext(
      browser,
      server.origin,
      { 'plugin:media|origin': { json: { origin: server.origin, token: MEDIA_TOKEN } } },
      { served: server.served, allow: [platform.store] },
    );
    contexts.push(opened.context);
    const page = await opened.context.newPage();
    await page.setViewportSize({ width: 1600, height: 900 });
    await page.goto(`${server.origin}/vaultWorkspace.html`);
    await page.waitForFunction(() => !!window.vaultWorkspace && window.__fakeCore.ready);
    await page.evaluate(
      ({ shoot, urls, assets, sessionId }) => window.vaultWorkspace.mountWorkspace({ shoot, urls, assets, sessionId }),
      { shoot: shoot(), urls, assets: ASSETS, sessionId: SESSION },
    );
    return { ...opened, page };
  }

  /** Waits until the monitor shows frame `n` of the test media. */
  async function waitForFrame(page, monitor, n) {
    try {
      await page.waitForFunction(({ monitor, fp }) => window.vaultWorkspace.monitorFingerprint(monitor) === fp, { monitor, fp: expectedFingerprint(n) }, {
        timeout: DEADLINE_MS,
        polling: 50,
      });
    } catch (failure) {
      const shown = await page.evaluate((monitor) => window.vaultWorkspace.monitorFingerprint(monitor), monitor);
      throw new Error(`the ${monitor} never showed frame ${n}: frame ${shown && frameOfFingerprint(shown)}`, { cause: failure });
    }
  }

  /** The frame the monitor shows, or null. */
  async function frameShown(page, monitor) {
    const fp = await page.evaluate((monitor) => window.vaultWorkspace.monitorFingerprint(monitor), monitor);
    return fp === null ? null : frameOfFingerprint(fp);
  }

  /** A drag from one element to another, through the page's own drag handlers and one DataTransfer. */
  function drag(page, from, to) {
    return page.evaluate(
      ({ from, to }) => {
        const source = document.querySelector(from);
        const target = document.querySelector(to);
        if (!source || !target) throw new Error(`nothing at ${source ? to : from}`);
        const dataTransfer = new DataTransfer();
        const fire = (el, type) => el.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer }));
        fire(source, 'dragstart');
        fire(target, 'dragenter');
        fire(target, 'dragover');
        fire(target, 'drop');
        fire(source, 'dragend');
      },
      { from, to },
    );
  }

  const stores = (page) => page.evaluate(() => window.vaultWorkspace.stores());
  const sequences = (page) =>
    page.evaluate((id) => window.vaultWorkspace.editsOf(id).sequences.map((s) => s.clips.map((c) => c.assetId)), SESSION);
  const barOf = (angle, clip) => `.vl-angle[data-angle="${angle}"] .vl-bar[data-clip="${clip}"]`;

  it('probes the shoot’s proxies at mount four at a time, and learns their start timecodes', async () => {
    Object.assign(reads, { watching: true, holding: true, exclude: urls.a1.split('?')[0], most: 0 });
    try {
      const { page, errors } = await open();
      // The Source's own clip is read by its player too; every other proxy only by the probes.
      await until(() => reads.inFlight.size >= 4, 'four proxies probed at once');
      assert.equal(reads.inFlight.size, 4);
      reads.releaseAll();
      await page.waitForFunction(() => Object.keys(window.vaultWorkspace.stores().sourceTcByAsset).length === 9);
      assert.equal(reads.most, 4);
      const tcs = (await stores(page)).sourceTcByAsset;
      assert.equal(tcs.b1, 36_010_000);
      assert.equal(tcs.c5, undefined);
      assert.deepEqual(errors, []);
    } finally {
      reads.releaseAll();
      reads.watching = false;
    }
  });

  it('publishes the angle layout, and Space plays the Source but not in the slot’s field nor with Ctrl+Shift+K', async () => {
    const { page, errors } = await open();
    await page.waitForFunction(() => window.vaultWorkspace.stores().transcriptPanelAvailable);
    const layout = (await stores(page)).angleLayout;
    assert.equal(layout.folder, FOLDER);
    assert.deepEqual(
      layout.angles.map((a) => a.roll),
      ['A', 'B', 'C'],
    );
    await waitForFrame(page, 'source', 0);
    assert.equal(await page.locator('.vw-source .vw-title').textContent(), 'Source · A · clip 1');

    await page.locator('.wh-note').click();
    await page.keyboard.press('Space');
    await page.keyboard.press('Control+Shift+K');
    await page.locator('.vw-shoot').click();
    await page.keyboard.press('Space');
    const taken = await page.evaluate(() => window.vaultWorkspace.keysTaken.filter((k) => !['Control', 'Shift'].includes(k.key)));
    assert.deepEqual(taken, [
      { key: ' ', taken: false },
      { key: 'K', taken: false },
      { key: ' ', taken: true },
    ]);
    assert.equal(await page.locator('.wh-note').inputValue(), ' ');
    await page.waitForFunction(
      (fp0) => {
        const fp = window.vaultWorkspace.monitorFingerprint('source');
        return fp !== null && fp !== fp0;
      },
      expectedFingerprint(0),
      { timeout: DEADLINE_MS, polling: 50 },
    );
    assert.ok(((await frameShown(page, 'source')) ?? 0) > 0);
    await page.screenshot({ path: join(OUT_DIR, 'vault-workspace-edit.png') });
    assert.deepEqual(errors, []);
  });

  it('marks In and Out on the Source and creates a subclip from them; no lane preview while the pop-up shows', async () => {
    const { page, errors } = await open();
    await waitForFrame(page, 'source', 0);
    await page.locator('.vw-shoot').click();
    await page.keyboard.press('i');
    for (let i = 0; i < 10; i++) await page.keyboard.press('.');
    await page.locator('.vw-transport[data-monitor="source"] .vw-tc').filter({ hasText: '10:00:00:10' }).waitFor();
    await page.keyboard.press('o');
    const popup = page.locator('.vw-mark-pop[data-monitor="source"]');
    assert.equal(await popup.locator('.vw-mark-text').textContent(), '10:00:00:00 – 10:00:00:10');
    assert.equal((await stores(page)).suppressThumbnails, true);
    await page.locator(barOf(1, 0)).hover();
    assert.equal(await page.locator('.vw-preview').count(), 0);
    await page.screenshot({ path: join(OUT_DIR, 'vault-workspace-source-marks.png') });

    await popup.getByRole('button', { name: 'Create subclip' }).click();
    await popup.waitFor({ state: 'detached' });
    const subclips = await page.evaluate(
      (id) => window.vaultWorkspace.editsOf(id).subclips.map(({ sourceAssetId, sourceName, inMs, outMs }) => ({ sourceAssetId, sourceName, inMs, outMs })),
      SESSION,
    );
    assert.deepEqual(subclips, [{ sourceAssetId: 'a1', sourceName: 'A · clip 1', inMs: 0, outMs: 400 }]);
    assert.equal((await stores(page)).suppressThumbnails, false);
    assert.deepEqual(errors, []);
  });

  it('builds a sequence from bars dragged onto the Record, then inserts, reorders and deletes clips', async () => {
    const { page, errors } = await open();
    await waitForFrame(page, 'source', 0);

    await drag(page, barOf(1, 0), '.vw-record .vw-stage');
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Add clip to Record').waitFor();
    assert.equal(await dialog.locator('.vl-add-name').textContent(), 'B001.mov');
    assert.equal(await dialog.getByLabel('New sequence').isChecked(), true);
    assert.equal(await dialog.getByLabel('Insert at playhead').isDisabled(), true);
    assert.equal(await dialog.getByLabel('Append to end').isDisabled(), true);
    await page.screenshot({ path: join(OUT_DIR, 'vault-workspace-add-clip.png') });
    await dialog.getByRole('button', { name: 'Confirm' }).click();
    assert.deepEqual(await sequences(page), [['b1']]);
    // The Record plays the dropped proxy from its first frame.
    await waitForFrame(page, 'record', 1000);

    await drag(page, barOf(0, 0), '.vw-record .vw-stage');
    await dialog.getByText('Add clip to Record').waitFor();
    assert.equal(await dialog.getByLabel('Insert at playhead').isChecked(), true);
    assert.equal(await dialog.getByLabel('Append to end').isDisabled(), false);
    await dialog.getByRole('button', { name: 'Confirm' }).click();
    // At 0 the new clip goes before the first one.
    assert.deepEqual(await sequences(page), [['a1', 'b1']]);
    await waitForFrame(page, 'record', 0);

    await drag(page, '.vl-seq-bar[data-index="0"]', '.vl-seq-bar[data-index="1"]');
    assert.deepEqual(await sequences(page), [['b1', 'a1']]);
    await page.screenshot({ path: join(OUT_DIR, 'vault-workspace-sequence.png') });

    await page.locator('.vl-seq-bar[data-index="1"]').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Delete clip' }).click();
    assert.deepEqual(await sequences(page), [['b1']]);

    // "Clear monitor" empties the Record without its hint; the next clip starts a new sequence.
    await page.locator('.vw-record .vw-stage').click({ button: 'right' });
    await page.screenshot({ path: join(OUT_DIR, 'vault-workspace-record-menu.png') });
    await page.getByRole('menuitem', { name: 'Clear monitor' }).click();
    assert.equal(await page.locator('.vw-record .vw-title').textContent(), 'Record');
    assert.equal(await page.locator('.vw-record .vw-hint').count(), 0);
    await drag(page, barOf(2, 0), '.vw-record .vw-stage');
    assert.equal(await dialog.getByLabel('New sequence').isChecked(), true);
    await dialog.getByRole('button', { name: 'Confirm' }).click();
    assert.deepEqual(await sequences(page), [['b1'], ['c1']]);
    assert.deepEqual(errors, []);
  });

  it('marks the Record: a split pop-up at In, Continue, then the range pop-up whose Snip cuts the sequence', async () => {
    const { page, errors } = await open();
    await waitForFrame(page, 'source', 0);
    await drag(page, barOf(1, 0), '.vw-record .vw-stage');
    await page.getByRole('dialog').getByRole('button', { name: 'Confirm' }).click();
    await waitForFrame(page, 'record', 1000);

    await page.locator('.vw-record .vw-label').click();
    await page.keyboard.press('i');
    const popup = page.locator('.vw-mark-pop[data-monitor="record"]');
    // Record times show as the time of day of the clip under them: B001 starts at 10:00:10:00.
    assert.equal(await popup.locator('.vw-mark-text').textContent(), '⊣ 10:00:10:00');
    assert.equal(await popup.getByRole('button', { name: 'Create edit (split)' }).getAttribute('title'), 'Split the clip into two here');
    await page.screenshot({ path: join(OUT_DIR, 'vault-workspace-record-split.png') });
    await popup.getByRole('button', { name: 'Continue' }).click();
    await popup.waitFor({ state: 'detached' });
    assert.equal((await stores(page)).suppressThumbnails, false);

    for (let i = 0; i < 5; i++) await page.keyboard.press('.');
    await page.locator('.vw-transport[data-monitor="record"] .vw-tc').filter({ hasText: '10:00:10:05' }).waitFor();
    await page.keyboard.press('o');
    assert.equal(await popup.locator('.vw-mark-text').textContent(), '10:00:10:00 – 10:00:10:05');
    await page.screenshot({ path: join(OUT_DIR, 'vault-workspace-record-range.png') });
    await popup.getByRole('button', { name: 'Snip' }).click();
    await popup.waitFor({ state: 'detached' });
    const snips = await page.evaluate((id) => window.vaultWorkspace.editsOf(id).sequences.map((s) => s.snips), SESSION);
    assert.deepEqual(snips, [[{ inMs: 0, outMs: 200 }]]);
    await page.locator('.vl-snip[title="Snip 1 — skipped on playback"]').waitFor();
    assert.deepEqual(errors, []);
  });

  it('plays the sequence over a snip by jumping from its In to its Out', async () => {
    const { page, errors } = await open();
    await waitForFrame(page, 'source', 0);
    await drag(page, barOf(1, 0), '.vw-record .vw-stage');
    await page.getByRole('dialog').getByRole('button', { name: 'Confirm' }).click();
    await waitForFrame(page, 'record', 1000);
    await page.evaluate((sessionId) => {
      const w = window.vaultWorkspace;
      const [sequence] = w.editsOf(sessionId).sequences;
      w.sessionEdits.setSequenceSnips(sessionId, sequence.id, [{ inMs: 1000, outMs: 2000 }]);
      // Every timecode the Record shows from now on.
      const shown = [];
      const tc = document.querySelector('.vw-transport[data-monitor="record"] .vw-tc');
      if (!tc) throw new Error('no Record timecode');
      new MutationObserver(() => shown.push(tc.textContent ?? '')).observe(tc, { childList: true, characterData: true, subtree: true });
      Object.assign(window, { recordShown: shown });
    }, SESSION);
    await page.locator('.vl-snip').waitFor();
    await page.locator('.vw-record .vw-label').click();
    await page.keyboard.press('Space');
    await page.waitForFunction(() => /** @type {any} */ (window).recordShown.some((t) => t >= '10:00:12:10'), null, { timeout: DEADLINE_MS });
    const shown = await page.evaluate(() => /** @type {string[]} */ (/** @type {any} */ (window).recordShown));
    // B001 starts at 10:00:10:00: the snip covers 10:00:11:00 to 10:00:12:00. Playing through it
    // would show some 25 of its frames; the jump shows at most the one or two before it lands.
    const inside = shown.filter((t) => t > '10:00:11:01' && t < '10:00:12:00');
    assert.ok(shown.some((t) => t > '10:00:10:05' && t < '10:00:11:00'), JSON.stringify(shown));
    assert.ok(inside.length <= 3, JSON.stringify(shown));

    // Single-monitor mode takes the Record away while it plays: the keys drive the Source again.
    await page.getByRole('button', { name: 'Dual monitor' }).click();
    await page.locator('.vw-shoot').click();
    await page.keyboard.press('Space');
    await page.locator('.vw-transport[data-monitor="source"][data-playing="true"]').waitFor({ timeout: DEADLINE_MS });
    assert.deepEqual(errors, []);
  });

  it('moves on to the angle’s next clip as a clip ends, and previews a lane’s key frame under the pointer', async () => {
    const { page, errors } = await open();
    await waitForFrame(page, 'source', 0);
    await page.locator('.vw-shoot').click();
    await page.keyboard.press('Space');
    await page.locator('.vw-source .vw-title').filter({ hasText: 'Source · A · clip 2' }).waitFor({ timeout: DEADLINE_MS });
    assert.equal(await page.locator('.vl-angle[data-angle="0"] .vl-bar.vl-current').getAttribute('data-clip'), '1');

    // C001 is an all-intra proxy of 80 frames; its lane bar spans the first 3.2 s of the scale.
    const bar = page.locator(barOf(2, 0));
    const box = await bar.boundingBox();
    assert.ok(box);
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const preview = page.locator('.vw-preview[data-kind="src"]');
    await preview.locator('img').waitFor({ timeout: DEADLINE_MS });
    assert.match((await preview.locator('.vw-preview-tc').textContent()) ?? '', /^10:00:0\d:\d\d$/);
    // Centred under the pointer, below the lane.
    const shown = await preview.boundingBox();
    assert.ok(shown && Math.abs(shown.x + shown.width / 2 - (box.x + box.width / 2)) < 2 && shown.y > box.y + box.height, JSON.stringify({ shown, box }));
    await page.screenshot({ path: join(OUT_DIR, 'vault-workspace-lane-preview.png') });
    await page.mouse.move(box.x + box.width / 2, box.y + 200);
    await preview.waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
  });

  it('shows the review asked for last when two resolutions finish in reverse order', async () => {
    const { page, errors } = await open();
    await waitForFrame(page, 'source', 0);
    const taken = () => page.waitForFunction(() => {
      let pending = null;
      window.vaultWorkspace.requestReview.subscribe((v) => (pending = v))();
      return pending === null;
    });
    await page.evaluate((sessionId) => {
      const w = window.vaultWorkspace;
      w.hold('rev-1', 'rev-2');
      w.requestReview.set({ sessionId, assetId: 'rev-1', name: 'Rev one' });
    }, SESSION);
    await taken();
    await page.evaluate((sessionId) => window.vaultWorkspace.requestReview.set({ sessionId, assetId: 'rev-2', name: 'Rev two' }), SESSION);
    await taken();
    await page.evaluate(() => window.vaultWorkspace.release('rev-2'));
    await page.waitForFunction(() => window.vaultWorkspace.settled.includes('rev-2'));
    await page.evaluate(() => window.vaultWorkspace.release('rev-1'));
    await page.waitForFunction(() => window.vaultWorkspace.settled.includes('rev-1'));
    // The later request's review, in review mode: run-c starts at frame 100.
    await waitForFrame(page, 'source', 100);
    assert.equal(await page.locator('.vl-review-bar').textContent(), 'Rev two');
    assert.equal(await page.locator('.vw-source .vw-title').textContent(), 'Source · Rev two');
    assert.deepEqual(errors, []);
  });

  it('in single-monitor mode ignores drags onto the Source, yet takes an asset dropped on the review lane', async () => {
    const { page, errors } = await open();
    await waitForFrame(page, 'source', 0);
    await drag(page, '.wh-asset[data-asset="rev-2"]', '.vl-review-lane .vl-track');
    await page.locator('.vl-review-bar').filter({ hasText: 'Rev two' }).waitFor();
    // run-c starts at frame 100.
    await waitForFrame(page, 'source', 100);

    await page.getByRole('button', { name: 'Dual monitor' }).click();
    await page.getByRole('button', { name: 'Single monitor' }).waitFor();
    assert.equal(await page.locator('.vw-record').count(), 0);

    await drag(page, barOf(2, 1), '.vw-source .vw-stage');
    await drag(page, '.wh-asset[data-asset="rev-1"]', '.vw-source .vw-stage');
    assert.equal(await page.locator('.vw-source .vw-title').textContent(), 'Source · Rev two');
    assert.equal(await page.evaluate(() => window.vaultWorkspace.settled.filter((id) => id === 'rev-1').length), 0);

    await page.evaluate(() => window.vaultWorkspace.fail('rev-3'));
    await drag(page, '.wh-asset[data-asset="rev-3"]', '.vl-review-lane .vl-track');
    await page.waitForFunction(() => window.vaultWorkspace.settled.includes('rev-3'));
    assert.equal(await page.locator('.vl-review-bar').textContent(), 'Rev two');

    await drag(page, '.wh-asset[data-asset="rev-1"]', '.vl-review-lane .vl-track');
    await page.locator('.vl-review-bar').filter({ hasText: 'Rev one' }).waitFor();
    // run-b starts at frame 30.
    await waitForFrame(page, 'source', 30);
    assert.equal(await page.locator('.vw-source .vw-title').textContent(), 'Source · Rev one');
    await page.screenshot({ path: join(OUT_DIR, 'vault-workspace-log.png') });
    assert.deepEqual(errors, []);
  });

  it('brings the newest sequence’s review along when it opens without one, without showing it', async () => {
    const { page, errors } = await open();
    await waitForFrame(page, 'source', 0);
    await page.evaluate(() => window.vaultWorkspace.leave());
    // The sidebar would write these; sequences made on the Record keep no review of their own.
    await page.evaluate((sessionId) => {
      const w = window.vaultWorkspace;
      const older = w.sessionEdits.createSequence(sessionId, { assetId: 'c1', name: 'Older', url: '', inMs: 0, outMs: 0, durMs: 3200 });
      const newer = w.sessionEdits.createSequence(sessionId, { assetId: 'c2', name: 'Newer', url: '', inMs: 0, outMs: 0, durMs: 1200 });
      const map = w.editsOf(sessionId);
      for (const s of map.sequences) {
        if (s.id === older) s.reviewAssetId = 'rev-1';
        if (s.id === newer) Object.assign(s, { reviewAssetId: 'rev-2', reviewName: 'Rev two', createdAt: s.createdAt + 1 });
      }
      localStorage.setItem('velkora.sessionEdits.v1', JSON.stringify({ [sessionId]: map }));
    }, SESSION);
    await page.reload();
    await page.waitForFunction(() => !!window.vaultWorkspace && window.__fakeCore.ready);
    await page.evaluate(
      ({ shoot, urls, assets, sessionId }) => window.vaultWorkspace.mountWorkspace({ shoot, urls, assets, sessionId }),
      { shoot: shoot(), urls, assets: ASSETS, sessionId: SESSION },
    );
    await page.locator('.vl-review-bar').filter({ hasText: 'Rev two' }).waitFor();
    assert.deepEqual(await page.evaluate(() => window.vaultWorkspace.settled), ['rev-2']);
    assert.equal(await page.locator('.vw-source .vw-title').textContent(), 'Source · A · clip 1');
    assert.deepEqual(errors, []);
  });

  it('takes requests of its own session only, and leaving resets what it published', async () => {
    const { page, errors } = await open();
    await waitForFrame(page, 'source', 0);
    const left = await page.evaluate(async (sessionId) => {
      const w = window.vaultWorkspace;
      const id = w.sessionEdits.createSequence(sessionId, { assetId: 'a1', name: 'A001.mov', url: '', inMs: 0, outMs: 0, durMs: 3200 });
      w.requestSubclip.set({ sessionId: 'other', sourceAssetId: 'a2', sourceName: 'A002.mov', inMs: 0, outMs: 500 });
      w.requestSequence.set({ sessionId, sequenceId: id, reviewAssetId: '', reviewName: '' });
      // The workspace acts on a store's change before the next task.
      await new Promise((resolve) => setTimeout(resolve, 0));
      let subclip = null;
      let sequence = null;
      w.requestSubclip.subscribe((v) => (subclip = v))();
      w.requestSequence.subscribe((v) => (sequence = v))();
      w.requestSubclip.set(null);
      return { subclip, sequence, id };
    }, SESSION);
    assert.deepEqual(left.subclip, { sessionId: 'other', sourceAssetId: 'a2', sourceName: 'A002.mov', inMs: 0, outMs: 500 });
    assert.equal(left.sequence, null);
    await page.waitForFunction(() => window.vaultWorkspace.stores().snipPanelData?.sequenceName === 'A001.mov');
    await page.evaluate((sessionId) =>
      window.vaultWorkspace.requestSubclip.set({ sessionId, sourceAssetId: '', sourceName: 'Lost', inMs: 0, outMs: 500 }), SESSION);
    await page.locator('.vw-error').filter({ hasText: 'This subclip has no source asset to load.' }).waitFor();

    // A mark pop-up holds hover previews back until the workspace is left.
    await page.locator('.vw-shoot').click();
    await page.keyboard.press('i');
    await page.keyboard.press('.');
    await page.locator('.vw-transport[data-monitor="source"] .vw-tc').filter({ hasText: '10:00:00:01' }).waitFor();
    await page.keyboard.press('o');
    assert.equal((await stores(page)).suppressThumbnails, true);
    await page.evaluate(() => {
      window.vaultWorkspace.hold('rev-2');
      window.vaultWorkspace.requestReview.set({ sessionId: 's1', assetId: 'rev-2', name: 'Late' });
    });

    await page.evaluate(() => window.vaultWorkspace.leave());
    const { sourceTcByAsset: _kept, ...reset } = await stores(page);
    assert.deepEqual(reset, {
      angleLayout: { folder: null, angles: [] },
      snipPanelData: null,
      suppressThumbnails: false,
      transcriptPanelAvailable: false,
    });
    // A resolution that lands after leaving changes nothing and breaks nothing.
    await page.evaluate(() => window.vaultWorkspace.release('rev-2'));
    await page.waitForFunction(() => window.vaultWorkspace.settled.includes('rev-2'));
    assert.equal(await page.locator('.vw-root').count(), 0);
    assert.deepEqual(errors, []);
  });
});
