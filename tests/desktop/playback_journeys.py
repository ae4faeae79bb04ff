"""Real-window journey of the page's playback engine: in the application's own page, local
H.264 (all-intra and long-GOP) and HEVC (8- and 10-bit) fixtures are probed through the core's
file commands and decoded by the web view's WebCodecs, frames 0, 13 and the last on both the
pipelined and the per-frame path; each frame's 8 x 8 fingerprint must be ffmpeg's for the same
frame, and the web view must accept every codec of the manifest.

    playback_journeys.py --app <velkora> --web-dir <web> --out <dir>
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey_support import (SessionJourneys, open_page_session, parse_journey_args,  # noqa: E402
                             run_journeys)
from media_page import (DECODE_FRAMES, asset_url, ffmpeg_fingerprints, make_fixtures,  # noqa: E402
                        playback_script)

ARGS = None
FIXTURES = ('h264-intra', 'h264-gop', 'hevc-intra', 'hevc10-intra')


class PlaybackJourneys(SessionJourneys, unittest.TestCase):
    TMP_PREFIX = 'velkora-playback-'

    @classmethod
    def open_session(cls):
        cls.fixtures = make_fixtures(ARGS.web_dir, os.path.join(cls.tmp, 'media'), FIXTURES)
        script = playback_script(ARGS.web_dir, os.path.join(cls.tmp, 'bundle'))
        open_page_session(cls, ARGS.app, ARGS.out, script + '\nreturn typeof window.velkoraPlayback;')

    def test_fixtures_decode_to_ffmpegs_frames_on_both_paths(self):
        for name in FIXTURES:
            with self.subTest(name):
                path = self.fixtures[name]
                result = self.s.run(DECODE_FRAMES, asset_url(path), [0, 13, -1])
                self.assertTrue(result['videoSupported'], result['codec'])
                self.assertEqual(result['audioCodec'], 'mp4a.40.2')
                self.assertTrue(result['audioSupported'])
                reference = ffmpeg_fingerprints(path)
                expected = [[n, reference[n]] for n in (0, 13, len(reference) - 1)]
                self.assertEqual(len(reference), 80)
                for route, prints in result['paths'].items():
                    self.assertEqual(prints, expected, f'{name}, {route} path')


def main():
    global ARGS
    ARGS, rest = parse_journey_args('--app', '--web-dir', '--out', paths=('out', 'web_dir'))
    run_journeys(rest)


if __name__ == '__main__':
    main()
