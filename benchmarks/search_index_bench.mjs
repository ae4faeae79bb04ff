#!/usr/bin/env node
// Indexing a tenant's transcripts for the search panel: the page's index run (from an emptied
// index, so every transcript is fetched and stored) beside a bare loop that makes the same reads
// and stores the same utterances through the same core bridge, in the same run. The broker is in
// memory and the core is the page tests' in-memory index behind a stubbed bridge, so what is
// compared is the run's own work. Prints the median of each and their ratio (goal: at most 1.2×).
//
//   node benchmarks/search_index_bench.mjs [--transcripts 200] [--utterances 300] [--rounds 7]
//
// Not a test: it prints figures and never fails on them. Needs `npm ci` in web/.

import { performance } from 'node:perf_hooks';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { median, option, pageModules, WEB_DIR } from './page_bench_support.mjs';

const TRANSCRIPTS = option('--transcripts', 200);
const UTTERANCES = option('--utterances', 300);
const ROUNDS = option('--rounds', 7);

const { transcriptIndex } = await import(pathToFileURL(join(WEB_DIR, 'test/fakeTranscriptIndex.mjs')).href);
const index = transcriptIndex();

// The core's bridge as the page reaches it: a POST per command, JSON in and out.
const network = globalThis.fetch;
globalThis.fetch = async (url, init) => {
  if (!String(url).startsWith('ipc://localhost/')) return network(url, init);
  const cmd = decodeURIComponent(String(url).slice('ipc://localhost/'.length));
  const answer = await index.handlers[cmd](JSON.parse(init.body));
  return new Response(answer === null || answer === undefined ? '' : JSON.stringify(answer), {
    headers: { 'Content-Type': 'application/json' },
  });
};

const vite = await pageModules();
const indexer = await vite.ssrLoadModule('/src/search/indexer.ts');
const core = await vite.ssrLoadModule('/src/core/index.ts');
await vite.close();

// Interviews of a few speakers; one utterance in ten is known only by its words.
const WORDS = 'the tide turns at six so we roll on all three cameras until the boats are home again'.split(' ');
const transcripts = new Map();
for (let t = 0; t < TRANSCRIPTS; t++) {
  const utterances = [];
  for (let u = 0; u < UTTERANCES; u++) {
    const start = u * 3000;
    const words = Array.from({ length: 12 }, (_, w) => ({
      text: WORDS[(t + u + w) % WORDS.length],
      start: start + w * 200,
      end: start + w * 200 + 180,
    }));
    utterances.push(
      u % 10 === 0
        ? { speaker: u % 3, words }
        : { start_ms: start, end_ms: start + 2400, speaker: String(u % 3), text: words.map((w) => w.text).join(' '), words },
    );
  }
  transcripts.set(`tr-${t}`, { utterances });
}
const listing = [...transcripts.keys()].map((id) => ({ id, status: 'completed' }));
const source = {
  listTranscripts: async () => listing,
  getTranscript: async (id) => transcripts.get(id),
  transcriptAsset: async (id) => ({ assetId: `as-${id}`, assetName: `${id}.mp4` }),
};

async function indexRun() {
  await indexer.runIndex(source, { rebuild: true, onProgress: () => {}, stopped: () => false });
}

/** The same reads and stores with nothing around them. */
async function bareLoop() {
  await core.transcriptSearchClear();
  const list = await source.listTranscripts();
  const have = new Set(await core.transcriptIndexedIds());
  for (const { id } of list) {
    if (have.has(id)) continue;
    const transcript = await source.getTranscript(id);
    const asset = await source.transcriptAsset(id);
    const utterances = transcript.utterances.map((u) => ({
      text: u.text ?? u.words.map((w) => w.text).join(' '),
      start_ms: u.start_ms ?? u.words[0].start,
      end_ms: u.end_ms ?? u.words[u.words.length - 1].end,
      speaker: String(u.speaker),
    }));
    await core.transcriptIndexUpsert({ transcriptId: id, assetId: asset.assetId, assetName: asset.assetName, cover: null, utterances });
  }
}

async function time(run) {
  const start = performance.now();
  await run();
  return performance.now() - start;
}

await bareLoop();
await indexRun();
const bare = [];
const runs = [];
for (let round = 0; round < ROUNDS; round++) {
  bare.push(await time(bareLoop));
  runs.push(await time(indexRun));
}
const bareMs = median(bare);
const runMs = median(runs);
console.log(`search index, ${TRANSCRIPTS} transcripts × ${UTTERANCES} utterances (median of ${ROUNDS} rounds)`);
console.log(`  bare loop of the reads and upserts   ${bareMs.toFixed(1)} ms`);
console.log(`  the page's index run                 ${runMs.toFixed(1)} ms`);
console.log(`  ratio                                ${(runMs / bareMs).toFixed(2)}×  (goal ≤ 1.2×)`);
