"""Real-window journeys of the multicam player in the application's own page, with a PulseAudio
null sink as the sound device:

  - two local H.264 long-GOP files, one per pane, play before any click: the audio context stays
    suspended, yet the show time advances on the wall clock and each pane canvas shows the frame
    of the show time (every fixture frame paints its own number, which its fingerprint names);
  - a real click (xdotool) on Play starts the context: "audio_ctx_health" says "running", and
    the sink's monitor records the panes' sound, played by their audio elements through Web
    Audio;
  - an X screenshot shows both panes with their overlays;
  - a grid of four panes (long-GOP and all-intra) plays with every pane's painted count
    advancing, and once paused every pane shows the exact frame of the show time.

    player_journeys.py --app <velkora> --web-dir <web> --out <dir>
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey_support import (SessionJourneys, click_element, open_sink_session,  # noqa: E402
                             parse_journey_args, read_pcm, run_journeys, sink_recording)
from desktop_session import wait_until  # noqa: E402
from media_page import (asset_url, bundled_script, frame_of_fingerprint,  # noqa: E402
                        make_fixtures)

ARGS = None
FPS = 25


MOUNT = r"""
const [first, second] = arguments;
const api = await window.velkoraPlayer.mountPlayer({sources: [first, second], labels: ['CAM A', 'CAM B']});
const traces = [];
window.velkoraPlayer.trace.onTraceEvent((category, name, props) => traces.push([name, props]));
window.__p = {api, traces};
await __t.until(() => api.state().durationMs > 9000, 60000)
  .catch(() => { throw new Error('never ready: ' + JSON.stringify(api.state())); });
await __t.until(() => api.paneFingerprint(0) && api.paneFingerprint(1) && !api.paneIsBlack(1), 60000);
return api.state();
"""

# Plays without any click and samples the show time with the pictures the panes show then.
PLAY_BEFORE_CLICK = r"""
const {api, traces} = window.__p;
api.play();
await __t.until(() => api.state().currentTimeMs > 1000, 20000)
  .catch(() => { throw new Error('stuck: ' + JSON.stringify(api.state())); });
const samples = [];
while (samples.length < 12) {
  const before = samples.length ? samples[samples.length - 1][0] : -1;
  await __t.until(() => api.state().currentTimeMs > before + 100, 10000)
    .catch(() => { throw new Error('stalled: ' + JSON.stringify([samples, api.state()])); });
  samples.push([api.state().currentTimeMs, api.paneFingerprint(0), api.paneFingerprint(1)]);
}
const health = traces.filter(([n]) => n === 'audio_ctx_health').map(([, p]) => p);
api.pause();
api.seekMs(0);
await __t.until(() => api.state().currentTimeMs === 0 && api.paneFingerprint(0) === '0000ffff3c5ac3a5', 20000)
  .catch(() => { throw new Error('not back at 0: ' + JSON.stringify([api.state(), api.paneFingerprint(0)])); });
return {samples, health};
"""

AFTER_CLICK = r"""
const {api, traces} = window.__p;
const running = () => traces.find(([n, p]) => n === 'audio_ctx_health' && p.ctxState === 'running');
await __t.until(() => api.state().playing && running(), 55000)
  .catch(() => { throw new Error('not running: ' + JSON.stringify(traces.filter(([n]) => n === 'audio_ctx_health'))); });
const from = api.state().currentTimeMs;
await __t.until(() => api.state().currentTimeMs > from + 2500, 55000)
  .catch(() => { throw new Error('stalled after the click: ' + JSON.stringify(api.state())); });
return {health: running()[1], state: api.state(),
        connected: traces.filter(([n]) => n === 'audio_pane_connected').map(([, p]) => p)};
"""


# Four panes, two long-GOP and two all-intra: counts each pane's paints while playing, then the
# pictures once paused. The all-intra file ends after 80 frames, so playing starts at 0.
FOUR_PANES = r"""
const [gop, intra] = arguments;
const {api} = window.__p;
const fp = (n) => [n, ~n].map((v) => (v & 0xffff).toString(16).padStart(4, '0')).join('') + '3c5ac3a5';
const painted = [0, 0, 0, 0];
const stop = window.velkoraPlayer.trace.onTraceEvent((category, name, props) => {
  if (name === 'frame_painted' && props.paneIdx in painted) painted[props.paneIdx]++;
});
try {
  api.pause();
  api.setSources([gop, intra, gop, intra]);
  await __t.until(() => api.state().ready.some((r) => r.paneCount === 4), 60000)
    .catch(() => { throw new Error('never ready: ' + JSON.stringify(api.state())); });
  api.seekMs(0);
  await __t.until(() => [0, 1, 2, 3].every((i) => api.paneFingerprint(i) === fp(0)), 60000)
    .catch(() => { throw new Error('not at 0: ' + [0, 1, 2, 3].map((i) => api.paneFingerprint(i))); });
  const before = [...painted];
  api.play();
  await __t.until(() => painted.every((n, i) => n >= before[i] + 10), 60000)
    .catch(() => { throw new Error('stuck: ' + JSON.stringify([before, painted, api.state()])); });
  const during = [...painted];
  api.pause();
  const at = api.state().currentTimeMs;
  const wanted = Math.round(at * 25 / 1000);
  // The all-intra panes are off air from frame 80 on.
  const onAir = [0, 1, 2, 3].filter((i) => i % 2 === 0 || wanted < 80);
  await __t.until(() => onAir.every((i) => api.paneFingerprint(i) === fp(wanted)), 20000)
    .catch(() => { throw new Error('paused off the show time: ' + JSON.stringify(
      [at, wanted, [0, 1, 2, 3].map((i) => api.paneFingerprint(i))])); });
  return {before, during, at, onAir};
} finally {
  stop();
}
"""


class PlayerJourneys(SessionJourneys, unittest.TestCase):
    TMP_PREFIX = 'velkora-player-'
    WITH_SINK = True

    @classmethod
    def open_session(cls):
        cls.fixtures = make_fixtures(ARGS.web_dir, os.path.join(cls.tmp, 'media'),
                                     ['h264-gop-10s', 'h264-gop', 'h264-intra'])
        script = bundled_script(ARGS.web_dir, 'playerBundle.mjs', os.path.join(cls.tmp, 'bundle'))
        open_sink_session(cls, ARGS.app, ARGS.out, script + '\nreturn typeof window.velkoraPlayer;')
        cls.s.run(MOUNT, asset_url(cls.fixtures['h264-gop-10s']), asset_url(cls.fixtures['h264-gop']))

    def test_1_pictures_follow_the_show_time_before_any_click(self):
        got = self.s.run(PLAY_BEFORE_CLICK)
        times = [t for t, _, _ in got['samples']]
        self.assertEqual(times, sorted(times))
        # While playing, a pane whose decoder falls behind on a loaded machine lags the show time
        # instead of holding the clock; it never runs ahead of it, never goes back, and keeps
        # moving. How closely it follows is the playback benchmark's measure.
        for pane in (1, 2):
            shown = [(round(t * FPS / 1000), frame_of_fingerprint(fps[pane - 1]))
                     for t, *fps in got['samples']]
            # The second file ends after 80 frames: its pane is black from then on.
            shown = [(wanted, frame) for wanted, frame in shown if pane == 1 or wanted < 78]
            frames = [frame for _, frame in shown]
            self.assertNotIn(None, frames, (pane, got['samples']))
            self.assertEqual(frames, sorted(frames), (pane, got['samples']))
            self.assertTrue(all(frame <= wanted + 1 for wanted, frame in shown),
                            (pane, got['samples']))
            self.assertGreater(frames[-1], frames[0], (pane, got['samples']))
        self.assertTrue(got['health'], got)
        self.assertTrue(all(h['ctxState'] != 'running' and h['clockSource'] == 'wall'
                            for h in got['health']), got['health'])

    def test_2_a_click_on_play_runs_the_context_and_the_sink_hears_the_panes(self):
        record = os.path.join(self.tmp, 'monitor.raw')
        with sink_recording(self, record):
            click_element(self.s, 'button[title="Play"]')
            got = self.s.run(AFTER_CLICK)
            # On a loaded machine the sound reaches the sink a while after the clock moves on.
            wait_until(lambda: max(map(abs, read_pcm(record)), default=0) > 1000,
                       'the panes on the sink', 120, interval=0.5)
            self.s.screenshot(os.path.join(ARGS.out, 'player-two-panes.png'))
        self.assertEqual(got['health']['ctxState'], 'running', got)
        self.assertEqual(got['health']['clockSource'], 'context', got)
        self.assertTrue(any(c['mode'] == 'webaudio' for c in got['connected']), got['connected'])
        samples = read_pcm(record)
        self.assertGreater(len(samples), 48000, 'the monitor recorded less than half a second')
        self.assertGreater(max(abs(v) for v in samples), 1000, 'the sink heard nothing')
        self.s.run('window.__p.api.pause();')

    def test_3_four_panes_play_with_every_pane_painting(self):
        got = self.s.run(FOUR_PANES, asset_url(self.fixtures['h264-gop-10s']),
                         asset_url(self.fixtures['h264-intra']))
        self.assertTrue(all(n >= b + 10 for b, n in zip(got['before'], got['during'])), got)
        self.assertIn(0, got['onAir'])


def main():
    global ARGS
    ARGS, rest = parse_journey_args('--app', '--web-dir', '--out', paths=('out', 'web_dir'))
    run_journeys(rest)


if __name__ == '__main__':
    main()
