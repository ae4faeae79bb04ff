#!/usr/bin/env node
// One change to a long edit sequence, as the edit workspace makes it on every user action:
// the change itself (a cut moved, every cut placed again) and the autosave of the session's
// record to local storage, beside `JSON.stringify` of the same list measured in the same run
// (the least any save of the sequence must do). Prints the median of each, their ratio (goal:
// at most 2×) and the time of one change against a 60 Hz frame.
//
//   node benchmarks/edit_sequence_bench.mjs [--cuts 2000] [--rounds 31] [--calls 20]
//
// Not a test: it prints figures and never fails on them. Needs `npm ci` in web/.

import { performance } from 'node:perf_hooks';
import { median, option, pageModules } from './page_bench_support.mjs';


const CUTS = option('--cuts', 2000);
const ROUNDS = option('--rounds', 31);
const CALLS = option('--calls', 20);
const FRAME_MS = 1000 / 60;


// Local storage as the page has it: text in, text out.
const items = new Map();
globalThis.window ??= globalThis;
globalThis.localStorage = {
  getItem: (k) => items.get(k) ?? null,
  setItem: (k, v) => void items.set(k, String(v)),
  removeItem: (k) => void items.delete(k),
  clear: () => items.clear(),
};

// The page's modules, loaded as the page builds them (TypeScript, the test profile's settings).
const vite = await pageModules();
const model = await vite.ssrLoadModule('/src/edit/model.ts');
await vite.close();

// A day's selects from two platform assets and local angle clips, a second or so each.
let list = [];
for (let i = 0; i < CUTS; i++) {
  const platform = i % 3 !== 0;
  const sources = platform
    ? { angleClip: null, platform: { url: `https://store.test/a${i % 7}/proxy.mp4?X-Sig=${'f'.repeat(64)}`, ref: `qrv://a${i % 7}`, name: `A00${i % 7}C00${i % 9}`, assetId: `a${i % 7}`, variant: 'variant-h264-gop-frag' } }
    : { angleClip: { path: `/media/rushes/day1/${i % 4 === 0 ? '1.Main' : '2.ISO'} take ${i}.mov`, url: `asset://localhost/media/rushes/day1/take${i}.mov`, name: `take ${i}.mov`, angle: i % 4 === 0 ? 'Main' : 'ISO 2' }, platform: null };
  const inMs = 36_000_000 + i * 1_337;
  list = model.addCut(list, sources, { inMs, outMs: inMs + 800 + (i % 13) * 100 }, 'cloud').list;
}
const content = (editSegments) => ({ rushesFolder: '/media/rushes/day1', editSegments, selectedVideoRoll: 'Main', audioChannelByRoll: { Main: -2, 'ISO 2': 3 } });
// Another session's record is in the same stored object, as it is for a user with several.
model.writeEditSessionContent('s_other', content(list.slice(0, CUTS / 4)));
model.writeEditSessionContent('s_bench', content(list));

let sink = 0;
let flip = 1;
/** Moves a middle cut one place, lays the list out again and saves the session's record. */
function oneChange() {
  const id = list[CUTS >> 1].id;
  list = model.moveCut(list, id, (flip = -flip));
  model.writeEditSessionContent('s_bench', content(list));
  return list.length;
}
const stringify = () => JSON.stringify(list).length;

function time(run) {
  const start = performance.now();
  for (let i = 0; i < CALLS; i++) sink += run();
  return (performance.now() - start) / CALLS;
}

for (let i = 0; i < 10; i++) {
  oneChange();
  stringify();
}
const plain = [];
const changes = [];
for (let round = 0; round < ROUNDS; round++) {
  plain.push(time(stringify));
  changes.push(time(oneChange));
}
const plainMs = median(plain);
const changeMs = median(changes);
const bytes = (items.get('velkora-edit-session-content') ?? '').length;
console.log(`edit sequence, ${CUTS} cuts, ${(bytes / 1024).toFixed(0)} KiB stored (median of ${ROUNDS} rounds of ${CALLS} calls)`);
console.log(`  JSON.stringify of the list      ${plainMs.toFixed(3)} ms`);
console.log(`  one change (layout, autosave)   ${changeMs.toFixed(3)} ms  (${((changeMs / FRAME_MS) * 100).toFixed(1)}% of a 16.7 ms frame)`);
console.log(`  ratio                           ${(changeMs / plainMs).toFixed(2)}×  (goal ≤ 2×)`);
if (sink < 0) console.log(sink);
