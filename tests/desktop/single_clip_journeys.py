"""Real-window journeys of the single-clip player and the flat rushes loader in the application's
own page, with the real core and a PulseAudio null sink as the sound device:

  - a flat rushes folder made by ffmpeg, read through the core's own `list_media_files` and
    `probe_audio_file`, gives the angles in order with their timecodes and audio stream counts;
  - the player paused by a playback rate of 0 holds its picture and position for 2 s while the
    element stays unpaused and ready, and plays on at once;
  - seeks at rate 0 are painted (the element's frame callback fires, and the picture is the
    frame of the new position); the frame rate read from the painted frames is 25;
  - the audio tracks that the web view lists for a file with two audio streams are recorded
    (WebKitGTK may list none), and solo switches them when it lists them.

    single_clip_journeys.py --app <velkora> --web-dir <web> --out <dir>
"""

import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey_support import (SessionJourneys, open_sink_session, parse_journey_args,  # noqa: E402
                             run_journeys)
from media_page import asset_url, bundled_script, make_fixtures  # noqa: E402
from player_journeys import frame_of_fingerprint  # noqa: E402

ARGS = None
# The fixture's frames after the first start 21.4 ms late (web/test/media/fixtures.mjs).
FRAME_LAG_MS = 21.4


def single_clip_script(web_dir, out_dir):
    """The text of the script that installs window.velkoraSingleClip."""
    return bundled_script(web_dir, 'singleClipBundle.mjs', out_dir)


def make_rushes(web_dir, out_dir):
    """The flat rushes folder and the two-track clip of web/test/media/rushes.mjs."""
    made = subprocess.run(['node', os.path.join(web_dir, 'test', 'media', 'rushes.mjs'), out_dir],
                          capture_output=True, text=True, check=True, timeout=300)
    return json.loads(made.stdout.strip().splitlines()[-1])


LOAD_FOLDER = r"""
const [folder] = arguments;
const progress = [];
const got = await window.velkoraSingleClip.loadFlatRushes(folder, (done, total) => progress.push([done, total]));
return {
  angles: got.tracks.map((t) => [t.cameraRoll, t.playableClips.map((c) => [c.name, c.tc.startTcMs, c.tc.fps, c.tc.durationMs])]),
  skipped: got.skipped, noTc: got.noTc, audio: Object.fromEntries(got.audioTrackCountByRoll),
  progress: progress[progress.length - 1],
};
"""

MOUNT = r"""
const [src] = arguments;
const v = window.velkoraSingleClip;
v.startPlaybackDiagnostics();
const api = await v.mountSingleClip({src});
const traces = [];
v.trace.onTraceEvent((category, name, props) => traces.push([name, props]));
window.__s = {api, traces};
await __t.until(() => api.state().ready.length > 0 || api.state().errors.length > 0, 60000)
  .catch(() => { throw new Error('never ready: ' + JSON.stringify(api.state())); });
return api.state();
"""

# Plays past a second, pauses by rate 0, then samples the element until 2 s of the page's clock
# have passed: its position, its paused flag and the picture must not move.
RATE_ZERO = r"""
const {api, traces} = window.__s;
const video = api.video();
const print = () => window.velkoraSingleClip.frameFingerprint(video);
// Without a click the web view starts only a muted element.
video.muted = true;
api.play();
await __t.until(() => api.state().currentTimeMs > 1200, 30000)
  .catch(() => { throw new Error('never played: ' + JSON.stringify([api.state(), video.currentTime, video.paused,
    video.playbackRate, traces.filter(([n]) => !n.startsWith('frame')).slice(-12)])); });
const fps = api.frameRate();
api.pause();
const frame = () => new Promise((ok) => requestAnimationFrame(() => ok()));
for (let i = 0; i < 3; i++) await frame();
// The picture reads back once the element has a frame to give (every fixture frame ends so).
await __t.until(() => print().endsWith('3c5ac3a5'), 30000)
  .catch(() => { throw new Error('no picture at rate 0: ' + print()); });
const first = {at: video.currentTime, print: print(), painted: traces.filter(([n]) => n === 'frame_painted').length};
const t0 = performance.now();
const samples = [];
await __t.until(() => { samples.push([video.currentTime, video.paused]); return performance.now() - t0 >= 2000; }, 30000);
const last = {at: video.currentTime, print: print(), painted: traces.filter(([n]) => n === 'frame_painted').length,
              paused: video.paused, rate: video.playbackRate, readyState: video.readyState};
const moved = samples.filter(([at]) => at !== first.at).length;
api.play();
await __t.until(() => video.currentTime > last.at + 0.5, 30000)
  .catch(() => { throw new Error('did not play on: ' + video.currentTime); });
api.pause();
return {fps, first, last, moved, samples: samples.length, playing: api.state().playing};
"""

# A seek at rate 0 must be painted: the frame callback reports the new position and the picture
# is that frame.
SEEK = r"""
const [ms] = arguments;
const {api, traces} = window.__s;
const video = api.video();
const from = traces.length;
api.seekMs(ms);
const painted = () => traces.slice(from).find(([n, p]) => n === 'frame_painted' && Math.abs(p.mediaTimeMs - ms) < 40);
await __t.until(() => painted() && !video.seeking, 30000)
  .catch(() => { throw new Error('seek never painted: ' + JSON.stringify(traces.slice(from).map(([n, p]) => [n, p.mediaTimeMs]))); });
const landed = traces.slice(from).some(([n]) => n === 'scrub_landed');
return {print: window.velkoraSingleClip.frameFingerprint(video), landed, paused: video.paused,
        rate: video.playbackRate, state: api.state()};
"""

TRACKS = r"""
const [src] = arguments;
const {api} = window.__s;
const before = api.state().ready.length;
api.set({src});
await __t.until(() => api.state().ready.length > before, 60000)
  .catch(() => { throw new Error('the two-track file never loaded: ' + JSON.stringify(api.state())); });
const listed = api.listAudioTracks();
const count = api.soloAudioTrack(1);
const soloed = api.listAudioTracks().map((t) => t.enabled);
api.soloAudioTrack(-1);
return {listed, count, soloed, all: api.listAudioTracks().map((t) => t.enabled)};
"""


class SingleClipJourneys(SessionJourneys, unittest.TestCase):
    TMP_PREFIX = 'velkora-single-clip-'
    WITH_SINK = True

    @classmethod
    def open_session(cls):
        cls.fixtures = make_fixtures(ARGS.web_dir, os.path.join(cls.tmp, 'media'), ['h264-gop-10s'])
        cls.rushes = make_rushes(ARGS.web_dir, os.path.join(cls.tmp, 'rushes-media'))
        script = single_clip_script(ARGS.web_dir, os.path.join(cls.tmp, 'bundle'))
        open_sink_session(cls, ARGS.app, ARGS.out, script + '\nreturn typeof window.velkoraSingleClip;')

    def test_1_a_flat_folder_through_the_core_gives_the_angles(self):
        got = self.s.run(LOAD_FOLDER, self.rushes['folder'])
        self.assertEqual([a for a, _ in got['angles']], ['Main', 'ISO 2', 'ISO 3', 'ISO 10'])
        clips = dict(got['angles'])
        self.assertEqual([c[0] for c in clips['Main']], ['1.Main.mp4'])
        self.assertEqual(clips['Main'][0][1:3], [36_000_000, 25])
        self.assertEqual(clips['ISO 3'][0][:3], ['3.iso.mp4', 36_002_000, 25])
        name, start, fps, duration = clips['ISO 2'][0]
        self.assertEqual(name, '2.ISO cam.mp4')
        self.assertAlmostEqual(fps, 24000 / 1001, places=2)
        self.assertLess(abs(start - 36_001_000), 100, start)
        self.assertLess(abs(duration - 3000), 100, duration)
        self.assertEqual(clips['ISO 10'], [])
        self.assertEqual(got['skipped'], ['3.ISO_take2.mp4', 'notes.mp4'])
        self.assertEqual(got['noTc'], ['10.ISO.mp4'])
        self.assertEqual(got['audio'], {'Main': 2, 'ISO 2': 4, 'ISO 3': 1, 'ISO 10': 1})
        self.assertEqual(got['progress'], [6, 6])

    def test_2_rate_zero_holds_the_position_and_seeks_paint(self):
        state = self.s.run(MOUNT, asset_url(self.fixtures['h264-gop-10s']))
        self.assertEqual(state['errors'], [])
        # A fragmented file's duration may grow as the element reads on.
        self.assertGreater(state['durationMs'], 8_000)
        got = self.s.run(RATE_ZERO)
        self.assertEqual(got['fps'], 25, got)
        self.assertEqual(got['moved'], 0, got)
        self.assertEqual(got['first']['at'], got['last']['at'], got)
        self.assertEqual(got['first']['print'], got['last']['print'], got)
        self.assertFalse(got['last']['paused'], got)
        self.assertEqual(got['last']['rate'], 0, got)
        self.assertGreaterEqual(got['last']['readyState'], 2, got)
        self.assertFalse(got['playing'])
        for ms in (3_040, 520, 7_000):
            seek = self.s.run(SEEK, ms)
            self.assertTrue(seek['landed'], seek)
            self.assertFalse(seek['paused'], seek)
            self.assertEqual(seek['rate'], 0, seek)
            self.assertEqual(frame_of_fingerprint(seek['print']), int((ms - FRAME_LAG_MS) // 40), (ms, seek))
        self.s.screenshot(os.path.join(ARGS.out, 'single-clip-player.png'))

    def test_3_audio_tracks_of_a_two_track_file_are_recorded(self):
        if self.s.run('return !!(window.__s && window.__s.api);') is not True:
            self.s.run(MOUNT, asset_url(self.fixtures['h264-gop-10s']))
        got = self.s.run(TRACKS, asset_url(self.rushes['twoTrack']))
        with open(os.path.join(ARGS.out, 'audio-tracks.json'), 'w', encoding='utf-8') as f:
            json.dump(got, f, indent=2)
        print(f"\naudio tracks listed for a two-track file: {len(got['listed'])}", file=sys.stderr)
        self.assertIn(len(got['listed']), (0, 2), got)
        self.assertEqual(got['count'], len(got['listed']))
        if got['listed']:
            self.assertEqual(got['soloed'], [False, True])
            self.assertEqual(got['all'], [True, True])


if __name__ == '__main__':
    ARGS, rest = parse_journey_args('--app', '--web-dir', '--out', paths=('app', 'web_dir', 'out'))
    run_journeys(rest)
