// Journeys through the core module in Chromium: commands and events over the fake core,
// and media sources through the loopback media server.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import {
  MEDIA_TOKEN,
  buildHarness,
  launchChromium,
  makeMediaFixtures,
  openContext,
  startServer,
} from './rig.mjs';

describe('core module in the browser', () => {
  let harness;
  let media;
  let server;
  let browser;

  before(async () => {
    [harness, browser] = await Promise.all([buildHarness(), launchChromium()]);
    media = makeMediaFixtures();
    server = await startServer({ root: harness.dir, mediaDir: media.dir });
  });

  after(async () => {
    await browser?.close();
    await server?.close();
    harness?.cleanup();
    media?.cleanup();
  });

  /** @param {import('./fakeCore').FakeAnswers} answers */
  async function open(answers) {
    const opened = await openContext(browser, server.origin, answers);
    const page = await opened.context.newPage();
    await page.goto(server.origin + '/');
    await page.waitForFunction(() => window.harness && window.__fakeCore.ready);
    return { ...opened, page };
  }

  it('answers JSON, null, raw bytes and failure texts as the core sent them', async () => {
    const { context, page, errors } = await open({
      trace_start: { json: '/data/traces/trace.ndjson' },
      trace_stop: { json: null },
      read_local_range: { bytes: [0, 1, 254, 255] },
      set_content_protection: { fail: 'screen-capture exclusion is not supported on this platform' },
      'plugin:dialog|open': { json: ['/a', '/b'] },
    });
    const answers = await page.evaluate(async () => {
      const h = window.harness;
      const bytes = await h.readLocalRange('asset://localhost/%2Fa', 0, 4);
      const failure = await h.setContentProtection(true).catch((e) => e);
      return {
        path: await h.traceStart(),
        stop: await h.traceStop(),
        bytesIsUint8Array: bytes instanceof Uint8Array,
        bytes: [...bytes],
        failureType: typeof failure,
        failure,
        picked: await h.dialog.open({ multiple: true }),
      };
    });
    assert.deepEqual(answers, {
      path: '/data/traces/trace.ndjson',
      stop: null,
      bytesIsUint8Array: true,
      bytes: [0, 1, 254, 255],
      failureType: 'string',
      failure: 'screen-capture exclusion is not supported on this platform',
      picked: ['/a', '/b'],
    });
    const calls = await page.evaluate(() => window.__fakeCore.calls.map((c) => [c.cmd, c.args]));
    assert.deepEqual(calls.slice(1), [
      ['read_local_range', { src: 'asset://localhost/%2Fa', start: 0, length: 4 }],
      ['set_content_protection', { enabled: true }],
      ['trace_start', {}],
      ['trace_stop', {}],
      ['plugin:dialog|open', { multiple: true }],
    ]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('delivers progress events of its own job while the command runs, and none after', async () => {
    /** @type {(progressId: string, loaded: number) => import('./fakeCore').FakeEvent} */
    const progress = (progressId, loaded) => ['velkora-upload-progress', { progressId, loaded, total: 10 }];
    const { context, page } = await open({
      velkora_upload_file: { json: null, events: [progress('up_1', 5), progress('up_2', 7), progress('up_1', 10)] },
    });
    const seen = await page.evaluate(async () => {
      const seen = [];
      await window.harness.velkoraUploadFile(
        { srcPath: '/a.mp4', uploadUrl: 'https://store.example/put', progressId: 'up_1' },
        (p) => seen.push(p.loaded),
      );
      // Once the page is ready an event reaches its handlers before emit returns, so a
      // subscription left behind would have taken this one already.
      window.__fakeCore.emit('velkora-upload-progress', { progressId: 'up_1', loaded: 99, total: 10 });
      return seen;
    });
    assert.deepEqual(seen, [5, 10]);
    await context.close();
  });

  it('plays local files and page media through the loopback media server', async () => {
    const { context, page, errors } = await open({
      'plugin:media|origin': { json: { origin: server.origin, token: MEDIA_TOKEN } },
    });
    const played = await page.evaluate(async (clip) => {
      const h = window.harness;
      const video = /** @type {HTMLVideoElement} */ (document.getElementById('player'));
      const loaded = () =>
        new Promise((resolve, reject) => {
          video.onloadedmetadata = () => resolve({ duration: video.duration, width: video.videoWidth, src: video.src });
          video.onerror = () => reject(new Error(`media error ${video.error?.code} for ${video.src}`));
        });
      const local = loaded();
      await h.setMediaSource(video, h.convertFileSrc(clip));
      const first = await local;
      const fetched = await fetch(h.convertFileSrc(clip)).then(() => 'fetched', (e) => String(e));
      return { first, fetched };
    }, media.clip);
    assert.equal(played.first.width, 160);
    assert.ok(Math.abs(played.first.duration - 1) < 0.1, `duration ${played.first.duration}`);
    assert.equal(
      played.first.src,
      `${server.origin}/asset/${MEDIA_TOKEN}/${encodeURIComponent(media.clip)}`,
    );
    assert.ok(server.requests.some((r) => r.startsWith(`GET /asset/${MEDIA_TOKEN}/`)));
    assert.notEqual(played.fetched, 'fetched', 'fetch keeps the asset scheme');
    assert.deepEqual(errors.filter((e) => !e.includes('asset://')), []);
    await context.close();
  });
});
