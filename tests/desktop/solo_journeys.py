"""Real-window journeys of solo listening in the vault, in the application's own page with the real
core and a PulseAudio null sink as the sound device, driven by real clicks (xdotool):

  - the solo harness shows a shoot whose clips are a proxy of four mono tracks, each a tone of
    its own pitch (web/test/media/fixtures.mjs 'tones-4'), read through the core's local file
    reads and decoded by the web view;
  - track 3 chosen in an angle's channel menu and the Source played: the sink hears that
    track's pitch, and none of the other three;
  - tracks labelled "Audience Post L" and "Audience Post R" give the "Audience L/R" button;
    soloed, the sink's left channel hears the first track's pitch and its right the second's.

    solo_journeys.py --app <velkora> --web-dir <web> --out <dir>
"""

import math
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import wait_until  # noqa: E402
from journey_support import (MONITOR_CHANNELS, MONITOR_RATE, SessionJourneys,  # noqa: E402
                             click_element, open_sink_session, parse_journey_args, read_pcm, recorded_tail, run_journeys, sink_recording, tone_hz)
from media_page import asset_url, bundled_script, make_fixtures  # noqa: E402

ARGS = None
# The pitch of each track of the 'tones-4' fixture (TRACK_TONES_HZ there).
TRACK_TONES_HZ = [400, 700, 1000, 1300]
FOLDER = 'vault:col-harbour'
# Deadlines against a hang only: the machine may be loaded.
PAGE_DEADLINE_MS = 120_000
SCRIPT_TIMEOUT_MS = 240_000
WAIT_S = PAGE_DEADLINE_MS // 1000
# How much of the recording's end is judged.
HEARD_S = 2

MOUNT = r"""
const [url] = arguments;
const s = window.velkoraSolo;
const traces = [];
s.trace.onTraceEvent((category, name, props) => { if (name.startsWith('solo_')) traces.push([name, props]); });
window.__solo = {view: s.mountSolo({mediaUrl: url, cover: true}), traces};
return s.SHOOT.tracks.map((t) => [t.cameraRoll, t.channels]);
"""

# Waits until the engine has loaded the selection with that many voices.
SELECTED = r"""
const [ch, chR, voices, deadline] = arguments;
const found = () => window.__solo.traces.some(([n, p]) => n === 'solo_select' && p.chL === ch && p.chR === chR && p.voices === voices);
await __t.until(found, deadline)
  .catch(() => { throw new Error('not selected: ' + JSON.stringify(window.__solo.traces)); });
"""

# Once the Source plays: the engine's context runs and its voices play.
PLAYING = r"""
const [deadline] = arguments;
const engine = window.__solo.view.engine;
await __t.until(() => engine.playing && engine.ctx.state === 'running', deadline)
  .catch(() => { throw new Error('the solo does not play: ' + engine.ctx.state + ' ' + engine.playing); });
return {volume: document.querySelector('.sh-volume').dataset.volume, voices: engine.voices.length};
"""

LABEL_AUDIENCE = r"""
const [folder] = arguments;
const labels = window.velkoraSolo.audioLabels;
labels.setLabel(folder, 'A', 0, 'Audience Post L');
labels.setLabel(folder, 'A', 1, 'Audience Post R');
await __t.until(() => document.querySelector('.solo-bar button[title="Audience (stereo)"]'), 10000);
"""


def channel(samples, index):
    """One channel of interleaved monitor samples."""
    return samples[index::MONITOR_CHANNELS]


def tone_power(samples, hz, rate=MONITOR_RATE):
    """The power of one frequency in mono samples (Goertzel)."""
    coeff = 2 * math.cos(2 * math.pi * hz / rate)
    s1 = s2 = 0.0
    for v in samples:
        s1, s2 = v + coeff * s1 - s2, s1
    return s1 * s1 + s2 * s2 - coeff * s1 * s2


class SoloJourneys(SessionJourneys, unittest.TestCase):
    TMP_PREFIX = 'velkora-solo-'
    WITH_SINK = True

    @classmethod
    def open_session(cls):
        cls.fixtures = make_fixtures(ARGS.web_dir, os.path.join(cls.tmp, 'media'), ['tones-4'])
        script = bundled_script(ARGS.web_dir, 'soloBundle.mjs', os.path.join(cls.tmp, 'bundle'))
        open_sink_session(cls, ARGS.app, ARGS.out, script + '\nreturn typeof window.velkoraSolo;')
        cls.s.post('timeouts', {'script': SCRIPT_TIMEOUT_MS})
        cls.angles = cls.s.run(MOUNT, asset_url(cls.fixtures['tones-4']))

    def listen(self, name):
        """Plays the Source from its start and answers the last HEARD_S seconds of what the
        sink heard once the solo played, then pauses."""
        record = os.path.join(self.tmp, f'{name}.raw')
        self.s.run('window.__solo.view.seek(0);')
        with sink_recording(self, record):
            click_element(self.s, '.sh-play')
            state = self.s.run(PLAYING, PAGE_DEADLINE_MS)
            since = len(read_pcm(record)) // MONITOR_CHANNELS * MONITOR_CHANNELS
            wait_until(lambda: tone_hz(recorded_tail(record, HEARD_S, since))[1] >= HEARD_S * 10,
                       f'{HEARD_S} s of sound on the sink', WAIT_S, interval=0.5)
            tail = recorded_tail(record, HEARD_S, since)
        self.s.screenshot(os.path.join(ARGS.out, f'{name}.png'))
        click_element(self.s, '.sh-play')
        return state, tail

    def assert_only_tone(self, samples, track, what):
        hz, _ = tone_hz(samples, channels=1)
        self.assertAlmostEqual(hz, TRACK_TONES_HZ[track], delta=15, msg=f'{what}: heard {hz} Hz')
        heard = tone_power(samples, TRACK_TONES_HZ[track])
        for other, other_hz in enumerate(TRACK_TONES_HZ):
            if other != track:
                self.assertLess(tone_power(samples, other_hz), heard / 100, f'{what}: track {other + 1} heard too')

    def test_1_track_3_from_the_channel_menu_is_all_the_sink_hears(self):
        self.assertEqual(self.angles, [['A', 4], ['B', 4]])
        click_element(self.s, '[aria-label="A audio"]')
        wait_until(lambda: self.s.run("return !!document.querySelector('.solo-channel-menu');"),
                   'the channel menu', WAIT_S)
        click_element(self.s, '.solo-channel-menu button:nth-of-type(4)')
        self.s.run(SELECTED, 2, -1, 1, PAGE_DEADLINE_MS)
        state, tail = self.listen('solo-track-3')
        self.assertEqual(state, {'volume': '0', 'voices': 1})
        # A mono track goes to both sides alike.
        mono = [left + right for left, right in zip(channel(tail, 0), channel(tail, 1))]
        self.assert_only_tone(mono, 2, 'track 3')

    def test_2_audience_pair_gives_each_side_its_own_track(self):
        self.s.run(LABEL_AUDIENCE, FOLDER)
        click_element(self.s, '.solo-bar button[title="Audience (stereo)"]')
        self.s.run(SELECTED, 0, 1, 2, PAGE_DEADLINE_MS)
        state, tail = self.listen('solo-audience')
        self.assertEqual(state, {'volume': '0', 'voices': 2})
        self.assert_only_tone(channel(tail, 0), 0, 'left')
        self.assert_only_tone(channel(tail, 1), 1, 'right')


def main():
    global ARGS
    ARGS, rest = parse_journey_args('--app', '--web-dir', '--out', paths=('out', 'web_dir'))
    run_journeys(rest)


if __name__ == '__main__':
    main()
