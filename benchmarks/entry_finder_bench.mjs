#!/usr/bin/env node
// The entry finder recomputes its results on every keystroke over all of a vault's entries:
// `finderResults` for 5,000 entries (a search and an active tag in each of two categories),
// beside one plain `filter` with `includes` over the same entries' lower-cased texts measured in
// the same run (the least any search must do). The index the finder builds once per load is
// timed too. Prints the medians, the ratio (goal: at most 3×) and each against a 60 Hz frame.
//
//   node benchmarks/entry_finder_bench.mjs [--entries 5000] [--rounds 31] [--calls 50]
//
// Not a test: it prints figures and never fails on them. Needs `npm ci` in web/.

import { performance } from 'node:perf_hooks';
import { median, option, pageModules } from './page_bench_support.mjs';

const ENTRIES = option('--entries', 5000);
const ROUNDS = option('--rounds', 31);
const CALLS = option('--calls', 50);
const FRAME_MS = 1000 / 60;

const vite = await pageModules();
const { finderIndex, finderResults } = await vite.ssrLoadModule('/src/livelog/finder.ts');
await vite.close();

const WORDS = ['wide', 'close', 'boom', 'dolly', 'crane', 'reset', 'pickup', 'sound', 'focus', 'flare', 'rain', 'cue'];
const categories = ['actors', 'actions', 'cameras', 'segments', 'other'];
const tags = categories.flatMap((category) =>
  Array.from({ length: 12 }, (_, i) => ({ id: `${category}-${i}`, name: `${category} ${WORDS[i]}`, category })),
);
const sessions = Array.from({ length: 40 }, (_, i) => ({
  id: `s${i}`,
  name: `Day ${i}`,
  scene: '',
  date: `2025-03-${String((i % 28) + 1).padStart(2, '0')}`,
  createdAt: i,
}));
const entries = Array.from({ length: ENTRIES }, (_, i) => ({
  id: `e${i}`,
  sessionId: `s${i % sessions.length}`,
  createdAt: i,
  timestamp: `${String(8 + (i % 10)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}:00`,
  take: String(i % 30),
  text: `${WORDS[i % WORDS.length]} on ${WORDS[(i * 7) % WORDS.length]}, take ${i % 30}`,
  rating: null,
  presetId: null,
  tagIds: [tags[i % tags.length].id, tags[(i * 5) % tags.length].id, tags[(i * 11) % tags.length].id],
}));

const SEARCH = 'boom';
const active = new Set(['actors-2', 'actors-5', 'cameras-1', 'cameras-3', 'cameras-7']);
const index = finderIndex(entries, sessions, tags);
const lowered = entries.map((e) => [e.text.toLowerCase(), e.take.toLowerCase()]);

/** One plain pass: every entry's text and take searched once. */
const plainPass = () => lowered.filter(([text, take]) => text.includes(SEARCH) || take.includes(SEARCH)).length;

let sink = 0;
function time(run) {
  const start = performance.now();
  for (let i = 0; i < CALLS; i++) sink += run();
  return (performance.now() - start) / CALLS;
}

// Warm all up so that none is measured before the compiler has seen it.
for (let i = 0; i < 20; i++) {
  plainPass();
  finderResults(index, SEARCH, active);
  finderIndex(entries, sessions, tags);
}
const plain = [];
const found = [];
const built = [];
for (let round = 0; round < ROUNDS; round++) {
  plain.push(time(plainPass));
  found.push(time(() => finderResults(index, SEARCH, active).length));
  built.push(time(() => finderIndex(entries, sessions, tags).rows.length));
}
const plainMs = median(plain);
const foundMs = median(found);
const builtMs = median(built);
const frame = (ms) => `${((ms / FRAME_MS) * 100).toFixed(1)}% of a 16.7 ms frame`;
console.log(`entry finder, ${ENTRIES} entries (median of ${ROUNDS} rounds of ${CALLS} calls)`);
console.log(`  plain filter/includes      ${plainMs.toFixed(3)} ms`);
console.log(`  finderResults (keystroke)  ${foundMs.toFixed(3)} ms  (${frame(foundMs)})`);
console.log(`  ratio                      ${(foundMs / plainMs).toFixed(2)}×  (goal ≤ 3×)`);
console.log(`  finderIndex (each load)    ${builtMs.toFixed(3)} ms  (${frame(builtMs)})`);
if (sink < 0) console.log(sink);
