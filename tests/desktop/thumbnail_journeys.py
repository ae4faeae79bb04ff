"""Real-window journey of the hover thumbnail in the application's own page, with the real core
reading a local fixture: the web view's WebCodecs decode the box's first frame and, under the real
pointer (xdotool), the pop-up's frame under the pointer; the fixture's frames paint their own
numbers, so a fingerprint names the frame shown.

    thumbnail_journeys.py --app <velkora> --web-dir <web> --out <dir>
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey_support import (SCREEN_POINT, SessionJourneys, open_page_session,  # noqa: E402
                             parse_journey_args, run_journeys, xdotool)
from media_page import asset_url, bundled_script, make_fixtures  # noqa: E402
from player_journeys import frame_of_fingerprint  # noqa: E402

ARGS = None
CLIP = 'h264-gop'
CLIP_FRAMES = 80
# A deadline against a hang: a loaded machine decodes late.
DEADLINE_MS = 60000

MOUNT = r"""
const [url] = arguments;
const v = window.velkoraThumbs;
v.adoptStyles(v.styles);
// The views cover the page; the pop-up, kept at the end of the body, goes over them.
v.adoptStyles('.ht-popup { z-index: 2147483001 !important; }');
const target = document.createElement('div');
Object.assign(target.style, {position: 'fixed', inset: '0', zIndex: '2147483000', background: '#10121f'});
document.body.append(target);
window.__thumbs = v.mountThumbs(target, {files: [], hover: {url, startMs: 0, endMs: 0, keyId: 'clip'}});
const shown = () => {
  const image = document.querySelector('.ht-box-image');
  return !!image && image.complete && image.naturalWidth > 0;
};
await __t.until(shown, arguments[1]).catch(() => { throw new Error('the box never showed a frame'); });
return v.fingerprint('.ht-box-image');
"""

# Waits for the pointer line to reach `near` (the pointer's move arrives after xdotool returns)
# and the pop-up to show the frame under it; answers its fingerprint and the line's fraction.
POPUP = r"""
const [deadline, frames, near] = arguments;
const v = window.velkoraThumbs;
const frameOf = (fp) => {
  const n = parseInt(fp.slice(0, 4), 16);
  return fp.endsWith('3c5ac3a5') ? n : null;
};
const line = () => parseFloat(document.querySelector('.ht-popup-line').style.left) / 100;
const wanted = () => Math.min(frames - 1, Math.round(line() * frames));
const showing = () => {
  const image = document.querySelector('.ht-popup-image');
  return Math.abs(line() - near) < 0.05 && !!image && image.complete && image.naturalWidth > 0 &&
    frameOf(v.fingerprint('.ht-popup-image')) === wanted();
};
await __t.until(() => document.querySelector('.ht-popup'), deadline)
  .catch(() => { throw new Error('no pop-up'); });
await __t.until(showing, deadline).catch(() => {
  const image = document.querySelector('.ht-popup-image');
  throw new Error('the pop-up never showed the frame under the pointer: ' + JSON.stringify({
    line: line(), wanted: wanted(), shown: image && image.complete ? v.fingerprint('.ht-popup-image') : null}));
});
return {fingerprint: v.fingerprint('.ht-popup-image'), fraction: line()};
"""


class ThumbnailJourneys(SessionJourneys, unittest.TestCase):
    TMP_PREFIX = 'velkora-thumbnails-'

    @classmethod
    def open_session(cls):
        cls.fixtures = make_fixtures(ARGS.web_dir, os.path.join(cls.tmp, 'media'), [CLIP])
        script = bundled_script(ARGS.web_dir, 'thumbsBundle.mjs', os.path.join(cls.tmp, 'bundle'))
        open_page_session(cls, ARGS.app, ARGS.out, script + '\nreturn typeof window.velkoraThumbs;')

    def move_to(self, fraction):
        at = self.s.run(SCREEN_POINT, '.ht-box', fraction)
        xdotool(self.s, 'mousemove', str(at['x']), str(at['y']))

    def test_a_hover_frame_decodes_under_the_real_pointer(self):
        box = self.s.run(MOUNT, asset_url(self.fixtures[CLIP]), DEADLINE_MS)
        self.assertEqual(frame_of_fingerprint(box), 0, box)
        for fraction in (0.1, 0.6):
            self.move_to(fraction)
        got = self.s.run(POPUP, DEADLINE_MS, CLIP_FRAMES, 0.6)
        frame = frame_of_fingerprint(got['fingerprint'])
        self.assertEqual(frame, min(CLIP_FRAMES - 1, round(got['fraction'] * CLIP_FRAMES)), got)
        # The pointer is well inside the box: the frame is not the clip's first.
        self.assertGreater(frame, 20, got)
        self.s.settled_screenshot(os.path.join(ARGS.out, 'hover-thumbnail.png'))


if __name__ == '__main__':
    ARGS, rest = parse_journey_args('--app', '--web-dir', '--out', paths=('app', 'web_dir', 'out'))
    run_journeys(rest)
