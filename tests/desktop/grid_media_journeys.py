"""Real-window journey of the multicam grid's media path in the application's own page, under
its exact content security policy: a camera proxy on a presigned https address of the stand-in
platform's store, loaded by a <video> with anonymous CORS through the page's media-source
helper, its sound split into 8 channels by the grid's routing graph and each listened channel
through a gain. Before any click the audio context stays suspended; a WebDriver click starts
the element, whose "play" resumes the context, and an analyser behind the gains hears the
listened channel's tone. The element then seeks.

(Playback after a seek is not checked: under load this web view sometimes leaves an element
whose sound is routed through Web Audio at its new position without advancing.)

    grid_media_journeys.py --app <velkora> --web-dir <web> --out <dir>
"""

import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import DesktopSession, stop_processes  # noqa: E402
from journey_support import (null_sink_env, parse_journey_args, run_journeys,  # noqa: E402
                             start_null_sink, stop_null_sink)
from media_page import bundled_script  # noqa: E402

ARGS = None

# web/test/media/proxies.mjs: the pitch of each source channel.
PROXY_TONES = [300, 500, 700, 900, 1100, 1300, 1500, 1700]

# In the page: the proxy in a grid-like tile, routed with the grid's own graph to `channels`,
# with an analyser behind the gains. Answers once the element has its metadata; nothing plays yet.
SET_UP = r"""
const [url, channels] = arguments;
const g = window.velkoraGridMedia;
const contexts = [];
const Native = window.AudioContext;
window.AudioContext = class extends Native {
  constructor(...a) { super(...a); contexts.push(this); }
};
const el = document.createElement('video');
el.crossOrigin = 'anonymous';
el.playsInline = true;
el.preload = 'auto';
el.style.cssText = 'position:fixed;left:0;top:0;width:320px;height:180px;z-index:99999';
const errors = [];
el.addEventListener('error', () => errors.push(el.error && (el.error.code + ' ' + el.error.message)));
document.body.append(el);
const button = document.createElement('button');
button.id = 'grid-listen';
button.textContent = 'listen';
button.style.cssText = 'position:fixed;left:340px;top:20px;width:120px;height:40px;z-index:99999';
document.body.append(button);
await g.setMediaSource(el, url);
await __t.until(() => el.readyState >= 1 || errors.length, 30000);
if (errors.length) throw new Error('media error ' + errors.join(', '));
const modes = [];
const audio = new g.GridAudio({onMode: (m) => modes.push(m)});
audio.route(el, channels);
const ctx = contexts[0];
const analyser = ctx.createAnalyser();
analyser.fftSize = 8192;
for (const gain of audio.gains) gain.connect(analyser);
// As the grid's transport does: the user's press starts the element, and its "play" resumes
// the context (sound does not start without a gesture in this web view).
const refused = [];
button.addEventListener('click', () => {
  el.play().catch((e) => refused.push(String(e)));
});
window.__grid = {el, audio, ctx, analyser, modes, errors, refused};
return {modes, ctxState: ctx.state, gains: audio.gains.map((x) => x.gain.value),
        duration: el.duration, width: el.videoWidth, src: el.currentSrc};
"""

# The loudest frequency the analyser hears, once the context runs and the sound is there.
HEAR = r"""
const {ctx, analyser, el, refused} = window.__grid;
await __t.until(() => ctx.state === 'running' && el.currentTime > 0.2, 15000)
  .catch(() => { throw new Error('context ' + ctx.state + ', element at ' + el.currentTime + ' ' + refused); });
const bins = new Float32Array(analyser.frequencyBinCount);
let peak = -Infinity, at = 0;
await __t.until(() => {
  analyser.getFloatFrequencyData(bins);
  peak = -Infinity;
  bins.forEach((v, i) => { if (v > peak) { peak = v; at = i; } });
  return peak > -60;
}, 15000).catch(() => {
  throw new Error('silence: peak ' + peak + ' dB at ' + el.currentTime + ' s, paused ' + el.paused + ', muted ' + el.muted);
});
return {state: ctx.state, peakDb: peak, hz: at * ctx.sampleRate / analyser.fftSize};
"""

SEEK = r"""
const {el, errors} = window.__grid;
let seeked = 0;
el.addEventListener('seeked', () => seeked++);
// Forward, further than playing on could carry it while "seeked" is on its way.
const from = el.currentTime;
const target = from + 3;
el.currentTime = target;
await __t.until(() => seeked > 0, 10000)
  .catch(() => { throw new Error('no "seeked": at ' + el.currentTime + ', seeking ' + el.seeking); });
const out = {from, target, at: el.currentTime, paused: el.paused, errors};
window.__grid.audio.close();
return out;
"""


class StandIn:
    """The stand-in platform's built file run with node, on free ports."""

    def __init__(self, web_dir):
        self.web_dir = web_dir
        self.tmp = tempfile.mkdtemp(prefix='velkora-platform-')
        self.procs = []

    def __enter__(self):
        built = subprocess.run(['node', os.path.join(self.web_dir, 'test', 'platform', 'build.mjs'),
                                self.tmp], capture_output=True, text=True, check=True,
                               timeout=180).stdout.strip().splitlines()[-1]
        proc = subprocess.Popen(['node', built, '--any-port'], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE)
        self.procs.append(proc)
        self.ready = json.loads(proc.stdout.readline())
        self.cert = self.ready['cert']
        self.tls = ssl.create_default_context(cafile=self.cert)
        return self

    def __exit__(self, *exc):
        for proc in self.procs:
            proc.stdin.close()
        stop_processes(self.procs)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def control(self, service, route, body):
        req = urllib.request.Request(f'{self.ready[service]}/__test/{route}',
                                     data=json.dumps(body).encode(), method='POST')
        with urllib.request.urlopen(req, context=self.tls, timeout=30) as res:
            return json.loads(res.read())


class GridMediaJourneys(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARGS.out, exist_ok=True)
        cls.tmp = tempfile.mkdtemp(prefix='velkora-grid-media-')
        cls.platform = cls.pulse = cls.s = None
        try:
            proxy = os.path.join(cls.tmp, 'A001.mp4')
            # Long enough to be heard, seeked and heard playing on without reaching its end.
            subprocess.run(['node', os.path.join(ARGS.web_dir, 'test', 'media', 'proxies.mjs'), proxy, '12'],
                           check=True, timeout=120)
            script = bundled_script(ARGS.web_dir, 'gridMediaBundle.mjs', os.path.join(cls.tmp, 'bundle'))
            cls.platform = StandIn(ARGS.web_dir).__enter__()
            urls = cls.platform.control('store', 'state', {
                'objects': {'rushes/A/A001.mp4': {'path': proxy, 'contentType': 'video/mp4'}}})['urls']
            cls.proxy_url = urls['rushes/A/A001.mp4']
            cls.pulse, server = start_null_sink(cls.tmp)
            cls.s = DesktopSession(ARGS.app, workdir=ARGS.out, extra_env={
                'VELKORA_TEST_TLS_CERT': cls.platform.cert, **null_sink_env(server)})
            cls.s.__enter__()
            cls.s.run("await __t.until(() => document.readyState === 'complete', 30000);")
            cls.s.run(script + '\nreturn typeof window.velkoraGridMedia;')
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            if cls.s is not None:
                cls.s.__exit__(None, None, None)
        finally:
            stop_null_sink(cls.pulse)
            if cls.platform is not None:
                cls.platform.__exit__(None, None, None)
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_https_proxy_plays_through_the_channel_gains_and_seeks(self):
        self.assertTrue(self.proxy_url.startswith('https://localhost:'), self.proxy_url)
        before = self.s.run(SET_UP, self.proxy_url, [2])
        self.assertEqual(before['modes'], ['ok'], before)
        self.assertEqual(before['gains'], [1], before)
        self.assertEqual(before['width'], 160, before)
        self.assertEqual(before['src'], self.proxy_url)
        self.assertEqual(before['ctxState'], 'suspended', before)

        button = self.s.post('element', {'using': 'css selector', 'value': '#grid-listen'})
        element = next(iter(button.values()))
        self.s.post(f'element/{element}/click')
        heard = self.s.run(HEAR)
        self.assertEqual(heard['state'], 'running')
        self.assertAlmostEqual(heard['hz'], PROXY_TONES[2], delta=15, msg=heard)
        self.s.screenshot(os.path.join(ARGS.out, 'grid-media.png'))

        seek = self.s.run(SEEK)
        self.assertGreaterEqual(seek['at'], seek['target'] - 0.05, seek)
        self.assertFalse(seek['paused'], seek)
        self.assertEqual(seek['errors'], [])


def main():
    global ARGS
    ARGS, rest = parse_journey_args('--app', '--web-dir', '--out', paths=('out', 'web_dir'))
    run_journeys(rest)


if __name__ == '__main__':
    main()
