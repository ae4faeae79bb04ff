"""Real-window journey of the local multiview and its bundle export, and of the project
workspace's folder step, in the application's own page with the real core, in one application
session. The views are mounted by a bundled script of the page (web/test/localMultiviewBundle.mjs)
and clicked by the X pointer (xdotool):

  - a generated shoot-day folder (two cameras of plain MP4s with start timecodes one second
    apart, the YYYY-MM-DD / <camera> / clips layout) opens in the local multiview through the
    core's scan and probes, one track per camera;
  - its multicam export to "Export locally" over a scene that cuts into the first camera's clip:
    the core's local render writes the quad, whose duration (to a frame) and start timecode
    ffprobe reads as the scene's; the clip the scene holds whole is copied byte for byte, the
    one it cuts into is sliced from the scene's in, carrying that timecode;
  - a folder not named as a shoot date, picked in the project workspace's folder dialog, is
    refused with the core's text.

Screenshots of each step go to the out folder. The page records no error on the way.

Runs under tests/with-keyring.sh (a session bus with an unlocked gnome-keyring):

    with-keyring.sh local_multiview_journeys.py --app <velkora> --web-dir <web> --out <dir>
"""

import filecmp
import json
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey_support import (SessionJourneys, click_element, open_page_session,  # noqa: E402
                             parse_journey_args, pick_folder_in_dialog, run_journeys, user_desktop)
from media_page import bundled_script, make_fixtures  # noqa: E402

ARGS = None
# A deadline against a hang only: a loaded machine probes, renders and paints late. Below the
# WebDriver client's 150 s wait for an answer, so that a page wait fails with its own message.
PAGE_DEADLINE_MS = 120_000
SCRIPT_TIMEOUT_MS = 240_000
# The export's own deadline, polled in page waits of PAGE_DEADLINE_MS: a render beside a full
# machine may take minutes, a hang does not end.
EXPORT_DEADLINE_MS = 600_000

H = 3_600_000
FPS = 25
SHOOT_DATE = '2025-03-04'
# Camera folder, clip file, fixture, start of its timecode; each clip runs 3.2 s
# (web/test/media/fixtures.mjs).
CAMERAS = [('A', 'A001.mp4', 'h264-bframes-plain', 10 * H),
           ('B', 'B001.mp4', 'h264-plain-tc01s', 10 * H + 1000)]
CLIP_MS = 3200
# The scene: from half a second into A (12 frames), to the end of B, which it holds whole.
SCENE_IN = 10 * H + 480
SCENE_OUT = 10 * H + 1000 + CLIP_MS
SCENE_IN_TC = '10:00:00:12'
MISNAMED = 'Day 1'

# Every error the page records kept, and every alert, which would hold the page up.
SETUP = r"""
const errors = [];
window.addEventListener('error', (e) => errors.push(String(e.message)));
window.addEventListener('unhandledrejection', (e) => errors.push(String(e.reason && e.reason.stack || e.reason)));
const consoleError = console.error;
console.error = (...a) => { errors.push(a.map((x) => String(x && x.stack || x)).join(' ')); consoleError(...a); };
window.alert = (text) => errors.push('alert: ' + text);
window.__lm = {errors};
"""

# Opens the folder in the local multiview; waits until the workspace shows its camera rows.
OPEN_LOCAL = r"""
const [folder, date, sceneIn, sceneOut, deadline] = arguments;
const v = window.velkoraLocalMultiview;
v.seedScene(date, sceneIn, sceneOut);
await v.showLocal(folder);
const rolls = () => [...document.querySelectorAll('.mvw [data-roll]')].map((e) => e.dataset.roll);
await __t.until(() => document.querySelector('.mvw[data-mode="local"][data-view="playing"]') || document.querySelector('.lmv-error, .lmv-empty'), deadline)
  .catch(() => { throw new Error('the workspace never showed: ' + document.querySelector('.lmv')?.innerText); });
const failed = document.querySelector('.lmv-error, .lmv-empty');
if (failed) throw new Error(failed.textContent);
return {rolls: [...new Set(rolls())]};
"""

# Opens the export panel and picks the seeded scene; answers the marks it shows.
OPEN_EXPORT = r"""
const [deadline] = arguments;
const v = window.velkoraLocalMultiview;
await __t.until(() => v.openMulticamExport() && document.querySelector('.mce-scene option[value="journey-scene"]'), deadline)
  .catch(() => { throw new Error('no export panel with the scene: ' + document.querySelector('.mce-box')?.innerText); });
const select = document.querySelector('.mce-scene');
select.value = 'journey-scene';
select.dispatchEvent(new Event('change', {bubbles: true}));
await __t.until(() => !document.querySelector('.mce-export').disabled, deadline);
return document.querySelector('.mce-marks-range').textContent.trim();
"""

# Waits until the export has started.
EXPORT_STARTED = r"""
const [deadline] = arguments;
await __t.until(() => window.velkoraLocalMultiview.exportRecord(), deadline)
  .catch(() => { throw new Error('no export started: ' + JSON.stringify(window.__lm.errors)); });
"""

# Waits until the export has ended or the deadline has passed; answers its record.
EXPORT_ENDED = r"""
const [deadline] = arguments;
const record = () => window.velkoraLocalMultiview.exportRecord();
await __t.until(() => record().status !== 'running', deadline).catch(() => null);
return record();
"""

# Waits until an element matches `selector`; answers its text.
SHOWN = r"""
const [selector, deadline] = arguments;
const el = await __t.until(() => document.querySelector(selector), deadline).catch(() => {
  throw new Error(`${selector} never showed: ` + document.body.innerText.slice(0, 400));
});
return el.textContent.replace(/\s+/g, ' ').trim();
"""


def probe(path):
    """ffprobe's reading of the file's format and first video stream."""
    done = subprocess.run(['ffprobe', '-v', 'error', '-print_format', 'json', '-show_format',
                           '-show_streams', '-select_streams', 'v:0', path],
                          capture_output=True, text=True, check=True, timeout=120)
    return json.loads(done.stdout)


def timecode_of(reading):
    """The start timecode a file carries, in its video stream's or its format's tags."""
    places = [s.get('tags', {}) for s in reading['streams']] + [reading['format'].get('tags', {})]
    for tags in places:
        if 'timecode' in tags:
            return tags['timecode']
    return None


def make_shoot_day(root, name, media):
    """A shoot-day folder `name` below `root`: each camera's folder with its clip (a link to its
    fixture); answers its path."""
    day = os.path.join(root, name)
    for camera, clip, fixture, _ in CAMERAS:
        os.makedirs(os.path.join(day, camera))
        os.link(media[fixture], os.path.join(day, camera, clip))
    return day


class LocalMultiviewJourneys(SessionJourneys, unittest.TestCase):
    TMP_PREFIX = 'velkora-local-multiview-'

    @classmethod
    def open_session(cls):
        # The exports go under the session's own Downloads folder.
        cls.downloads, env = user_desktop(cls.tmp, 'Downloads')
        user_dirs = os.path.join(env['XDG_CONFIG_HOME'], 'user-dirs.dirs')
        with open(user_dirs, 'a', encoding='utf-8') as f:
            f.write(f'XDG_DOWNLOAD_DIR="{cls.downloads}"\n')
        media = make_fixtures(ARGS.web_dir, os.path.join(cls.tmp, 'media'),
                              [fixture for _, _, fixture, _ in CAMERAS])
        cls.day = make_shoot_day(os.path.join(cls.tmp, 'rushes'), SHOOT_DATE, media)
        cls.misnamed = make_shoot_day(os.path.join(cls.tmp, 'rushes'), MISNAMED, media)
        script = bundled_script(ARGS.web_dir, 'localMultiviewBundle.mjs',
                                os.path.join(cls.tmp, 'bundle'))
        # The keyring's bus, where the project workspace looks for the Flow Capture key.
        env['DBUS_SESSION_BUS_ADDRESS'] = os.environ['DBUS_SESSION_BUS_ADDRESS']
        open_page_session(cls, ARGS.app, ARGS.out,
                          script + '\nreturn typeof window.velkoraLocalMultiview;', extra_env=env)
        cls.s.post('timeouts', {'script': SCRIPT_TIMEOUT_MS})
        cls.s.run(SETUP)

    def tearDown(self):
        self.assertEqual(self.s.run('return window.__lm.errors;'), [])

    def export_ended(self):
        self.s.run(EXPORT_STARTED, PAGE_DEADLINE_MS)
        for _ in range(EXPORT_DEADLINE_MS // PAGE_DEADLINE_MS):
            record = self.s.run(EXPORT_ENDED, PAGE_DEADLINE_MS)
            if record['status'] != 'running':
                return record
        self.fail(f'the export never ended: {record}')

    def test_1_a_shoot_day_exports_its_quad_and_rushes_locally(self):
        opened = self.s.run(OPEN_LOCAL, self.day, SHOOT_DATE, SCENE_IN, SCENE_OUT, PAGE_DEADLINE_MS)
        self.assertEqual(opened['rolls'], ['A', 'B'])
        self.s.settled_screenshot(os.path.join(ARGS.out, 'local-multiview-opened.png'))

        marks = self.s.run(OPEN_EXPORT, PAGE_DEADLINE_MS)
        self.assertIn(SCENE_IN_TC, marks)
        click_element(self.s, '.mce-destination input[value="local_bundle"]')
        self.s.run(r"""
            const [deadline] = arguments;
            const radio = document.querySelector('.mce-destination input[value="local_bundle"]');
            await __t.until(() => radio.checked, deadline);
        """, PAGE_DEADLINE_MS)
        self.s.run("document.querySelector('.mce-export').scrollIntoView({block: 'center'});")
        self.s.settled_screenshot(os.path.join(ARGS.out, 'local-multiview-export-panel.png'))
        click_element(self.s, '.mce-export')

        record = self.export_ended()
        self.assertEqual((record['status'], record['errorMessage']), ('complete', None), record)
        done = next(p for p in record['phases'] if p['key'] == 'done')
        root = done['detail'].removeprefix('Bundle written to ')
        self.assertEqual(os.path.dirname(os.path.dirname(root)), self.downloads, done['detail'])
        quad = record['outputPath']
        self.assertTrue(quad.startswith(os.path.join(root, SHOOT_DATE) + os.sep), quad)

        reading = probe(quad)
        seconds = float(reading['format']['duration'])
        self.assertAlmostEqual(seconds, (SCENE_OUT - SCENE_IN) / 1000, delta=1 / FPS)
        self.assertEqual(timecode_of(reading), SCENE_IN_TC)

        # B lies wholly inside the scene: copied as it is.
        copied = os.path.join(root, SHOOT_DATE, 'B', 'B001.mp4')
        self.assertTrue(filecmp.cmp(copied, os.path.join(self.day, 'B', 'B001.mp4'), shallow=False))
        # The scene cuts into A: sliced from its in, named and stamped with that timecode.
        sliced = os.path.join(root, SHOOT_DATE, 'A', 'A001_10-00-00-12.mp4')
        self.assertEqual(timecode_of(probe(sliced)), SCENE_IN_TC)
        self.assertEqual(sorted(os.listdir(os.path.join(root, SHOOT_DATE))),
                         sorted(['A', 'B', os.path.basename(os.path.dirname(quad))]))
        self.s.settled_screenshot(os.path.join(ARGS.out, 'local-multiview-exported.png'))

    def test_2_a_misnamed_folder_is_refused_with_the_cores_text(self):
        self.s.run('await window.velkoraLocalMultiview.showProject();')
        self.s.run(SHOWN, '[data-pick="flowmv"]', PAGE_DEADLINE_MS)
        click_element(self.s, '[data-pick="flowmv"]')
        self.s.run(SHOWN, '.pw-actions .btn-primary', PAGE_DEADLINE_MS)
        click_element(self.s, '.pw-actions .btn-primary')
        pick_folder_in_dialog(self.s, 'Choose wrangled rushes folder', self.misnamed)
        text = self.s.run(SHOWN, '.pw-rejected', PAGE_DEADLINE_MS)
        self.assertEqual(text, 'Folder rejected. The selected folder must be a shoot date named '
                         f'YYYY-MM-DD (got "{MISNAMED}"). Expected: YYYY-MM-DD / <camera> / '
                         '[<disc label> /] *.mp4|*.mov')
        self.s.settled_screenshot(os.path.join(ARGS.out, 'local-multiview-folder-rejected.png'))


def main():
    global ARGS
    ARGS, rest = parse_journey_args('--app', '--web-dir', '--out', paths=('out', 'web_dir'))
    run_journeys(rest)


if __name__ == '__main__':
    main()
