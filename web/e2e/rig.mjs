// The page test rig: the built page served from a loopback server under the application's
// content security policy, Debian's Chromium driven by playwright-core with every other address
// blocked (but for the stand-in platform, whose certificate it accepts), and a fake core
// installed before any page script runs.

import { execFileSync, spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { createReadStream, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { loadSettings, pageSettings } from '../build/settings.mjs';
import { buildPlatform } from '../test/platform/build.mjs';
import { nodeRequest } from '../test/nodeRequest.mjs';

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

/**
 * The content security policy the application compiles in (read from its one definition in
 * the core), before the host's additions to each page.
 */
export function basePolicy() {
  const header = readFileSync(join(WEB_DIR, '..', 'src', 'context', 'app_config.h'), 'utf8');
  const literal = /kContentSecurityPolicy =([\s\S]*?);\n/.exec(header);
  if (!literal) throw new Error('kContentSecurityPolicy not found in src/context/app_config.h');
  return [...literal[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]).join('');
}

/** The policy as the host sends it with a page: a style nonce, and the loopback media origin. */
function csp(origin) {
  return basePolicy()
    .split('; ')
    .map((directive) => {
      const name = directive.split(' ')[0];
      if (name === 'style-src') return `${directive} 'nonce-${STYLE_NONCE}'`;
      if (name === 'media-src') return `${directive} ${origin} https: blob:`;
      if (name === 'img-src') return `${directive} ${origin}`;
      return directive;
    })
    .join('; ');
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
 * Answers one command from a Node handler as the desktop host does: raw bytes, JSON text, or
 * the failure text with an error status.
 * @param {import('node:http').IncomingMessage} req
 * @param {import('node:http').ServerResponse} res
 * @param {(args: unknown) => unknown} handler
 */
async function answerCommand(req, res, handler) {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  try {
    const answer = await handler(JSON.parse(Buffer.concat(chunks).toString('utf8') || '{}'));
    if (answer instanceof Uint8Array) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': answer.length });
      res.end(answer);
    } else {
      const text = answer === undefined || answer === null ? '' : JSON.stringify(answer);
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(text);
    }
  } catch (failure) {
    // The page sees only the status; the reason stays in the run's log.
    console.warn(`[rig] ${req.url} failed: ${String(failure)}`);
    res.writeHead(500, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end(String(failure));
  }
}

/**
 * Serves `root` as the page's origin (an unknown path answers index.html, as the desktop
 * host does) and plays the host's loopback media server: /asset/<token>/<encoded path>
 * for files under `mediaDir`, /page/<token>/<path> for the page's own files. `core` holds
 * Node handlers for commands that carry bytes, which the fake core of a context opened with
 * `served: server.served` reaches at POST /__core/<command> (bytes travel as bytes).
 * @param {{ root?: string, mediaDir?: string | null, core?: import('./fakeCore').FakeHandlers }} [options]
 */
export async function startServer({ root = DIST_DIR, mediaDir = null, core = {} } = {}) {
  const requests = [];
  /** @type {{ cmd: string, args: unknown }[]} */
  const coreCalls = [];
  const server = createServer((req, res) => {
    const url = new URL(/** @type {string} */ (req.url), 'http://x');
    requests.push(`${req.method} ${url.pathname}`);
    if (req.method === 'POST' && url.pathname.startsWith('/__core/')) {
      const cmd = decodeURIComponent(url.pathname.slice('/__core/'.length));
      const handler = /** @type {Record<string, (args: unknown) => unknown>} */ (core)[cmd];
      if (!handler) {
        res.writeHead(404).end(`unknown command ${cmd}`);
        return;
      }
      void answerCommand(req, res, (args) => {
        coreCalls.push({ cmd, args });
        return handler(args);
      });
      return;
    }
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
    coreCalls,
    /** The commands this server answers for the fake core. */
    served: Object.keys(core),
    close: () => new Promise((ok) => server.close(ok)),
  };
}

/**
 * Debian's Chromium. `trustKeys`: base64 SHA-256 hashes of public keys (`spkiHash`) whose
 * certificates it accepts, for the stand-in platform's.
 * @param {{ trustKeys?: string[] }} [options]
 */
export async function launchChromium({ trustKeys = [] } = {}) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    chromiumSandbox: false,
    args: [
      ...(trustKeys.length ? [`--ignore-certificate-errors-spki-list=${trustKeys.join(',')}`] : []),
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
 * A fresh browser context whose pages reach only `origin` and the `allow`ed origins
 * (everything else is aborted and listed in `blocked`), with the fake core installed and
 * console errors collected. The fake core answers from `coreAnswers` in the page, else from
 * `handlers` in Node, whose state outlives page reloads (`handled` lists those calls), else,
 * for the commands in `served`, from the page server's own handlers (see `startServer`).
 * @param {import('playwright-core').Browser} browser
 * @param {string} origin
 * @param {import('./fakeCore').FakeAnswers} [coreAnswers]
 * @param {{ handlers?: import('./fakeCore').FakeHandlers, allow?: string[], served?: string[] }} [options]
 */
export async function openContext(browser, origin, coreAnswers = {}, { handlers = {}, allow = [], served = [] } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  // A wait's limit only ends a hang: on a loaded machine the browser can take far longer than
  // Playwright's 30 s default.
  context.setDefaultTimeout(120_000);
  /** @type {string[]} */
  const blocked = [];
  /** @type {string[]} */
  const errors = [];
  /** @type {{ cmd: string, args: Record<string, unknown> }[]} */
  const handled = [];
  const reachable = [origin, ...allow].map((o) => o + '/');
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (reachable.some((o) => url.startsWith(o))) return route.continue();
    blocked.push(url);
    return route.abort('blockedbyclient');
  });
  await context.exposeFunction('__fakeCoreHandle', async (/** @type {string} */ cmd, /** @type {string} */ body) => {
    const handler = /** @type {Record<string, (args: unknown) => unknown>} */ (handlers)[cmd];
    const args = JSON.parse(body);
    handled.push({ cmd, args });
    try {
      const answer = await handler(args);
      if (answer instanceof AnswerWithEvents) return { json: answer.answer ?? null, events: answer.events };
      return answer instanceof Uint8Array ? { bytes: [...answer] } : { json: answer ?? null };
    } catch (failure) {
      return { fail: String(failure) };
    }
  });
  await context.addInitScript({ content: fakeCoreScript(coreAnswers, Object.keys(handlers), served) });
  context.on('page', (page) => {
    page.on('console', (msg) => {
      if (msg.type() !== 'error') return;
      // The browser's line for a failed load leaves out what was loaded.
      const failedLoad = msg.text().startsWith('Failed to load resource') && msg.location().url;
      errors.push(failedLoad ? `${msg.text()} — ${msg.location().url}` : msg.text());
    });
    page.on('pageerror', (err) => errors.push(String(err)));
  });
  return { context, blocked, errors, handled };
}

/** A Node handler's answer together with the events the core sends while answering. */
class AnswerWithEvents {
  /** @param {unknown} answer @param {[string, unknown][]} events */
  constructor(answer, events) {
    this.answer = answer;
    this.events = events;
  }
}

/**
 * Until `check` (which may ask the stand-in, so it may be asynchronous) holds, or throws once the
 * deadline has passed: a guard against a hang, not a speed limit.
 * @param {() => boolean | Promise<boolean>} check
 * @param {string} what
 */
export async function eventually(check, what, deadlineMs = 60_000) {
  const start = Date.now();
  while (!(await check())) {
    if (Date.now() - start > deadlineMs) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

/**
 * For a Node handler: answer `answer` and send `events` as the command runs.
 * @template T
 * @param {T} answer
 * @param {[string, unknown][]} events the core's or the framework's events
 * @returns {T}
 */
export function withEvents(answer, events) {
  return /** @type {T} */ (/** @type {unknown} */ (new AnswerWithEvents(answer, events)));
}

/**
 * The fake core: answers the page's ipc requests from `answers` ({json}, {bytes}, {fail},
 * optionally with {events} sent while the command runs) or, for the commands named in
 * `nodeHandled`, from Node, or for those in `served` from the page server; records every call,
 * and holds events back until the page reports that it is ready, like the desktop host.
 * @param {import('./fakeCore').FakeAnswers} answers
 * @param {string[]} [nodeHandled]
 * @param {string[]} [served]
 */
export function fakeCoreScript(answers, nodeHandled = [], served = []) {
  return `(${installFakeCore.toString()})(${JSON.stringify(answers)}, ${JSON.stringify(nodeHandled)}, ${JSON.stringify(served)});`;
}

/**
 * @param {import('./fakeCore').FakeAnswers} answers
 * @param {string[]} nodeHandled
 * @param {string[]} served
 */
function installFakeCore(answers, nodeHandled, served) {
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
    let answer = core.answers[cmd];
    if (!answer && served.includes(cmd)) {
      return realFetch('/__core/' + encodeURIComponent(cmd), { method: 'POST', body: init.body });
    }
    if (!answer && nodeHandled.includes(cmd)) answer = await window.__fakeCoreHandle(cmd, init.body);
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

/**
 * Builds a page of the test harness into a temporary folder with the test profile's settings,
 * `settings` replacing some of them (the stand-in's actual address): `page` names the harness
 * file (index.html holds the core and broker modules; the others mount components), and
 * `withPublic` ships the page's public files (fonts, icons) beside it.
 * @param {{ settings?: Record<string, unknown>, page?: string, withPublic?: boolean }} [options]
 */
export async function buildHarness({ settings = {}, page = 'index.html', withPublic = false } = {}) {
  const { build } = await import('vite');
  const { svelte } = await import('@sveltejs/vite-plugin-svelte');
  const root = join(WEB_DIR, 'e2e', 'harness');
  const outDir = mkdtempSync(join(tmpdir(), 'velkora-e2e-harness-'));
  await build({
    configFile: false,
    root,
    ...(withPublic ? { publicDir: join(WEB_DIR, 'public') } : {}),
    logLevel: 'warn',
    plugins: [svelte()],
    define: {
      __VELKORA_SETTINGS__: JSON.stringify({ ...pageSettings(loadSettings('test')), ...settings }),
      __VELKORA_BUILD_TAG__: JSON.stringify('harness'),
    },
    build: { outDir, emptyOutDir: true, rollupOptions: { input: join(root, page) } },
  });
  return { dir: outDir, cleanup: () => rmSync(outDir, { recursive: true, force: true }) };
}

/**
 * The settings that point a page at the stand-in platform's API and identity services (the
 * broker and Auth0 are left to the journeys that use them).
 * @param {Awaited<ReturnType<typeof startPlatform>>} platform
 */
export function platformSettings(platform) {
  const { platformApiBase, apiV1Base, apiV2Base, firebase } = platform.page;
  return { platformApiBase, apiV1Base, apiV2Base, firebase };
}

/**
 * One request from Node to the stand-in platform, trusting its certificate.
 * @param {Awaited<ReturnType<typeof startPlatform>>} platform
 * @param {string} url
 * @param {{ method?: string, headers?: Record<string, string>, body?: Buffer | string }} [options]
 * @returns {Promise<{ status: number, headers: import('node:http').IncomingHttpHeaders, text: string }>}
 */
export async function requestPlatform(platform, url, { method = 'GET', headers = {}, body } = {}) {
  const res = await nodeRequest(url, { method, headers, body, ca: platform.certificate });
  return { status: res.status, headers: res.headers, text: res.body.toString('utf8') };
}

/**
 * The component journeys' set-up: the stand-in platform, then, side by side, the harness page
 * `page` built with `settings(platform)`, Chromium trusting the platform and whatever `beside`
 * starts (its result is `beside` in the answer); then the page served with `serve(platform)`'s
 * options, and the output folder made. `close()` undoes all but what `beside` made.
 * @template T
 * @param {string} page
 * @param {{
 *   settings?: (platform: Awaited<ReturnType<typeof startPlatform>>) => Record<string, unknown>,
 *   withPublic?: boolean,
 *   serve?: (platform: Awaited<ReturnType<typeof startPlatform>>) => Omit<NonNullable<Parameters<typeof startServer>[0]>, 'root'>,
 *   beside?: (platform: Awaited<ReturnType<typeof startPlatform>>) => Promise<T>,
 * }} [options]
 */
export async function startHarnessRig(page, { settings = () => ({}), withPublic = false, serve = () => ({}), beside } = {}) {
  const platform = await startPlatform();
  // Every part is waited for even when one fails, so that none is left running.
  const [built, launched, extra] = await Promise.allSettled([
    buildHarness({ settings: settings(platform), page, withPublic }),
    launchChromium({ trustKeys: [platform.spki] }),
    beside ? beside(platform) : Promise.resolve(/** @type {T | undefined} */ (undefined)),
  ]);
  const harness = built.status === 'fulfilled' ? built.value : undefined;
  const browser = launched.status === 'fulfilled' ? launched.value : undefined;
  const undo = async () => {
    await browser?.close();
    await platform.close();
    harness?.cleanup();
  };
  if (!harness || !browser || extra.status === 'rejected') {
    await undo();
    const failed = [built, launched, extra].find((r) => r.status === 'rejected');
    throw failed?.status === 'rejected' ? failed.reason : new Error('the harness rig did not start');
  }
  /** @type {Awaited<ReturnType<typeof startServer>>} */
  let server;
  try {
    server = await startServer({ ...serve(platform), root: harness.dir });
    mkdirSync(OUT_DIR, { recursive: true });
  } catch (failure) {
    await undo();
    throw failure;
  }
  return {
    platform,
    harness,
    browser,
    server,
    beside: /** @type {T} */ (extra.value),
    async close() {
      await browser.close();
      await server.close();
      await platform.close();
      harness.cleanup();
    },
  };
}

/**
 * The stand-in platform as its own process, built as the desktop journeys run it, on free
 * ports. `control(url, route, body)` talks to a service's /__test/ routes.
 */
export async function startPlatform() {
  const dir = mkdtempSync(join(tmpdir(), 'velkora-e2e-platform-'));
  const file = await buildPlatform(dir);
  const child = spawn(process.execPath, [file, '--any-port'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: /** @type {import('node:stream').Readable} */ (child.stdout) });
  /** @type {{ broker: string, store: string, identity: string, documents: string, auth0: string, api: string, cert: string, spki: string, page: Record<string, unknown> & { platformApiBase: string, apiV1Base: string, apiV2Base: string, firebase: Record<string, string> } }} */
  const ready = await new Promise((resolve, reject) => {
    lines.once('line', (line) => resolve(JSON.parse(line)));
    child.once('exit', (code) => reject(new Error(`the stand-in platform ended early (${code})`)));
  });
  const certificate = readFileSync(ready.cert, 'utf8');
  /**
   * @param {string} service the service's address
   * @param {'state' | 'fault' | 'log'} route
   * @param {unknown} [body] posted as JSON; none reads the route
   */
  async function control(service, route, body) {
    const res = await nodeRequest(`${service}/__test/${route}`, {
      method: body === undefined ? 'GET' : 'POST',
      body: body === undefined ? undefined : JSON.stringify(body),
      ca: certificate,
    });
    const text = res.body.toString('utf8');
    if (res.status !== 200) throw new Error(`${route}: ${res.status} ${text}`);
    return JSON.parse(text);
  }

  return {
    ...ready,
    certificate,
    control,
    close: async () => {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.stdin?.end();
      await ended;
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/**
 * The playback journeys' set-up: the stand-in platform, the named page-test media fixtures made
 * in a temporary folder, the harness page served with the core's byte-range commands over real
 * files and the stand-in store, and Chromium trusting the platform. `open()` gives a fresh
 * context with the harness loaded; `close()` undoes everything.
 * @param {string[]} fixtureNames
 */
export async function startMediaRig(fixtureNames) {
  const { makeMediaFixtures: makeFixtures } = await import('../test/media/fixtures.mjs');
  const { localFileHandlers, remoteRangeHandlers } = await import('../test/fakeMediaCore.mjs');
  const platform = await startPlatform();
  const mediaDir = mkdtempSync(join(tmpdir(), 'velkora-e2e-fixtures-'));
  const [fixtures, harness, browser] = await Promise.all([
    makeFixtures(mediaDir, fixtureNames),
    buildHarness(),
    launchChromium({ trustKeys: [platform.spki] }),
  ]);
  const server = await startServer({
    root: harness.dir,
    core: { ...localFileHandlers(), ...remoteRangeHandlers({ ca: platform.certificate }) },
  });
  return {
    platform,
    fixtures,
    server,
    browser,
    async open() {
      const opened = await openContext(browser, server.origin, {}, { served: server.served });
      const page = await opened.context.newPage();
      await page.goto(server.origin + '/');
      await page.waitForFunction(() => window.playback && window.__fakeCore.ready);
      return { ...opened, page };
    },
    async close() {
      await browser.close();
      await server.close();
      await platform.close();
      harness.cleanup();
      rmSync(mediaDir, { recursive: true, force: true });
    },
  };
}

/**
 * Builds the application's page (index.html and its script) into a temporary folder with the
 * test profile's settings, `settings` replacing some of them (the stand-in's actual addresses).
 * @param {{ settings?: Record<string, unknown> }} [options]
 */
export async function buildTestPage({ settings = {} } = {}) {
  const { build } = await import('vite');
  const outDir = mkdtempSync(join(tmpdir(), 'velkora-e2e-page-'));
  const previous = process.env.VELKORA_PROFILE;
  process.env.VELKORA_PROFILE = 'test';
  try {
    await build({
      configFile: join(WEB_DIR, 'vite.config.ts'),
      root: WEB_DIR,
      logLevel: 'warn',
      define: {
        __VELKORA_SETTINGS__: JSON.stringify({ ...pageSettings(loadSettings('test')), ...settings }),
        // Its settings are built in; the fake core has no run settings to give.
        __VELKORA_RUN_SETTINGS__: 'false',
      },
      build: { outDir, emptyOutDir: true },
    });
  } finally {
    if (previous === undefined) delete process.env.VELKORA_PROFILE;
    else process.env.VELKORA_PROFILE = previous;
  }
  return { dir: outDir, cleanup: () => rmSync(outDir, { recursive: true, force: true }) };
}
