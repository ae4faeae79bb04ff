// The vault's lane thumbnailer in Chromium over a real long-GOP proxy: a pointer sweeping
// every frame shows each fragment's key frame, decoded once per fragment from its key sample's
// bytes alone, from a local file and from the object store; fingerprints name the frames.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { frameOfFingerprint } from '../test/media/fixtures.mjs';
import { startMediaRig } from './rig.mjs';

/**
 * Runs in the page: grabs the picture at every `stepMs` up to `untilMs` through one
 * thumbnailer (its decoder's finished decodes counted) and answers the frame each picture shows.
 * @param {{ src: string, stepMs: number, untilMs: number }} job
 */
async function sweepInPage({ src, stepMs, untilMs }) {
  const p = window.playback;
  /** @type {number[]} */
  const decodes = [];
  /** @type {[number, number][]} */
  const reads = [];
  let probes = 0;
  let fragments = /** @type {{ byteOffset: number, byteSize: number }[]} */ ([]);
  const thumbs = new window.vaultPreviews.KeyframeThumbnailer({
    probe: async (url) => {
      probes++;
      const manifest = await p.probeSource(url);
      fragments = manifest.fragments.map(({ byteOffset, byteSize }) => ({ byteOffset, byteSize }));
      return manifest;
    },
    createDecoder: () => {
      const decoder = new p.FrameDecoder({
        rangeFetch: (src, start, end, options) => {
          reads.push([start, end]);
          return p.rangeFetch(src, start, end, options);
        },
      });
      return {
        configure: (m) => decoder.configure(m),
        decodeFrameAt: async (frame, options) => {
          const decoded = await decoder.decodeFrameAt(frame, options);
          decodes.push(frame);
          return decoded;
        },
        close: () => decoder.close(),
      };
    },
  });
  /** @type {(string | null)[]} */
  const pictures = [];
  for (let ms = 0; ms <= untilMs; ms += stepMs) {
    // A decode the decoder lets go as "Superseded" (a loaded machine) answers null; the pop-up
    // asks again on the pointer's next move, as this does.
    let picture = null;
    for (let attempt = 1; picture === null && attempt <= 5; attempt++) picture = await thumbs.grab(src, ms);
    pictures.push(picture);
  }
  /** @type {Map<string, string>} */
  const fingerprints = new Map();
  /** @type {Set<string>} */
  const types = new Set();
  /** @type {Set<number>} */
  const widths = new Set();
  for (const url of new Set(pictures)) {
    if (!url) continue;
    const img = new Image();
    img.src = url;
    await img.decode();
    fingerprints.set(url, p.frameFingerprint(img));
    types.add(url.slice(0, url.indexOf(';')));
    widths.add(img.naturalWidth);
  }
  thumbs.destroy();
  const afterDestroy = await thumbs.grab(src, 0);
  return {
    decodes,
    probes,
    reads,
    fragments,
    types: [...types],
    widths: [...widths],
    afterDestroy,
    shown: pictures.map((url) => (url ? fingerprints.get(url) ?? null : null)),
  };
}

describe('vault lane thumbnails in the browser', () => {
  /** @type {Awaited<ReturnType<typeof startMediaRig>>} */
  let rig;

  before(async () => {
    rig = await startMediaRig(['h264-gop']);
  });

  after(async () => rig?.close());

  it('a sweep over every frame decodes each key frame once and shows it for its whole fragment', async () => {
    const { fixtures, platform } = rig;
    const seeded = /** @type {{ urls: Record<string, string> }} */ (
      await platform.control(platform.store, 'state', { objects: { 'day1/h264-gop.mp4': { path: fixtures['h264-gop'] } } })
    );
    const { context, page, errors } = await rig.open();
    for (const [road, src] of [
      ['local', 'asset://localhost/' + encodeURIComponent(fixtures['h264-gop'])],
      ['object store', seeded.urls['day1/h264-gop.mp4']],
    ]) {
      // 80 frames at 25 fps, a key frame every 25: the sweep passes four fragments.
      const got = await page.evaluate(sweepInPage, { src, stepMs: 40, untilMs: 79 * 40 });
      assert.deepEqual(got.decodes, [0, 25, 50, 75], road);
      assert.equal(got.probes, 1, road);
      const expected = Array.from({ length: 80 }, (_, frame) => frame - (frame % 25));
      assert.deepEqual(got.shown.map(frameOfFingerprint), expected, road);
      assert.deepEqual([got.types, got.widths], [['data:image/jpeg'], [240]], road);
      // Each read lies inside one fragment, and those larger than the first read of a key
      // sample (the moof and the start of its data, 4 KiB) are never read whole.
      for (const { byteOffset, byteSize } of got.fragments) {
        const inside = got.reads.filter(([start]) => start >= byteOffset && start < byteOffset + byteSize);
        for (const [, end] of inside) assert.ok(end < byteOffset + byteSize, `${road}: a read past the fragment at ${byteOffset}`);
        const bytes = inside.reduce((n, [start, end]) => n + end - start + 1, 0);
        if (byteSize > 4096) assert.ok(bytes < byteSize, `${road}: ${bytes} of the ${byteSize} bytes at ${byteOffset} read`);
      }
      assert.equal(got.reads.length > 0, true, road);
      assert.equal(got.afterDestroy, null, road);
    }
    assert.deepEqual(errors, []);
    await context.close();
  });
});
