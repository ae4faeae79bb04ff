#!/usr/bin/env node
// The page's broker client under load, beside a raw WebSocket client measured in the same run
// against the same stand-in broker: 1000 concurrent `getAsset` calls through the client
// (ids, pending table, JSON, retries armed but unused) against 1000 of the same frames sent
// on one plain `ws` socket and matched by id. Prints the median of each and their ratio.
//
//   node benchmarks/broker_client_bench.mjs [--rounds 31] [--calls 1000]
//
// Not a test: it prints figures and never fails on them. Needs `npm ci` in web/.

import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { median, option, pageModules, WEB_DIR } from './page_bench_support.mjs';


const ROUNDS = option('--rounds', 31);
const CALLS = option('--calls', 1000);
const ASSETS = 50;


const { WebSocket: NodeWebSocket } = await import(pathToFileURL(join(WEB_DIR, 'node_modules/ws/wrapper.mjs')).href);

// The page's modules, loaded as the page builds them (TypeScript, the test profile's settings).
const vite = await pageModules();
const { startPlatform } = await vite.ssrLoadModule('/test/platform/index.ts');
const { BrokerClient } = await vite.ssrLoadModule('/src/broker/client.ts');
const { getAsset } = await vite.ssrLoadModule('/src/broker/graph.ts');
const { tenantScope } = await vite.ssrLoadModule('/src/broker/wire.ts');

const platform = await startPlatform({ ports: 'any' });
const ca = platform.certificate.cert;
// The client opens its sockets through the page's global WebSocket; here, one that trusts the
// stand-in's certificate.
globalThis.WebSocket = class extends NodeWebSocket {
  constructor(url, protocols) {
    super(url, protocols, { ca });
  }
};

platform.broker.state({
  tokens: [{ token: 'tok-bench', user: 'bench' }],
  nodes: [
    { id: 't1', kind: 'base:Tenant', name: 'Bench' },
    ...Array.from({ length: ASSETS }, (_, i) => ({
      id: `asset:${i}`,
      kind: 'qrv:Asset',
      name: `clip ${i}.mov`,
      parent: 't1',
      variants: [{ kind: 'export-h264_720p', props: { size: 1000 } }],
    })),
  ],
});
const params = (i) => ({ tenant_id: 't1', asset_id: `asset:${i % ASSETS}` });

async function throughClient(client) {
  const start = performance.now();
  await Promise.all(Array.from({ length: CALLS }, (_, i) => getAsset(client, 't1', params(i).asset_id)));
  return performance.now() - start;
}

function rawSocket() {
  const url = `${platform.urls.broker.replace('https:', 'wss:')}/rpc?token=tok-bench`;
  return new Promise((resolve, reject) => {
    const ws = new NodeWebSocket(url, { ca });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

let rawId = 1;
async function throughRawSocket(ws) {
  const start = performance.now();
  const waiting = new Map();
  const done = new Promise((resolve) => {
    ws.on('message', function onMessage(data) {
      const frame = JSON.parse(String(data));
      const settle = waiting.get(frame.id);
      if (!settle) return;
      waiting.delete(frame.id);
      settle(frame.result);
      if (waiting.size === 0) {
        ws.off('message', onMessage);
        resolve();
      }
    });
  });
  for (let i = 0; i < CALLS; i++) {
    const id = rawId++;
    waiting.set(id, () => {});
    ws.send(JSON.stringify({ jsonrpc: '2.0', id, method: 'GetAsset', scope: tenantScope('t1'), params: params(i) }));
  }
  await done;
  return performance.now() - start;
}

const client = new BrokerClient(platform.urls.broker, 'tok-bench');
const ws = await rawSocket();
// Warm both roads (sockets open, code paths compiled) before measuring.
await throughClient(client);
await throughRawSocket(ws);

const clientTimes = [];
const rawTimes = [];
for (let round = 0; round < ROUNDS; round++) {
  // Alternate the order so neither road always runs on a warmer heap.
  if (round % 2) {
    rawTimes.push(await throughRawSocket(ws));
    clientTimes.push(await throughClient(client));
  } else {
    clientTimes.push(await throughClient(client));
    rawTimes.push(await throughRawSocket(ws));
  }
}

const c = median(clientTimes);
const r = median(rawTimes);
console.log(`${CALLS} concurrent getAsset, median of ${ROUNDS} rounds`);
console.log(`  broker client:  ${c.toFixed(1)} ms`);
console.log(`  raw ws frames:  ${r.toFixed(1)} ms`);
console.log(`  ratio:          ${(c / r).toFixed(2)}x (goal <= 1.5x)`);

client.dispose();
ws.close();
await platform.close();
await vite.close();
