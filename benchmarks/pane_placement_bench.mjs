#!/usr/bin/env node
// Pane selection of the multicam grid, which runs on every timecode change while it plays:
// `panesAt` for 16 cameras of 500 clips each, beside one plain pass over the same clips
// measured in the same run (reading each clip's start and duration once, the least any
// selection must do). The timecode lies past the day's last clip, so every track is scanned
// to its end: the worst case. Prints the median of each, their ratio (goal: at most 2×) and the
// time of one call against a 60 Hz frame.
//
//   node benchmarks/pane_placement_bench.mjs [--rounds 31] [--calls 200]
//
// Not a test: it prints figures and never fails on them. Needs `npm ci` in web/.

import { performance } from 'node:perf_hooks';
import { median, option, pageModules } from './page_bench_support.mjs';


const ROUNDS = option('--rounds', 31);
const CALLS = option('--calls', 200);
const ROLLS = 16;
const CLIPS = 500;
const FRAME_MS = 1000 / 60;


const vite = await pageModules();
const { panesAt, tracksFromClips } = await vite.ssrLoadModule('/src/timeline/placement.ts');
await vite.close();

const rolls = Array.from({ length: ROLLS }, (_, r) => `R${String(r).padStart(2, '0')}`);
const clips = rolls.flatMap((roll, r) =>
  Array.from({ length: CLIPS }, (_, i) => ({
    assetId: `${roll}-${i}`,
    name: `${roll}C${i}.mov`,
    cameraRoll: roll,
    proxyUrl: `https://store.test/${roll}/${i}.mp4`,
    // 20-second takes with 4-second gaps from 10:00, a little apart per camera.
    tc: {
      startTcMs: 36_000_000 + i * 24_000 + r * 37,
      fps: 25,
      tcString: '',
      durationMs: 20_000,
      dropFrame: false,
      extractedAt: 0,
      source: 'extracted',
    },
    transcoding: false,
    tcError: null,
    vaultFile: null,
  })),
);
const tracks = tracksFromClips(rolls, clips);
const trackOffsets = Object.fromEntries(rolls.map((roll, r) => [roll, r * 5]));
const clipOffsets = { 'R03-7': 120 };
const t = 36_000_000 + CLIPS * 24_000 + 60_000;

/** One plain pass: every clip's start and duration read once. */
function plainPass() {
  let sum = 0;
  for (const track of tracks) {
    for (const clip of track.playableClips) sum += clip.tc.startTcMs + clip.tc.durationMs;
  }
  return sum;
}

let sink = 0;
function time(run) {
  const start = performance.now();
  for (let i = 0; i < CALLS; i++) sink += typeof run() === 'number' ? 1 : 0;
  return (performance.now() - start) / CALLS;
}

// Warm both up so that neither is measured before the compiler has seen it.
for (let i = 0; i < 50; i++) {
  plainPass();
  panesAt(rolls, tracks, t, trackOffsets, clipOffsets);
}
const plain = [];
const panes = [];
for (let round = 0; round < ROUNDS; round++) {
  plain.push(time(plainPass));
  panes.push(time(() => panesAt(rolls, tracks, t, trackOffsets, clipOffsets).length));
}
const plainMs = median(plain);
const panesMs = median(panes);
console.log(`pane placement, ${ROLLS} cameras × ${CLIPS} clips (median of ${ROUNDS} rounds of ${CALLS} calls)`);
console.log(`  plain pass over the clips  ${(plainMs * 1000).toFixed(1)} µs`);
console.log(`  panesAt                    ${(panesMs * 1000).toFixed(1)} µs  (${((panesMs / FRAME_MS) * 100).toFixed(2)}% of a 16.7 ms frame)`);
console.log(`  ratio                      ${(panesMs / plainMs).toFixed(2)}×  (goal ≤ 2×)`);
if (sink < 0) console.log(sink);
