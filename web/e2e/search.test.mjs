// Journeys of the transcript search panel in Chromium against the stand-in broker: the tenant's
// transcripts are indexed into the fake core's in-memory index on opening, searched as the user
// types (the page's clock paused, so the quiet before a search is counted, not waited for), and
// a picked hit becomes the workspace's seek request.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { join } from 'node:path';
import { transcriptIndex } from '../test/fakeTranscriptIndex.mjs';
import { MARKUP_SNIPPET, SEARCH_TENANT, SEARCH_TOKEN, searchBrokerSeed } from '../test/searchTranscripts.mjs';
import { makeMediaFixtures, openContext, OUT_DIR, startHarnessRig } from './rig.mjs';

describe('transcript search panel in the browser', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig<ReturnType<typeof makeMediaFixtures>>>>} */
  let rig;

  before(async () => {
    rig = await startHarnessRig('search.html', {
      settings: (stand) => ({ brokerEndpoint: stand.broker }),
      withPublic: true,
      beside: async () => makeMediaFixtures(),
    });
  });

  after(async () => {
    await rig?.close();
    rig?.beside.cleanup();
  });

  async function seed() {
    const { platform } = rig;
    const clip = rig.beside.clip;
    const objects = Object.fromEntries(
      ['as-interview', 'as-street'].map((id) => [`${SEARCH_TENANT}/${id}/variant-h264-proxy`, { path: clip, contentType: 'video/mp4' }]),
    );
    await platform.control(platform.store, 'state', { objects });
    await platform.control(platform.broker, 'state', searchBrokerSeed());
  }

  async function open() {
    const index = transcriptIndex();
    const opened = await openContext(
      rig.browser,
      rig.server.origin,
      { 'plugin:media|origin': { json: null } },
      { handlers: index.handlers, allow: [rig.platform.broker, rig.platform.store] },
    );
    const page = await opened.context.newPage();
    /** @type {string[]} */
    const warnings = [];
    page.on('console', (msg) => msg.type() === 'warning' && warnings.push(msg.text()));
    await page.clock.install();
    await page.goto(`${rig.server.origin}/search.html?token=${SEARCH_TOKEN}&tenant=${SEARCH_TENANT}`);
    await page.waitForFunction(() => !!window.search && window.__fakeCore.ready);
    return { ...opened, page, warnings, index };
  }

  /** @param {import('playwright-core').Page} page */
  async function openPanel(page) {
    await page.evaluate(() => window.search.open());
    await page.waitForFunction(() => {
      const button = [...document.querySelectorAll('.sp-head button')].find((b) => b.textContent?.trim() === 'Re-index');
      return !!button && !(/** @type {HTMLButtonElement} */ (button).disabled);
    });
  }

  /** @param {import('playwright-core').Page} page @param {string} text */
  async function search(page, text) {
    const before = await searchCalls(page);
    await page.fill('.sp-field', text);
    await page.clock.runFor(140);
    if (text.trim().length >= 2) {
      await page.waitForFunction((n) => window.__fakeCore.calls.filter((c) => c.cmd === 'transcript_search').length > n, before);
      await page.waitForFunction(() => document.querySelectorAll('.sp-clip, .sp-hint').length > 0);
    }
  }

  /** @param {import('playwright-core').Page} page */
  const searchCalls = (page) => page.evaluate(() => window.__fakeCore.calls.filter((c) => c.cmd === 'transcript_search').length);

  /** @param {import('playwright-core').Page} page @param {string} selector */
  const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent?.trim() ?? ''));

  /** @param {{ method: string, params: any }[]} calls */
  const brokerCounts = (calls) => ({
    listings: calls.filter((c) => c.method === 'GraphQuery' && c.params.kind === 'qrv:Transcript').length,
    fetched: calls.filter((c) => c.method === 'GetTranscript').map((c) => c.params.transcript_id),
  });

  async function brokerCalls() {
    const log = /** @type {{ calls: { method: string, params: any }[] }} */ (await rig.platform.control(rig.platform.broker, 'log'));
    return log.calls;
  }

  it('indexes what is missing on opening, finds, filters, shows markup as text and picks a hit', async () => {
    await seed();
    const { page, handled, errors, blocked, warnings, context } = await open();
    await openPanel(page);

    const first = brokerCounts(await brokerCalls());
    assert.equal(first.listings, 1);
    assert.deepEqual(first.fetched, ['tr-interview', 'tr-street', 'tr-silent', 'tr-orphan', 'tr-unreadable']);
    assert.deepEqual(
      handled
        .filter((c) => c.cmd === 'transcript_index_upsert')
        .map((c) => /** @type {import('../src/core').TranscriptIndexUpsertArgs} */ (/** @type {unknown} */ (c.args)))
        .map((a) => [a.transcriptId, a.assetId, a.utterances.length]),
      [
        ['tr-interview', 'as-interview', 3],
        ['tr-street', 'as-street', 1],
        ['tr-silent', 'as-silent', 0],
        ['tr-orphan', 'unknown', 1],
      ],
    );
    assert.deepEqual(warnings.filter((w) => w.startsWith('[search] index failed for')), [
      '[search] index failed for tr-unreadable: transcript store unavailable',
    ]);
    assert.equal(await page.locator('.sp-field').evaluate((el) => el === document.activeElement), true);
    await page.screenshot({ path: join(OUT_DIR, 'search-empty.png') });

    // Counted on the page's own clock: one letter never searches; two search once, after 140 ms of quiet.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.fill('.sp-field', 'a');
    await page.clock.runFor(1000);
    assert.equal(await searchCalls(page), 0);
    await page.fill('.sp-field', 's');
    await page.clock.runFor(100);
    await page.type('.sp-field', 't');
    await page.clock.runFor(139);
    assert.equal(await searchCalls(page), 0);
    await page.clock.runFor(1);
    await page.waitForFunction(() => window.__fakeCore.calls.some((c) => c.cmd === 'transcript_search'));
    await page.clock.runFor(1000);
    assert.deepEqual(
      await page.evaluate(() => window.__fakeCore.calls.filter((c) => c.cmd === 'transcript_search').map((c) => c.args)),
      [{ query: 'st', limit: 500 }],
    );

    await search(page, 'stop');
    assert.deepEqual(await texts(page, '.sp-clip-name'), ['Interview_01.mp4', 'Street_02.mp4', 'unknown']);
    assert.deepEqual(await texts(page, '.sp-summary'), ['4 matches across 3 clips']);
    assert.deepEqual(await texts(page, '.sp-chip'), ['Speaker 1', 'Speaker A']);
    assert.deepEqual(await texts(page, '.sp-mark'), ['stop', 'stop', 'stopped', 'stops', 'stopwatch']);
    // The clips with a proxy play their hits; the one without an asset shows the placeholder.
    await page.waitForFunction(() => document.querySelectorAll('.sp-hit video').length === 3);
    await page.waitForFunction(() => [...document.querySelectorAll('video')].every((v) => v.readyState >= 2));
    assert.deepEqual(await texts(page, '.hp-placeholder'), ['▶']);
    await page.screenshot({ path: join(OUT_DIR, 'search-results.png') });

    await page.click('.sp-chip:text("Speaker 1")');
    assert.deepEqual(await texts(page, '.sp-summary'), ['1 match across 1 clip · 1 speaker']);
    await page.screenshot({ path: join(OUT_DIR, 'search-speaker.png') });
    await page.click('.sp-clear');

    // A click (with no second one) opens a preview up with controls.
    await page.click('.sp-hit .hp-box >> nth=0');
    await page.clock.runFor(220);
    await page.waitForSelector('.hp-expanded video[controls]');
    await page.screenshot({ path: join(OUT_DIR, 'search-preview.png') });
    await page.click('.hp-shrink');

    await search(page, 'slate');
    assert.equal(await page.locator('.sp-snippet img').count(), 0);
    assert.deepEqual(await texts(page, '.sp-snippet'), [MARKUP_SNIPPET]);
    assert.equal(await page.evaluate(() => /** @type {any} */ (window).__pwned), undefined);

    await search(page, 'nobody said this');
    assert.deepEqual(await texts(page, '.sp-hint'), ['No matches for “nobody said this”.']);
    await page.screenshot({ path: join(OUT_DIR, 'search-none.png') });

    await search(page, 'stop');
    await page.click('.sp-hit .sp-time >> nth=0');
    assert.equal(await page.evaluate(() => window.search.isOpen()), false);
    assert.deepEqual(await page.evaluate(() => window.search.seekIntent()), {
      assetId: 'as-interview',
      name: 'Interview_01.mp4',
      startMs: Math.round(1000 + (16 / 41) * 4000),
    });
    assert.deepEqual(errors, []);
    assert.deepEqual(blocked, []);
    await context.close();
  });

  it('reopening asks for the listing and the ids only; Re-index empties the index first', async () => {
    await seed();
    const { page, handled, errors, context } = await open();
    await openPanel(page);
    await page.click('.sp-close');
    const before = (await brokerCalls()).length;
    const handledBefore = handled.length;

    await openPanel(page);
    const again = brokerCounts((await brokerCalls()).slice(before));
    const reopened = handled.slice(handledBefore).map((c) => c.cmd);
    assert.equal(again.listings, 1);
    // The unreadable transcript is still missing, so it alone is asked for again.
    assert.deepEqual(again.fetched, ['tr-unreadable']);
    assert.deepEqual(reopened, ['transcript_indexed_ids']);

    // A held transcript keeps the run going long enough to see its progress.
    await search(page, 'stop');
    await rig.platform.control(rig.platform.broker, 'fault', { kind: 'hold', method: 'GetTranscript' });
    const handledReindex = handled.length;
    await page.click('.sp-head button:text("Re-index")');
    await page.waitForFunction(() => document.querySelector('.sp-status')?.textContent === 'Indexing transcripts… (0/5)');
    await page.screenshot({ path: join(OUT_DIR, 'search-indexing.png') });
    await rig.platform.control(rig.platform.broker, 'fault', { kind: 'release' });
    await page.waitForFunction(() => !document.querySelector('.sp-status'));
    const reindexed = handled.slice(handledReindex).map((c) => c.cmd);
    assert.deepEqual(reindexed.slice(0, 2), ['transcript_search_clear', 'transcript_indexed_ids']);
    assert.equal(reindexed.filter((c) => c === 'transcript_index_upsert').length, 4);
    // The query was searched again on the rebuilt index.
    assert.equal(reindexed.at(-1), 'transcript_search');
    assert.deepEqual(errors, []);
    await context.close();
  });
});
