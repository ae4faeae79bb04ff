// Journeys of the media probe and the frame decoder in Chromium: fixtures probed and decoded
// through the fake core's byte-range commands, local files read from disk and remote ones by
// real Range GETs against the stand-in object store; each decoded frame's fingerprint must
// name the frame asked for.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, beforeEach, describe, it } from 'node:test';
import { frameOfFingerprint } from '../test/media/fixtures.mjs';
import { startMediaRig } from './rig.mjs';

/**
 * Runs in the page: probes `src`, decodes `frames` (−1: the last) and answers their
 * fingerprints. A "Superseded" rejection is retried, as the player does on its next tick.
 * @param {{ src: string, frames: number[], forcePerFrame: boolean }} job
 */
async function decodeInPage({ src, frames, forcePerFrame }) {
  const p = window.playback;
  const manifest = await p.probeSource(src);
  const decoder = new p.FrameDecoder();
  await decoder.configure(manifest);
  const fingerprints = [];
  for (const wanted of frames) {
    const frame = wanted < 0 ? decoder.lastRunFrame : wanted;
    let decoded;
    for (let attempt = 1; !decoded; attempt++) {
      try {
        decoded = await decoder.decodeFrameAt(frame, { forcePerFrame });
      } catch (err) {
        if (!String(/** @type {any} */ (err)?.message ?? err).includes('Superseded') || attempt >= 5) throw err;
      }
    }
    fingerprints.push(p.frameFingerprint(decoded));
    decoded.close();
  }
  decoder.close();
  return { fingerprints, sizeBytes: manifest.sizeBytes, codec: manifest.video?.codec };
}

describe('media probe and frame decoder in the browser', () => {
  /** @type {Awaited<ReturnType<typeof startMediaRig>>} */
  let rig;
  /** @type {Record<string, string>} */
  let fixtures;
  /** @type {Awaited<ReturnType<typeof startMediaRig>>['platform']} */
  let platform;
  /** @type {Awaited<ReturnType<typeof startMediaRig>>['server']} */
  let server;
  /** @type {Record<string, string>} signed GET addresses by object key */
  let urls;

  before(async () => {
    rig = await startMediaRig(['h264-intra', 'h264-gop']);
    ({ fixtures, platform, server } = rig);
  });

  after(async () => rig?.close());

  beforeEach(async () => {
    const seeded = await platform.control(platform.store, 'state', {
      objects: {
        'day1/h264-intra.mp4': { path: fixtures['h264-intra'] },
        'day1/h264-gop.mp4': { path: fixtures['h264-gop'] },
      },
    });
    urls = /** @type {{ urls: Record<string, string> }} */ (seeded).urls;
  });

  const open = () => rig.open();

  const asset = (name) => 'asset://localhost/' + encodeURIComponent(fixtures[name]);

  for (const name of ['h264-intra', 'h264-gop']) {
    it(`decodes frames 0, 13 and the last of ${name} from a local file and from the object store`, async () => {
      const { context, page, errors } = await open();
      for (const [road, src] of [
        ['asset', asset(name)],
        ['http', urls[`day1/${name}.mp4`]],
      ]) {
        for (const forcePerFrame of [false, true]) {
          server.coreCalls.length = 0;
          const got = await page.evaluate(decodeInPage, { src, frames: [0, 13, -1], forcePerFrame });
          assert.deepEqual(
            got.fingerprints.map(frameOfFingerprint),
            [0, 13, 79],
            `${road} road, ${forcePerFrame ? 'per-frame' : 'pipelined'}: ${got.fingerprints}`,
          );
          assert.equal(got.sizeBytes, readFileSync(fixtures[name]).length);
          const commands = new Set(server.coreCalls.map((c) => c.cmd));
          assert.deepEqual([...commands].sort(), road === 'asset' ? ['local_file_size', 'read_local_range'] : ['range_fetch_remote']);
        }
      }
      assert.deepEqual(errors, []);
      await context.close();
    });
  }

  it('sizes the manifest from the head when the store sends no Content-Range', async () => {
    const { context, page, errors } = await open();
    await platform.control(platform.store, 'fault', { kind: 'no-content-range', times: 'always' });
    const got = await page.evaluate(decodeInPage, { src: urls['day1/h264-gop.mp4'], frames: [13], forcePerFrame: false });
    assert.equal(got.sizeBytes, readFileSync(fixtures['h264-gop']).length);
    assert.deepEqual(got.fingerprints.map(frameOfFingerprint), [13]);
    const log = /** @type {{ range: string | null, status: number }[]} */ (await platform.control(platform.store, 'log'));
    assert.equal(log[0].range, 'bytes=0-1048575');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('reads a slow fragment once for the two requests that need it', async () => {
    const { context, page, errors } = await open();
    const src = urls['day1/h264-gop.mp4'];
    await page.evaluate(async (src) => {
      const p = window.playback;
      const decoder = new p.FrameDecoder();
      await decoder.configure(await p.probeSource(src));
      Object.assign(window, { decoder });
    }, src);
    // The next read, the fragment that frame 60 lies in, is held back for a second.
    await platform.control(platform.store, 'fault', { kind: 'slow', delayMs: 1000 });
    const result = await page.evaluate(async () => {
      const p = window.playback;
      const decoder = /** @type {InstanceType<typeof p.FrameDecoder>} */ (/** @type {any} */ (window).decoder);
      const fetchStarted = new Promise((resolve) => {
        const stop = window.trace.onTraceEvent((category, name, props) => {
          if (category === 'decoder' && name === 'fragment_fetch_started') {
            stop();
            resolve(props);
          }
        });
      });
      const first = decoder.decodeFrameAt(60, { forcePerFrame: true });
      const fragment = /** @type {{ byteOffset: number, byteSize: number }} */ (await fetchStarted);
      const second = decoder.decodeFrameAt(61, { forcePerFrame: true });
      const firstOutcome = await first.then(
        (f) => (f.close(), 'decoded'),
        (e) => String(e.message),
      );
      const frame = await second;
      const fp = p.frameFingerprint(frame);
      frame.close();
      decoder.close();
      return { firstOutcome, fp, fragment };
    });
    assert.equal(result.firstOutcome, 'Superseded during fetch');
    assert.equal(frameOfFingerprint(result.fp), 61);
    const { byteOffset, byteSize } = result.fragment;
    const log = /** @type {{ range: string | null }[]} */ (await platform.control(platform.store, 'log'));
    assert.equal(log.filter((e) => e.range === `bytes=${byteOffset}-${byteOffset + byteSize - 1}`).length, 1);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
