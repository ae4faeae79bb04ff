// The page test rig: the built page served from a loopback server, Debian's Chromium
// driven by playwright-core with every other address blocked, and a fake core installed
// before any page script runs.

import { execFileSync } from 'node:child_process';
import { createReadStream, existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const WEB_DIR = fileURLToPath(new URL('..', import.meta.url));
export const DIST_DIR = join(WEB_DIR, 'dist');
export const OUT_DIR = join(WEB_DIR, 'e2e', 'out');
export const MEDIA_TOKEN = '0123456789abcdef0123456789abcdef';
const STYLE_NONCE = 'rignonce0123456789';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.jpg': 'image/jpeg',
  '.woff2': 'font/woff2',
  '.mp4': 'video/mp4',
  '.json': 'application/json',
};

/** The page's content security policy, with the loopback origin for media and images. */
function csp(origin) {
  return [
    "default-src 'self'",
    "script-src 'self'",
    `style-src 'self' 'unsafe-inline' 'nonce-${STYLE_NONCE}'`,
    `img-src 'self' data: https: ${origin}`,
    `media-src 'self' ${origin}`,
    "connect-src 'self' https: wss: ipc:",
    "font-src 'self' data:",
  ].join('; ');
}

function sendFile(req, res, file, type) {
  const size = statSync(file).size;
  const headers = { 'Content-Type': type, 'Accept-Ranges': 'bytes', 'Cache-Control': 'no-store' };
  const range = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? '');
  if (range && size > 0) {
    const start = range[1] === '' ? Math.max(0, size - Number(range[2])) : Number(range[1]);
    const end = range[1] === '' || range[2] === '' ? size - 1 : Math.min(Number(range[2]), size - 1);
    if (start > end) {
      res.writeHead(416, { 'Content-Range': `bytes */${size}` }).end();
      return;
    }
    res.writeHead(206, { ...headers, 'Content-Length': end - start + 1, 'Content-Range': `bytes ${start}-${end}/${size}` });
    if (req.method === 'HEAD') res.end();
    else createReadStream(file, { start, end }).pipe(res);
    return;
  }
  res.writeHead(200, { ...headers, 'Content-Length': size });
  if (req.method === 'HEAD') res.end();
  else createReadStream(file).pipe(res);
}

/**
 * Serves `root` as the page's origin (an unknown path answers index.html, as the desktop
 * host does) and plays the host's loopback media server: /asset/<token>/<encoded path>
 * for files under `mediaDir`, /page/<token>/<path> for the page's own files.
 * @param {{ root?: string, mediaDir?: string | null }} [options]
 */
export async function startServer({ root = DIST_DIR, mediaDir = null } = {}) {
  const requests = [];
  const server = createServer((req, res) => {
    const url = new URL(/** @type {string} */ (req.url), 'http://x');
    requests.push(`${req.method} ${url.pathname}`);
    const [, kind, token, ...rest] = url.pathname.split('/');
    if ((kind === 'asset' || kind === 'page') && token === MEDIA_TOKEN) {
      const file =
        kind === 'asset' ? decodeURIComponent(rest.join('/')) : join(root, ...rest.map(decodeURIComponent));
      const allowed = kind === 'asset' ? mediaDir : root;
      if (!allowed || !resolve(file).startsWith(resolve(allowed) + sep) || !existsSync(file)) {
        res.writeHead(404).end();
        return;
      }
      sendFile(req, res, file, TYPES[extname(file)] ?? 'application/octet-stream');
      return;
    }
    let file = resolve(join(root, decodeURIComponent(url.pathname)));
    if (!file.startsWith(resolve(root) + sep) || !existsSync(file) || statSync(file).isDirectory()) {
      file = join(root, 'index.html');
    }
    const type = TYPES[extname(file)] ?? 'application/octet-stream';
    if (type.startsWith('text/html')) {
      const html = readFileSync(file, 'utf8').replaceAll('__VELKORA_STYLE_NONCE__', STYLE_NONCE);
      res.writeHead(200, {
        'Content-Type': type,
        'Content-Security-Policy': csp(origin),
        'X-Content-Type-Options': 'nosniff',
        'Cache-Control': 'no-store',
      });
      res.end(html);
      return;
    }
    sendFile(req, res, file, type);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(null)));
  const address = /** @type {import('node:net').AddressInfo} */ (server.address());
  const origin = `http://127.0.0.1:${address.port}`;
  return {
    origin,
    requests,
    close: () => new Promise((ok) => server.close(ok)),
  };
}

export async function launchChromium() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: false,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
}

/**
 * A fresh browser context whose pages reach only `origin` (everything else is aborted and
 * listed in `blocked`), with the fake core installed and console errors collected.
 * @param {import('playwright-core').Browser} browser
 * @param {string} origin
 * @param {import('./fakeCore').FakeAnswers} [coreAnswers]
 */
export async function openContext(browser, origin, coreAnswers = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  /** @type {string[]} */
  const blocked = [];
  /** @type {string[]} */
  const errors = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(origin + '/')) return route.continue();
    blocked.push(url);
    return route.abort('blockedbyclient');
  });
  await context.addInitScript({ content: fakeCoreScript(coreAnswers) });
  context.on('page', (page) => {
    page.on('console', (msg) => msg.type() === 'error' && errors.push(msg.text()));
    page.on('pageerror', (err) => errors.push(String(err)));
  });
  return { context, blocked, errors };
}

/**
 * The fake core: answers the page's ipc requests from `answers` ({json}, {bytes}, {fail},
 * optionally with {events} sent while the command runs), records every call, and holds
 * events back until the page reports that it is ready, like the desktop host.
 */
/** @param {import('./fakeCore').FakeAnswers} answers */
export function fakeCoreScript(answers) {
  return `(${installFakeCore.toString()})(${JSON.stringify(answers)});`;
}

/** @param {import('./fakeCore').FakeAnswers} answers */
function installFakeCore(answers) {
  const realFetch = window.fetch.bind(window);
  /** @type {import('./fakeCore').FakeCore} */
  const core = {
    calls: [],
    answers: { 'plugin:event|ready': { json: null }, ...answers },
    ready: false,
    held: [],
    emit(name, payload) {
      const text = JSON.stringify(payload);
      if (core.ready) window.__velkoraEvent?.(name, text);
      else core.held.push([name, text]);
    },
  };
  window.__fakeCore = core;
  window.fetch = async (input, init = {}) => {
    const url = input instanceof Request ? input.url : String(input);
    if (!url.startsWith('ipc://localhost/')) return realFetch(input, init);
    if (typeof init.body !== 'string') throw new TypeError('ipc bodies must be JSON text');
    const cmd = decodeURIComponent(url.slice('ipc://localhost/'.length));
    core.calls.push({
      cmd,
      args: JSON.parse(init.body),
      method: init.method,
      contentType: new Headers(init.headers).get('Content-Type'),
    });
    const answer = core.answers[cmd];
    if (cmd === 'plugin:event|ready' && !core.ready) {
      core.ready = true;
      setTimeout(() => {
        for (const [name, text] of core.held.splice(0)) window.__velkoraEvent?.(name, text);
      });
    }
    if (!answer) return new Response(`unknown command ${cmd}`, { status: 404 });
    for (const [name, payload] of answer.events ?? []) core.emit(name, payload);
    if ('fail' in answer) return new Response(answer.fail, { status: 500 });
    if ('bytes' in answer) {
      return new Response(new Uint8Array(answer.bytes), {
        headers: { 'Content-Type': 'application/octet-stream' },
      });
    }
    return new Response(answer.json === null ? '' : JSON.stringify(answer.json), {
      headers: { 'Content-Type': 'application/json' },
    });
  };
}

/** Small media made for this run: a one-second 160×90 H.264 MP4 with AAC audio. */
export function makeMediaFixtures() {
  const dir = mkdtempSync(join(tmpdir(), 'velkora-e2e-media-'));
  const clip = join(dir, 'Day 1 #A.mp4');
  execFileSync('ffmpeg', [
    '-v', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc2=s=160x90:r=25:d=1',
    '-f', 'lavfi', '-i', 'sine=f=440:r=48000:d=1',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest',
    '-movflags', '+faststart', clip,
  ]);
  return { dir, clip, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

/** Builds the test harness page (the core module alone) into a temporary folder. */
export async function buildHarness() {
  const { build } = await import('vite');
  const outDir = mkdtempSync(join(tmpdir(), 'velkora-e2e-harness-'));
  await build({
    configFile: false,
    root: join(WEB_DIR, 'e2e', 'harness'),
    logLevel: 'warn',
    build: { outDir, emptyOutDir: true },
  });
  return { dir: outDir, cleanup: () => rmSync(outDir, { recursive: true, force: true }) };
}
