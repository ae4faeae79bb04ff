"""Real-window journeys of the page's audio, in the application's own page with a PulseAudio
null sink as the sound device (started and stopped here):

  - a fragment audio player renders a fixture's sound on an offline context: the web view's
    AudioDecoder decodes AAC, its outputs are copied out as 32-bit floats (interleaved: a copy
    in their own planar format crashes this web view's page process), and each second has the
    pitch the fixture gave it;
  - before any click the audio context stays suspended: a show clock advances on wall time, and
    the channel listening engine fetches one window cut by the core's extract_clip_audio_window
    but anchors nothing; after a real click (xdotool) the context runs, the clock follows it
    without a jump, and the engine anchors and plays the window;
  - the Media Source player plays a file served over loopback HTTP, read through the core's
    range_fetch_remote: the web view's Media Source takes the AAC segments and the element's
    time advances.

    audio_journeys.py --app <velkora> --web-dir <web> --out <dir>
"""

import http.server
import os
import re
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey_support import (SessionJourneys, open_sink_session, parse_journey_args,  # noqa: E402
                             run_journeys)
from media_page import asset_url, make_fixtures, playback_script  # noqa: E402

ARGS = None


def tone_step_hz(second):
    """The pitch of the 'tone-steps' fixture in a second (web/test/media/fixtures.mjs)."""
    return 300 + 200 * second


# In the page, before any click: a show clock on a fresh context, anchored at 0, and a listening
# engine on the clip's first audio stream following it. Answers once the clock has moved and
# the engine's first window is decoded.
BEFORE_CLICK = r"""
const [clip] = arguments;
const p = window.velkoraPlayback;
const traces = [];
const ctx = new AudioContext();
const clock = new p.ShowClock({trace: (n, props) => traces.push([n, props])});
clock.attach(ctx);
clock.anchor(0);
const engine = new p.ChannelListeningEngine({trace: (n, props) => traces.push(['mic:' + n, props])});
engine.configureClip(clip);
engine.setSelection(0, null);
engine.start(() => clock.showMs(0), 1);
const clicks = [];
document.addEventListener('click', () => {
  clicks.push(performance.now());
  ctx.resume();
  engine.resume();
});
window.__audio = {ctx, clock, engine, traces, clicks};
await __t.until(() => clock.showMs(0) > 300, 10000);
await __t.until(() => traces.some(([n]) => n === 'mic:window_decoded' || n === 'mic:window_error'), 90000);
return {ctxState: ctx.state, engineState: engine.ctx.state, source: clock.source,
        showMs: clock.showMs(0), ctxTime: ctx.currentTime, traces};
"""

AFTER_CLICK = r"""
const au = window.__audio;
await __t.until(() => au.ctx.state === 'running' && au.engine.ctx.state === 'running', 10000)
  .catch(() => { throw new Error('clicks ' + au.clicks.length + ', states ' + au.ctx.state + '/' + au.engine.ctx.state); });
await __t.until(() => au.traces.some(([n]) => n === 'mic:anchor'), 10000);
const ctx0 = au.ctx.currentTime, show0 = au.clock.showMs(0);
await __t.until(() => au.ctx.currentTime > ctx0 + 0.3, 10000);
const ctx1 = au.ctx.currentTime, show1 = au.clock.showMs(0);
au.engine.close();
au.ctx.close();
return {source: au.clock.source, clicks: au.clicks.length, traces: au.traces,
        ctxAdvanced: ctx1 - ctx0, showAdvanced: show1 - show0};
"""


# In the page: the Media Source player on a muted element, fed by the core's remote range reads.
REMOTE_MSE = r"""
const [src] = arguments;
const p = window.velkoraPlayback;
const manifest = await p.probeSource(src);
const el = document.createElement('audio');
el.muted = true;
document.body.append(el);
const names = [];
const player = new p.RemoteAudioMse({el, src, trace: (n) => names.push(n)});
player.feedInitSegment(manifest.initSegment);
void player.pumpSequentially(src, manifest.sizeBytes, manifest.initSegment.length);
await __t.until(() => names.includes('remote_audio_mse_source_buffer_open'), 20000)
  .catch(() => { throw new Error('no source buffer: ' + names.join(' ')); });
await el.play();
await __t.until(() => el.currentTime > 0.5, 20000)
  .catch(() => { throw new Error('stuck at ' + el.currentTime + ': ' + names.join(' ')); });
const out = {names, currentTime: el.currentTime, src: el.src};
player.destroy();
el.remove();
return out;
"""


def serve_with_ranges(path):
    """A loopback HTTP server answering GETs of one file with byte ranges; answers the server."""
    with open(path, 'rb') as f:
        body = f.read()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = 'HTTP/1.1'

        def do_GET(self):
            m = re.fullmatch(r'bytes=(\d+)-(\d+)', self.headers.get('Range', ''))
            start, end = (int(m[1]), min(int(m[2]), len(body) - 1)) if m else (0, len(body) - 1)
            self.send_response(206 if m else 200)
            if m:
                self.send_header('Content-Range', f'bytes {start}-{end}/{len(body)}')
            self.send_header('Content-Length', str(end - start + 1))
            self.send_header('Content-Type', 'video/mp4')
            self.end_headers()
            self.wfile.write(body[start:end + 1])

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class AudioJourneys(SessionJourneys, unittest.TestCase):
    TMP_PREFIX = 'velkora-audio-'
    WITH_SINK = True

    @classmethod
    def open_session(cls):
        cls.fixtures = make_fixtures(ARGS.web_dir, os.path.join(cls.tmp, 'media'), ['tone-steps'])
        script = playback_script(ARGS.web_dir, os.path.join(cls.tmp, 'bundle'))
        open_sink_session(cls, ARGS.app, ARGS.out, script + '\nreturn typeof window.velkoraPlayback;')

    def test_1_fragment_audio_renders_each_seconds_pitch_offline(self):
        with open(os.path.join(ARGS.web_dir, 'test', 'media', 'renderTone.js'), encoding='utf-8') as f:
            render = f.read()
        got = self.s.run(render + '\nreturn await renderTone(window.velkoraPlayback, ...arguments);',
                         asset_url(self.fixtures['tone-steps']), 2)
        self.assertGreater(got['peak'], 0.1, got)
        for second, hz in enumerate(got['hz']):
            self.assertAlmostEqual(hz, tone_step_hz(second), delta=10, msg=got)

    def test_2_clock_and_listening_engine_before_and_after_a_click(self):
        before = self.s.run(BEFORE_CLICK, self.fixtures['tone-steps'])
        names = [n for n, _ in before['traces']]
        self.assertEqual(before['ctxState'], 'suspended')
        self.assertEqual(before['source'], 'wall')
        self.assertGreater(before['showMs'], 300)
        self.assertEqual(before['ctxTime'], 0)
        self.assertIn('mic:window_decoded', names, before['traces'])
        decoded = next(p for n, p in before['traces'] if n == 'mic:window_decoded')
        self.assertEqual((decoded['window'], decoded['channels']), (0, 2))
        self.assertNotIn('mic:anchor', names)

        env = self.s.env()
        subprocess.run(['xdotool', 'mousemove', '300', '300', 'click', '1'], env=env, check=True,
                       timeout=20)
        after = self.s.run(AFTER_CLICK)
        names = [n for n, _ in after['traces']]
        self.assertEqual(after['source'], 'context')
        self.assertIn('mic:anchor', names)
        sources = [p['source'] for n, p in after['traces'] if n == 'clock_source']
        self.assertEqual(sources, ['wall', 'context'])
        # While running, the show time moves with the context's clock.
        self.assertAlmostEqual(after['showAdvanced'], after['ctxAdvanced'] * 1000, delta=1)

    def test_3_media_source_player_plays_a_remote_file(self):
        server = serve_with_ranges(self.fixtures['tone-steps'])
        try:
            url = f'http://127.0.0.1:{server.server_address[1]}/day1/tone.mp4'
            got = self.s.run(REMOTE_MSE, url)
        finally:
            server.shutdown()
        self.assertGreater(got['currentTime'], 0.5)
        self.assertTrue(got['src'].startswith('blob:'), got['src'])
        self.assertIn('remote_audio_mse_seq_pump_done', got['names'])
        self.assertNotIn('remote_audio_mse_append_failed', got['names'])


def main():
    global ARGS
    ARGS, rest = parse_journey_args('--app', '--web-dir', '--out', paths=('out', 'web_dir'))
    run_journeys(rest)


if __name__ == '__main__':
    main()
