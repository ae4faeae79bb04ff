// Journeys through the built page (dist/) with the fake core and no network.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { DIST_DIR, OUT_DIR, launchChromium, openContext, startServer } from './rig.mjs';

describe('built page', () => {
  let server;
  let browser;

  before(async () => {
    assert.ok(existsSync(join(DIST_DIR, 'index.html')), 'run "npm run build" first: dist/index.html is missing');
    server = await startServer();
    browser = await launchChromium();
    mkdirSync(OUT_DIR, { recursive: true });
  });

  after(async () => {
    await browser?.close();
    await server?.close();
  });

  it('renders with its bundled fonts, reaches nothing outside, and reports ready once', async () => {
    const dataDir = '/home/u/.local/share/com.velkora.desktop';
    const sessionsMirror = `${dataDir}/durable-edit-sessions.json`;
    const labelsMirror = `${dataDir}/durable-audio-labels.json`;
    const editsMirror = `${dataDir}/durable-session-edits.json`;
    const { context, blocked, errors } = await openContext(
      browser,
      server.origin,
      {
        purge_cache_older_than: { json: { files_removed: 0, bytes_freed: 0 } },
        session_read_all: { json: null },
        set_current_uid: { json: null },
        'plugin:path|resolve_directory': { json: dataDir },
        save_text_file: { json: null },
      },
      {
        handlers: {
          'plugin:path|join': (/** @type {{ paths: string[] }} */ { paths }) => paths.join('/'),
          // The edit sessions' file holds an empty list; the labels have none yet.
          read_text_file: (/** @type {{ path: string }} */ { path }) => {
            if (path === sessionsMirror) return '[]';
            throw new Error(`No such file: ${path}`);
          },
        },
      },
    );
    const page = await context.newPage();
    await page.goto(server.origin + '/');
    await page.locator('.login-screen').waitFor();

    const fonts = await page.evaluate(async () => {
      const faces = ['400 16px Montserrat', '500 16px Montserrat', '600 16px Montserrat', '700 16px Montserrat',
        '400 16px "Reddit Mono"', '500 16px "Reddit Mono"'];
      /** @type {[string, number][]} */
      const loaded = [];
      for (const face of faces) loaded.push([face, (await document.fonts.load(face, 'Velkora 0123')).length]);
      await document.fonts.ready;
      return {
        loaded,
        bodyFont: getComputedStyle(document.body).fontFamily,
        bodyBackground: getComputedStyle(document.body).backgroundColor,
        title: document.title,
        favicon: document.querySelector('link[rel="icon"]')?.getAttribute('type'),
      };
    });
    for (const [face, count] of fonts.loaded) assert.ok(count > 0, `${face} did not load`);
    assert.match(fonts.bodyFont, /^Montserrat,/);
    assert.equal(fonts.bodyBackground, 'rgb(18, 19, 38)');
    assert.equal(fonts.title, 'Velkora');
    assert.equal(fonts.favicon, 'image/svg+xml');

    const fontFiles = server.requests.filter((r) => r.endsWith('.woff2'));
    assert.ok(fontFiles.some((r) => /\/assets\/Montserrat-700-latin-[\w-]+\.woff2$/.test(r)), fontFiles.join('\n'));
    assert.ok(fontFiles.some((r) => /\/assets\/RedditMono-500-latin-[\w-]+\.woff2$/.test(r)), fontFiles.join('\n'));

    await page.screenshot({ path: join(OUT_DIR, 'page.png') });
    // The durable mirrors of the edit sessions, the audio labels and the vault's session edits write
    // once they have read their files.
    await page.waitForFunction(() => window.__fakeCore.calls.filter((c) => c.cmd === 'save_text_file').length === 3);
    const calls = await page.evaluate(() => window.__fakeCore.calls);
    assert.deepEqual(
      calls.map((c) => [c.cmd, c.method, c.contentType]).sort(),
      [
        // The playback diagnostics recorder stamps its events with the build's version.
        ['plugin:app|version', 'POST', 'application/json'],
        ['plugin:event|ready', 'POST', 'application/json'],
        ...Array(6).fill(['plugin:path|join', 'POST', 'application/json']),
        ...Array(6).fill(['plugin:path|resolve_directory', 'POST', 'application/json']),
        ['purge_cache_older_than', 'POST', 'application/json'],
        ...Array(3).fill(['read_text_file', 'POST', 'application/json']),
        ...Array(3).fill(['save_text_file', 'POST', 'application/json']),
        ['session_read_all', 'POST', 'application/json'],
        ['set_current_uid', 'POST', 'application/json'],
      ],
    );
    const joined = (/** @type {string} */ name) => ['plugin:path|join', { paths: [dataDir, name] }];
    const appData = ['plugin:path|resolve_directory', { directory: 'appData' }];
    // In the order of their JSON text, as the mirrors' calls interleave as they please.
    const byText = (/** @type {unknown} */ a, /** @type {unknown} */ b) => JSON.stringify(a).localeCompare(JSON.stringify(b));
    assert.deepEqual(calls.filter((c) => c.cmd !== 'plugin:event|ready').map((c) => [c.cmd, c.args]).sort(byText), [
      ['plugin:app|version', {}],
      joined('durable-audio-labels.json'),
      joined('durable-audio-labels.json'),
      joined('durable-edit-sessions.json'),
      joined('durable-edit-sessions.json'),
      joined('durable-session-edits.json'),
      joined('durable-session-edits.json'),
      ...Array(6).fill(appData),
      ['purge_cache_older_than', { days: 3 }],
      ['read_text_file', { path: labelsMirror }],
      ['read_text_file', { path: sessionsMirror }],
      ['read_text_file', { path: editsMirror }],
      ['save_text_file', { path: labelsMirror, contents: '{}' }],
      ['save_text_file', { path: sessionsMirror, contents: '[]' }],
      ['save_text_file', { path: editsMirror, contents: '{}' }],
      ['session_read_all', {}],
      ['set_current_uid', { uid: null }],
    ]);
    assert.deepEqual(blocked, []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('serves the blackout page black under the policy nonce', async () => {
    const { context, errors } = await openContext(browser, server.origin);
    const page = await context.newPage();
    await page.goto(server.origin + '/blackout.html');
    const look = await page.evaluate(() => ({
      html: getComputedStyle(document.documentElement).backgroundColor,
      body: getComputedStyle(document.body).backgroundColor,
      height: document.body.getBoundingClientRect().height,
      children: document.body.children.length,
      scripts: document.scripts.length,
    }));
    assert.deepEqual(look, { html: 'rgb(0, 0, 0)', body: 'rgb(0, 0, 0)', height: 800, children: 0, scripts: 0 });
    assert.deepEqual(errors, []);
    await context.close();
  });
});
