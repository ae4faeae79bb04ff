// Journeys of the page's audio players in Chromium: the Media Source player plays a remote
// fixture read through the fake core's remote range command from the stand-in object store, and
// the fragment audio player renders a fixture's sound on an offline context, whose pitch names
// the second it comes from.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { toneStepHz } from '../test/media/fixtures.mjs';
import { startMediaRig } from './rig.mjs';

/** The page script that defines `renderTone` (shared with the real-window journeys). */
const RENDER_TONE = readFileSync(new URL('../test/media/renderTone.js', import.meta.url), 'utf8');

describe('audio players in the browser', () => {
  /** @type {Awaited<ReturnType<typeof startMediaRig>>} */
  let rig;
  before(async () => (rig = await startMediaRig(['tone-steps'])));
  after(async () => rig?.close());

  it('plays a remote file through Media Source, read by the core in 1 MiB chunks', async () => {
    const seeded = /** @type {{ urls: Record<string, string> }} */ (
      await rig.platform.control(rig.platform.store, 'state', {
        objects: { 'day1/tone.mp4': { path: rig.fixtures['tone-steps'] } },
      })
    );
    const url = seeded.urls['day1/tone.mp4'];
    const { context, page, errors } = await rig.open();
    rig.server.coreCalls.length = 0;
    const result = await page.evaluate(async (src) => {
      const p = window.playback;
      const manifest = await p.probeSource(src);
      const el = /** @type {HTMLAudioElement} */ (document.createElement('audio'));
      el.muted = true;
      document.body.append(el);
      const traces = [];
      const opened = new Promise((resolve) => {
        const player = new p.RemoteAudioMse({
          el,
          src,
          trace: (name, props) => {
            traces.push(name);
            if (name === 'remote_audio_mse_source_buffer_open') resolve(props);
          },
        });
        player.feedInitSegment(manifest.initSegment);
        void player.pumpSequentially(src, manifest.sizeBytes, manifest.initSegment.length);
      });
      const props = await opened;
      await el.play();
      const deadline = performance.now() + 20000;
      while (el.currentTime < 0.5) {
        if (performance.now() > deadline) throw new Error(`stuck at ${el.currentTime}: ${traces.join(' ')}`);
        await new Promise((r) => setTimeout(r, 20));
      }
      return { props, currentTime: el.currentTime, traces, src: el.src };
    }, url);
    assert.deepEqual(result.props, { mime: 'audio/mp4; codecs="mp4a.40.2"' });
    assert.ok(result.currentTime >= 0.5);
    assert.ok(result.src.startsWith('blob:'), result.src);
    assert.ok(result.traces.includes('remote_audio_mse_seq_pump_done'), result.traces.join(' '));
    assert.ok(!result.traces.includes('remote_audio_mse_append_failed'), result.traces.join(' '));
    assert.deepEqual([...new Set(rig.server.coreCalls.map((c) => c.cmd))], ['range_fetch_remote']);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('renders each second’s tone in its second from a fragment audio player on an offline context', async () => {
    const { context, page, errors } = await rig.open();
    const src = 'asset://localhost/' + encodeURIComponent(rig.fixtures['tone-steps']);
    const got = await page.evaluate(`${RENDER_TONE}\nrenderTone(window.playback, ${JSON.stringify(src)}, 2)`);
    assert.ok(got.peak > 0.1, `silent render (peak ${got.peak}): ${got.traces}`);
    got.hz.forEach((hz, second) => assert.ok(Math.abs(hz - toneStepHz(second)) < 10, `second ${second}: ${got.hz} Hz`));
    assert.deepEqual(errors, []);
    await context.close();
  });
});
