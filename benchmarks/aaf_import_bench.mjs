#!/usr/bin/env node
// The AAF import dialog's result in Chromium: a feature's cut of 5,000 cuts (every third one
// multicam, half of them relinking) imported and shown, timed from the click on "Import" to the
// first paint after the result view is in the page, against as many plain text rows (the same
// texts, made beforehand) put in a list of the same size, in the same page. The reader's and
// the scan's answers are made before the clock starts, so the page's own work (reading and
// parsing the answers, matching, the view) is what is measured. Prints the median of each and
// their ratio (goal: at most 2).
//
//   node benchmarks/aaf_import_bench.mjs [--cuts 5000] [--rounds 5]
//
// Not a test: it prints figures and never fails on them. Needs `npm ci` in web/ and Chromium.

import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { median, option, WEB_DIR } from './page_bench_support.mjs';

const CUTS = option('--cuts', 5000);
const ROUNDS = option('--rounds', 5);

const { buildHarness, launchChromium, openContext, startServer } = await import(pathToFileURL(join(WEB_DIR, 'e2e/rig.mjs')).href);
const { manyCuts } = await import(pathToFileURL(join(WEB_DIR, 'test/fakeAafCore.mjs')).href);

/** In the page: resolves after the frame that follows now has been painted. */
function afterPaintSource() {
  return () =>
    new Promise((resolve) => {
      requestAnimationFrame(() => {
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve(undefined);
        channel.port2.postMessage(null);
      });
    });
}

/** In the page: one import through the dialog, from the click to the painted result. */
async function importOnce() {
  const afterPaint = /** @type {any} */ (window).afterPaint;
  const target = /** @type {HTMLElement} */ (document.getElementById('app'));
  localStorage.setItem('velkora.aafImport.paths', JSON.stringify({ aafPath: '/aaf/reel-1.aaf', folder: '/rushes' }));
  const dlg = window.aafImport.mountAafImport(target);
  await afterPaint();
  const shown = new Promise((resolve) => {
    const watch = new MutationObserver(() => {
      if (!document.querySelector('.aim-result')) return;
      watch.disconnect();
      resolve(undefined);
    });
    watch.observe(target, { childList: true, subtree: true });
  });
  const start = performance.now();
  /** @type {HTMLButtonElement} */ (document.querySelector('.aim-import')).click();
  await shown;
  await afterPaint();
  const ms = performance.now() - start;
  const rows = document.querySelectorAll('.aim-cut').length;
  const tile = document.querySelector('.aim-tile-cuts .aim-tile-value')?.textContent ?? '';
  dlg.destroy();
  return { ms, rows, tile };
}

/** In the page: the same number of rows as plain text in a list of the same size. */
async function plainOnce(/** @type {string[]} */ texts) {
  const afterPaint = /** @type {any} */ (window).afterPaint;
  const target = /** @type {HTMLElement} */ (document.getElementById('app'));
  await afterPaint();
  const start = performance.now();
  const list = document.createElement('div');
  list.style.cssText = 'width: 730px; max-height: 520px; overflow: auto; font-size: 12px';
  for (const text of texts) {
    const row = document.createElement('div');
    row.textContent = text;
    list.append(row);
  }
  target.append(list);
  await afterPaint();
  const ms = performance.now() - start;
  list.remove();
  return { ms, rows: texts.length };
}

const { timeline, scan } = manyCuts(CUTS);
const readerText = JSON.stringify(timeline);
const texts = timeline.compositions[0].tracks[0].rows.map(
  (row, i) => `${i + 1} ${row.src_name} src ${row.src_start_fr} len ${row.length_fr} …${row.src_mob_id.slice(-8)} ${i % 2 ? 'missing' : '✓'}`,
);

const [harness, browser] = await Promise.all([buildHarness({ page: 'aafImport.html' }), launchChromium()]);
const server = await startServer({ root: harness.dir });
try {
  const { context } = await openContext(browser, server.origin);
  const page = await context.newPage();
  await page.goto(`${server.origin}/aafImport.html`);
  await page.waitForFunction(() => !!window.aafImport && window.__fakeCore.ready);
  await page.evaluate(`window.afterPaint = (${afterPaintSource.toString()})()`);
  // The two answers as the host sends them (JSON texts), made once: what is timed is the page
  // reading them, not the fake core making them.
  await page.evaluate(
    ({ read, scan }) => {
      const answers = /** @type {Record<string, string>} */ ({ read_aaf: read, scan_relink_index: scan });
      const send = window.fetch.bind(window);
      window.fetch = async (input, init) => {
        const cmd = decodeURIComponent(String(input).replace('ipc://localhost/', ''));
        if (!(cmd in answers)) return send(input, init);
        return new Response(answers[cmd], { headers: { 'Content-Type': 'application/json' } });
      };
    },
    { read: JSON.stringify(readerText), scan: JSON.stringify(scan) },
  );

  const times = { dialog: /** @type {number[]} */ ([]), plain: /** @type {number[]} */ ([]) };
  let madeRows = 0;
  // One round of each first, so that neither pays for the page's first layout of its kind.
  await page.evaluate(importOnce);
  await page.evaluate(plainOnce, texts);
  for (let round = 0; round < ROUNDS; round++) {
    const dialog = await page.evaluate(importOnce);
    if (dialog.tile !== `${Math.ceil(CUTS / 2)}/${CUTS}`) throw new Error(`the result counted ${dialog.tile} cuts`);
    madeRows = dialog.rows;
    times.dialog.push(dialog.ms);
    times.plain.push((await page.evaluate(plainOnce, texts)).ms);
  }
  const dialogMs = median(times.dialog);
  const plainMs = median(times.plain);
  console.log(`${CUTS} cuts (${readerText.length} characters from the reader), ${madeRows} rows made for the view`);
  console.log(`  import to painted result (median of ${ROUNDS}): ${dialogMs.toFixed(1)} ms`);
  console.log(`  plain text rows (median of ${ROUNDS}):          ${plainMs.toFixed(1)} ms`);
  console.log(`  ratio result/plain: ${(dialogMs / plainMs).toFixed(2)}x (goal <= 2x)`);
  await context.close();
} finally {
  await browser.close();
  await server.close();
  harness.cleanup();
}
