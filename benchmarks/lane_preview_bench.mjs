#!/usr/bin/env node
// Lane previews of the vault workspace in Chromium: a pointer sweeping a 10-minute long-GOP
// proxy at 120 moves a second, every move answered by the key-frame thumbnailer (a decoded key
// frame, drawn and kept as a JPEG), against decoding the exact frame under the pointer at every
// move with the frame decoder (per-frame, as a scrub would), in the same page on the same file.
// Prints the moves, the fragments the sweep passes, the decodes of each, their times and the
// ratio thumbnailer/every frame (goal: at most 0.1).
//
//   node benchmarks/lane_preview_bench.mjs [--minutes 10] [--sweep-seconds 20] [--rounds 3] [--size 1280x720]
//
// The proxy is textured (moving grain), so that decoding a frame costs what it does on camera
// pictures of that size.
//
// The moves are made one after the other, as fast as each answer comes: what is compared is the
// work per sweep, not the pointer's pace. Not a test: it prints figures and never fails on them.
// Needs `npm ci` in web/, ffmpeg and Chromium.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { median, option, WEB_DIR } from './page_bench_support.mjs';

const MINUTES = option('--minutes', 10);
const SWEEP_SECONDS = option('--sweep-seconds', 20);
const ROUNDS = option('--rounds', 3);
const [WIDTH, HEIGHT] = String(option('--size', '1280x720')).split('x').map(Number);
const MOVES_PER_SECOND = 120;

const { FIXTURES, FRAME_RATE, encode } = await import(pathToFileURL(join(WEB_DIR, 'test/media/fixtures.mjs')).href);
const { buildHarness, launchChromium, openContext, startServer } = await import(pathToFileURL(join(WEB_DIR, 'e2e/rig.mjs')).href);
const { localFileHandlers } = await import(pathToFileURL(join(WEB_DIR, 'test/fakeMediaCore.mjs')).href);

/**
 * In the page: the sweep's times, through the thumbnailer or by decoding every frame.
 * @param {{ src: string, frames: number[], way: 'keyframes' | 'every-frame' }} job
 */
async function sweep({ src, frames, way }) {
  const p = window.playback;
  const fps = 25;
  let decodes = 0;
  let pictureMs = 0;
  if (way === 'keyframes') {
    const thumbs = new window.vaultPreviews.KeyframeThumbnailer({
      createSurface: () => {
        const surface = window.vaultPreviews.canvasSurface();
        return {
          draw: (frame, width, height) => {
            const t = performance.now();
            surface.draw(frame, width, height);
            pictureMs += performance.now() - t;
          },
          toJpeg: (quality) => {
            const t = performance.now();
            const url = surface.toJpeg(quality);
            pictureMs += performance.now() - t;
            return url;
          },
        };
      },
      createDecoder: () => {
        const decoder = new p.FrameDecoder();
        return {
          configure: (m) => decoder.configure(m),
          decodeFrameAt: (frame, options) => {
            decodes++;
            return decoder.decodeFrameAt(frame, options);
          },
          close: () => decoder.close(),
        };
      },
    });
    const manifest = await p.probeSource(src);
    thumbs.seed(src, manifest);
    const passed = new Set(frames.map((frame) => window.vaultPreviews.keyFrameAt(manifest, (frame * 1000) / fps))).size;
    const start = performance.now();
    for (const frame of frames) await thumbs.grab(src, (frame * 1000) / fps);
    const ms = performance.now() - start;
    thumbs.destroy();
    return { ms, decodes, pictureMs, passed };
  }
  const decoder = new p.FrameDecoder();
  await decoder.configure(await p.probeSource(src));
  const start = performance.now();
  for (const frame of frames) {
    for (let attempt = 1; ; attempt++) {
      try {
        decodes++;
        (await decoder.decodeFrameAt(frame, { forcePerFrame: true })).close();
        break;
      } catch (err) {
        if (!String(/** @type {any} */ (err)?.message ?? err).includes('Superseded') || attempt >= 5) throw err;
      }
    }
  }
  const ms = performance.now() - start;
  decoder.close();
  return { ms, decodes, pictureMs, passed: 0 };
}

const dir = mkdtempSync(join(tmpdir(), 'velkora-lane-bench-'));
const frameCount = Math.round(MINUTES * 60 * FRAME_RATE);
const file = join(dir, `lane-gop-${MINUTES}min.mp4`);
process.stdout.write(`encoding ${MINUTES} min of ${WIDTH}x${HEIGHT} long-GOP proxy (${frameCount} frames)…\n`);
await encode({ ...FIXTURES['h264-gop'], frames: frameCount, audio: 'none' }, file, { width: WIDTH, height: HEIGHT, textured: true });
const [harness, browser] = await Promise.all([buildHarness(), launchChromium()]);
const server = await startServer({ root: harness.dir, core: localFileHandlers() });
try {
  const { context } = await openContext(browser, server.origin, {}, { served: server.served });
  const page = await context.newPage();
  await page.goto(server.origin + '/');
  await page.waitForFunction(() => window.playback && window.vaultPreviews && window.__fakeCore.ready);
  const src = 'asset://localhost/' + encodeURIComponent(file);

  const moves = Math.max(1, Math.round(SWEEP_SECONDS * MOVES_PER_SECOND));
  const frames = Array.from({ length: moves }, (_, i) => Math.min(frameCount - 1, Math.round((i * frameCount) / moves)));
  let fragmentsPassed = 0;
  const results = { keyframes: /** @type {number[]} */ ([]), 'every-frame': /** @type {number[]} */ ([]) };
  const decodes = { keyframes: 0, 'every-frame': 0 };
  /** @type {number[]} */
  const pictures = [];
  for (let round = 0; round < ROUNDS; round++) {
    for (const way of /** @type {const} */ (['keyframes', 'every-frame'])) {
      const got = await page.evaluate(sweep, { src, frames, way });
      results[way].push(got.ms);
      decodes[way] = got.decodes;
      if (way === 'keyframes') {
        pictures.push(got.pictureMs);
        fragmentsPassed = got.passed;
      }
    }
  }
  const keyMs = median(results.keyframes);
  const everyMs = median(results['every-frame']);
  console.log(`sweep: ${moves} moves (${SWEEP_SECONDS} s at ${MOVES_PER_SECOND}/s) over ${frameCount} frames, ${fragmentsPassed} fragments passed`);
  console.log(`key-frame thumbnailer: ${decodes.keyframes} decodes, median ${keyMs.toFixed(0)} ms (drawing and JPEG: ${median(pictures).toFixed(0)} ms)`);
  console.log(`every frame decoded:   ${decodes['every-frame']} decodes, median ${everyMs.toFixed(0)} ms`);
  console.log(`ratio thumbnailer/every frame: ${(keyMs / everyMs).toFixed(3)} (goal ≤ 0.1)`);
  await context.close();
} finally {
  await browser.close();
  await server.close();
  harness.cleanup();
  rmSync(dir, { recursive: true, force: true });
}
