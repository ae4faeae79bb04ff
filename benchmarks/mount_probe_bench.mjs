#!/usr/bin/env node
// The vault workspace's mount: every clip of a 40-clip shoot probed from the object store, with
// the workspace's number of probes at once against one at a time, the store answering every
// read 20 ms late (a store across a network). Probes wait on the store far more than they work,
// so the time should fall nearly with the number at once. Prints the median of each, the reads
// made and their ratio (goal: at most 0.35).
//
//   node benchmarks/mount_probe_bench.mjs [--clips 40] [--late-ms 20] [--rounds 5]
//
// Not a test: it prints figures and never fails on them. Needs `npm ci` in web/ and ffmpeg.

import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { median, option, pageModules, WEB_DIR } from './page_bench_support.mjs';

const CLIPS = option('--clips', 40);
const LATE_MS = option('--late-ms', 20);
const ROUNDS = option('--rounds', 5);

const { makeMediaFixtures } = await import(pathToFileURL(join(WEB_DIR, 'test/media/fixtures.mjs')).href);
const { remoteRangeHandlers } = await import(pathToFileURL(join(WEB_DIR, 'test/fakeMediaCore.mjs')).href);

const vite = await pageModules();
await vite.ssrLoadModule('/test/pageGlobals.ts');
const { installFakeCore } = await vite.ssrLoadModule('/test/fakeCore.ts');
const { startPlatform } = await vite.ssrLoadModule('/test/platform/index.ts');
const { probeSource } = await vite.ssrLoadModule('/src/playback/probe.ts');
const { concurrencyLimiter } = await vite.ssrLoadModule('/src/playback/limiter.ts');
const { MOUNT_PROBES } = await vite.ssrLoadModule('/src/vault/workspaceModel.ts');

const dir = mkdtempSync(join(tmpdir(), 'velkora-mount-bench-'));
const platform = await startPlatform({ ports: 'any' });
try {
  // The shoot's proxies: long-GOP and all-intra clips of a few seconds, each under its own key.
  const kinds = ['h264-gop', 'h264-intra', 'run-a', 'run-b', 'run-c'];
  const made = await makeMediaFixtures(dir, kinds);
  const { store } = platform;
  store.state({});
  const urls = Array.from({ length: CLIPS }, (_, i) => {
    const key = `day1/${'ABCD'[i % 4]}/clip-${i}.mp4`;
    store.put(key, readFileSync(made[kinds[i % kinds.length]]), 'video/mp4');
    return store.sign('GET', key, 3600);
  });
  installFakeCore(remoteRangeHandlers({ ca: platform.certificate.cert }));
  // The probe's trail is the page's console; the figures are what this prints.
  for (const level of ['log', 'info', 'debug', 'warn']) console[level] = () => {};
  const print = (line) => process.stdout.write(line + '\n');

  /** One mount's probes, `atOnce` at a time: its time and the store's reads. */
  async function mount(atOnce) {
    store.fault({ kind: 'slow', delayMs: LATE_MS, times: 'always' });
    const readsBefore = store.log().length;
    const limit = concurrencyLimiter(atOnce);
    const start = performance.now();
    const manifests = await Promise.all(urls.map((url) => limit(() => probeSource(url))));
    const ms = performance.now() - start;
    if (manifests.some((m) => !m.video)) throw new Error('a proxy probed without its video');
    return { ms, reads: store.log().length - readsBefore };
  }

  await mount(MOUNT_PROBES);
  const times = { many: [], one: [] };
  let reads = 0;
  for (let round = 0; round < ROUNDS; round++) {
    const many = await mount(MOUNT_PROBES);
    times.many.push(many.ms);
    reads = many.reads;
    times.one.push((await mount(1)).ms);
  }
  const manyMs = median(times.many);
  const oneMs = median(times.one);
  print(`${CLIPS} clips probed from the store, every read ${LATE_MS} ms late: ${reads} reads a mount`);
  print(`  ${MOUNT_PROBES} at once (median of ${ROUNDS}): ${manyMs.toFixed(0)} ms`);
  print(`  one at a time (median of ${ROUNDS}): ${oneMs.toFixed(0)} ms`);
  print(`  ratio: ${(manyMs / oneMs).toFixed(2)}x (goal <= 0.35x)`);
} finally {
  await platform.close();
  await vite.close();
  rmSync(dir, { recursive: true, force: true });
}
