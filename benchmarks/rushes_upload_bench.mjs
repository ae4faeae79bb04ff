#!/usr/bin/env node
// The rushes upload manager's disk road against `curl -T`: a batch of 50 files of 20 MiB made by
// the page's manager (50 in flight, each file a presigned URL from the platform API, a streamed
// PUT by the core's `velkora_upload_file`, then its registration), beside 50 `curl -T` of the
// same files at once, to the same stand-in object store in the same run, turn about. The core
// runs as the headless harness (`velkora-core invoke`), one process per file like curl; the
// stand-in (object store and platform API) runs in a process of its own.
// Prints the median wall time of each and the throughput ratio (the goal is at least 0.8).
//
//   node benchmarks/rushes_upload_bench.mjs [--core build/velkora-core] [--files 50] [--mib 20] [--rounds 3]
//
// Not a test: it prints figures and never fails on them. Needs `npm ci` in web/ and a build.

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { median, option, pageModules, WEB_DIR } from './page_bench_support.mjs';

const ROOT = fileURLToPath(new URL('../', import.meta.url));

const CORE = resolve(option('--core', join(ROOT, 'build', 'velkora-core')));
const FILES = Number(option('--files', 50));
const MIB = Number(option('--mib', 20));
const ROUNDS = Number(option('--rounds', 3));



// The page's modules as the page builds them; the signed-in user's ID token is a fixed one here.
const vite = await pageModules({
  plugins: [
    {
      name: 'bench-id-token',
      enforce: 'pre',
      load(id) {
        if (id.endsWith('/src/signin/firebase.ts')) return 'export const currentIdToken = async () => "bench-id-token";';
        return null;
      },
    },
  ],
});

// The stand-in (object store and platform API, plain http on loopback) runs as a process of its
// own, so that neither road's client work slows the server both of them send to.
if (process.argv.includes('--stand-in')) {
  const { serve } = await vite.ssrLoadModule('/test/platform/frame.ts');
  const { ObjectStore } = await vite.ssrLoadModule('/test/platform/objectStore.ts');
  const { PlatformApi } = await vite.ssrLoadModule('/test/platform/platformApi.ts');
  const { UploadsApi } = await vite.ssrLoadModule('/test/platform/uploadsApi.ts');
  const store = new ObjectStore();
  const api = new PlatformApi().extend(new UploadsApi(store));
  const running = [await serve(store, 0, null), await serve(api, 0, null)];
  for (const service of [store, api]) service.state({});
  process.stdout.write(JSON.stringify({ store: running[0].url, api: running[1].url }) + '\n');
  process.stdin.resume();
  process.stdin.on('end', async () => {
    await Promise.all(running.map((r) => r.close()));
    await vite.close();
    process.exit(0);
  });
} else {
  await main();
}

async function main() {
  const standIn = spawn(process.execPath, [fileURLToPath(import.meta.url), '--stand-in'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const urls = await new Promise((ready, fail) => {
    createInterface({ input: standIn.stdout }).once('line', (line) => ready(JSON.parse(line)));
    standIn.once('exit', (code) => fail(new Error(`the stand-in ended early (${code})`)));
  });
  const control = async (service, route, body) => {
    const res = await fetch(`${service}/__test/${route}`, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
    return res.json();
  };

  // The core's events reach the page through the hook the desktop host calls.
  globalThis.window = globalThis;
  const { settings } = await vite.ssrLoadModule('/src/settings/index.ts');
  const rushes = await vite.ssrLoadModule('/src/uploads/rushes.ts');
  settings.apiV1Base = `${urls.api}/v1`;
  settings.apiV2Base = `${urls.api}/v2`;

  const dir = mkdtempSync(join(tmpdir(), 'velkora-rushes-bench-'));
  const dataHome = join(dir, 'data');

  /** Runs one core command as its own process, passing its events to the page. */
  function coreCommand(cmd, args) {
    return new Promise((resolvePromise, reject) => {
      const child = spawn(CORE, ['invoke', cmd, JSON.stringify(args)], {
        stdio: ['ignore', 'pipe', 'inherit'],
        env: { ...process.env, XDG_DATA_HOME: dataHome },
      });
      let outcome = null;
      createInterface({ input: child.stdout }).on('line', (line) => {
        const message = JSON.parse(line);
        if ('event' in message) globalThis.__velkoraEvent?.(message.event, JSON.stringify(message.payload));
        else outcome = message;
      });
      child.on('error', reject);
      child.on('close', () => (outcome && 'ok' in outcome ? resolvePromise(outcome.ok) : reject(outcome?.error ?? 'no answer')));
    });
  }

  const network = globalThis.fetch;
  globalThis.fetch = async (url, init) => {
    if (!String(url).startsWith('ipc://localhost/')) return network(url, init);
    const cmd = decodeURIComponent(String(url).slice('ipc://localhost/'.length));
    try {
      const answer = await coreCommand(cmd, JSON.parse(String(init.body)));
      return new Response(answer === null ? '' : JSON.stringify(answer), { headers: { 'Content-Type': 'application/json' } });
    } catch (failure) {
      return new Response(String(failure), { status: 500 });
    }
  };

  function writeFiles() {
    const block = Buffer.alloc(1 << 20);
    for (let i = 0; i < block.length; i++) block[i] = (i * 131 + 7) & 0xff;
    const paths = [];
    for (let f = 0; f < FILES; f++) {
      const path = join(dir, `C${String(f).padStart(3, '0')}.mov`);
      const chunks = Array.from({ length: MIB }, (_, m) => {
        const b = Buffer.from(block);
        b[0] = f;
        b[1] = m;
        return b;
      });
      writeFileSync(path, Buffer.concat(chunks));
      paths.push(path);
    }
    return paths;
  }

  async function pageRoad(paths) {
    const start = performance.now();
    const batch = await rushes.createRushesBatch({
      productionId: 'bench',
      productionName: 'Bench',
      uploadName: 'bench',
      files: paths.map((p, i) => ({ srcPath: p, sizeBytes: MIB << 20, mimeType: 'video/quicktime', name: `A/R1/${i}.mov` })),
    });
    await new Promise((done, fail) => {
      const stop = rushes.uploadBatchesStore.subscribe((all) => {
        const b = all.find((x) => x.id === batch.id);
        if (!b || b.status === 'running') return;
        queueMicrotask(() => stop());
        if (b.status === 'complete') done(null);
        else fail(new Error(`the batch ended ${b.status}`));
      });
    });
    const seconds = (performance.now() - start) / 1000;
    await wholeUploads(paths.length, 'the page');
    return seconds;
  }

  /** Checks that the store took `count` whole bodies. */
  async function wholeUploads(count, road) {
    const puts = (await control(urls.store, 'log')).filter((e) => e.method === 'PUT' && e.status === 200);
    if (puts.length !== count || puts.some((e) => e.size !== MIB << 20)) throw new Error(`an upload of ${road} arrived short`);
  }

  async function curlRoad(paths) {
    const targets = await Promise.all(paths.map((_, i) => rushesUrl(`curl/${i}.mov`)));
    const start = performance.now();
    await Promise.all(
      paths.map(
        (p, i) =>
          new Promise((done, fail) => {
            const child = spawn('curl', ['-sS', '-f', '-T', p, '-o', '/dev/null', targets[i]], { stdio: 'inherit' });
            child.on('close', (code) => (code === 0 ? done(null) : fail(new Error(`curl exited ${code}`))));
          }),
      ),
    );
    const seconds = (performance.now() - start) / 1000;
    await wholeUploads(paths.length, 'curl');
    return seconds;
  }

  /** A presigned PUT address from the platform API, as the page gets its own. */
  async function rushesUrl(fileName) {
    const res = await fetch(`${urls.api}/v1/getRushesPresignedUrl`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', authorization: 'bench-id-token' },
      body: JSON.stringify({ productionId: 'bench', uploadId: 'curl', fileName, proxiedRushes: true }),
    });
    return (await res.json()).url;
  }

  let status = 0;
  try {
    console.log = ((log) => (...args) => (String(args[0]).startsWith('[upload]') ? undefined : log(...args)))(console.log);
    const paths = writeFiles();
    const page = [];
    const curl = [];
    for (let r = 0; r < ROUNDS; r++) {
      await control(urls.store, 'state', {});
      curl.push(await curlRoad(paths));
      await control(urls.store, 'state', {});
      page.push(await pageRoad(paths));
    }
    const total = FILES * MIB;
    const [pageS, curlS] = [median(page), median(curl)];
    process.stdout.write(
      `${FILES} x ${MIB} MiB, all at once, median of ${ROUNDS} rounds each:\n` +
        `  curl -T:                    ${curlS.toFixed(2)} s (${(total / curlS).toFixed(0)} MiB/s)\n` +
        `  rushes manager, disk road:  ${pageS.toFixed(2)} s (${(total / pageS).toFixed(0)} MiB/s)\n` +
        `  throughput ratio: ${(curlS / pageS).toFixed(2)}x curl (goal >= 0.80)\n`,
    );
  } catch (err) {
    process.stderr.write(`${err instanceof Error ? err.stack : String(err)}\n`);
    status = 1;
  } finally {
    standIn.stdin.end();
    await vite.close();
    rmSync(dir, { recursive: true, force: true });
  }
  process.exit(status);
}
