#!/usr/bin/env node
// Loading a vault shoot whose assets have no all-intra proxy, so every asset asks for each proxy
// variant in turn before the long-GOP one answers, against the stand-in broker answering every
// address request 10 ms late. Eight look-ups run at once, so the floor is the address requests
// made ÷ 8 × 10 ms; the loader's own work (the limiter, the time limits, grouping and sorting)
// is what shows above it. Prints the median load time, that floor and their ratio.
//
//   node benchmarks/shoot_loader_bench.mjs [--assets 400] [--late-ms 10] [--rounds 7]
//
// Not a test: it prints figures and never fails on them. Needs `npm ci` in web/.

import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { median, option, pageModules, WEB_DIR } from './page_bench_support.mjs';

const ASSETS = option('--assets', 400);
const LATE_MS = option('--late-ms', 10);
const ROUNDS = option('--rounds', 7);

const { WebSocket: NodeWebSocket } = await import(pathToFileURL(join(WEB_DIR, 'node_modules/ws/wrapper.mjs')).href);

const vite = await pageModules();
await vite.ssrLoadModule('/test/pageGlobals.ts');
const { startPlatform } = await vite.ssrLoadModule('/test/platform/index.ts');
const { BrokerClient } = await vite.ssrLoadModule('/src/broker/client.ts');
const { loadShoot, LOOKUPS_AT_ONCE } = await vite.ssrLoadModule('/src/vault/shootLoader.ts');

const platform = await startPlatform({ ports: 'any' });
const ca = platform.certificate.cert;
// The client opens its sockets through the page's global WebSocket; here, one that trusts the
// stand-in's certificate.
globalThis.WebSocket = class extends NodeWebSocket {
  constructor(url, protocols) {
    super(url, protocols, { ca });
  }
};

// Four angles, their clips listed out of name order, each with only the long-GOP proxy.
const assets = Array.from({ length: ASSETS }, (_, i) => ({
  name: `${'ABCD'[i % 4]} ${String(ASSETS - i).padStart(4, '0')}`,
  proxies: 'gop',
}));

function seed() {
  platform.broker.state({
    tokens: [{ token: 'tok-bench', user: 'bench' }],
    nodes: [{ id: 't1', kind: 'base:Tenant', name: 'Bench' }],
    shoots: [{ parent: 't1', id: 'col:day', name: 'Day 1', assets }],
  });
  platform.broker.fault({ kind: 'late', method: 'GetAssetUrl', ms: LATE_MS, times: 'always' });
}

const client = new BrokerClient(platform.urls.broker, 'tok-bench');

/** One load: its time, the clips it found and the address requests it made. */
async function oneLoad() {
  seed();
  const start = performance.now();
  const record = await loadShoot({ client, tenantId: 't1', collectionId: 'col:day', shootName: 'Day 1', trace: () => {} });
  const ms = performance.now() - start;
  const asks = platform.broker.log().calls.filter((c) => c.method === 'GetAssetUrl').length;
  const clips = record.tracks.reduce((n, t) => n + t.clips.length, 0);
  return { ms, asks, clips };
}

// Warm the socket and the code paths before measuring.
await oneLoad();

const rounds = [];
for (let round = 0; round < ROUNDS; round++) rounds.push(await oneLoad());

const { asks, clips } = rounds[0];
const measured = median(rounds.map((r) => r.ms));
const floor = (asks / LOOKUPS_AT_ONCE) * LATE_MS;
console.log(`a ${ASSETS}-asset shoot without all-intra proxies, address requests answered ${LATE_MS} ms late`);
if (clips < ASSETS) console.log(`  (the collection listing gave ${clips} of the ${ASSETS} assets: it reads one page)`);
console.log(`  address requests:  ${asks} for ${clips} clips`);
console.log(`  load (median of ${ROUNDS}):  ${measured.toFixed(1)} ms`);
console.log(`  floor (${asks} ÷ ${LOOKUPS_AT_ONCE} × ${LATE_MS} ms):  ${floor.toFixed(1)} ms`);
console.log(`  ratio:  ${(measured / floor).toFixed(2)}x (goal <= 1.3x)`);

client.dispose();
await platform.close();
await vite.close();
