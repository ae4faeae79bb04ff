"""Real-window journey of the multiview's Flow Capture credentials and its local shoot, in the
application's own page with the real core and a real keyring, in one application session. The
views are mounted by a bundled script of the page (web/test/multiviewBundle.mjs), clicked by the
X pointer (xdotool) and typed into through the web view's automation:

  - the Flow Capture settings dialog, filled in key by key: "Test Connection" signs in at a
    stand-in Flow Capture service on the loopback through the core, and says so without showing
    the token; "Save" puts the API key in the keyring (another program finds it there with
    secret-tool) and the rest in the page's storage, which never holds the key;
  - a record left by an older version, the key in the clear, is moved on load: the keyring gets
    the key, the record is written again without it, and the dialog shows the settings;
  - a local shoot of two generated cameras (plain MP4s, as cameras write them, with timecodes
    one second apart) prepared through the page's `prepareLocalClips`: the core's fragmented
    copies and the files' start timecodes; the multicam player over its two panes shows, on the
    X screen, each camera's frame of one show time; a file without a timecode is refused;
  - the multiview workspace over a shoot-day folder of those two cameras, its tracks built as the
    local multiview builds them: "Preparing content…" while the core prepares, then both panes
    on the X screen; keys pressed through the web view's automation step frames, shuttle the
    playhead forward (L) and stop it (K), and mark In (I) and Out (O) at two positions; the
    pop-out opens a second window of the application, the workspace holds its place until that
    window is closed, then shows the cameras again.

Screenshots of each step go to the out folder.

Runs under tests/with-keyring.sh (a session bus with an unlocked gnome-keyring):

    with-keyring.sh multiview_journeys.py --app <velkora> --identifier <app id> --web-dir <web>
                                          --out <dir>
"""

import json
import os
import shutil
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import wait_until  # noqa: E402
from journey_support import (KEY_LEFT, KEY_RIGHT, KEY_SHIFT, SCREEN_RECT,  # noqa: E402
                             WINDOW_DEADLINE_S, LoopbackJsonService, SessionJourneys,
                             click_element, keyring_lookup, open_sink_session, parse_journey_args,
                             press_in_page, run_journeys, screen_pixels, shown_windows, type_into,
                             window_picture)
from media_page import bundled_script, fingerprint, frame_of_fingerprint, make_fixtures  # noqa: E402

ARGS = None
# A deadline against a hang only: a loaded machine runs ffmpeg, maps windows and paints late.
# Below the WebDriver client's 150 s wait for an answer, so that a page wait fails with its own
# message.
PAGE_DEADLINE_MS = 120_000
SCRIPT_TIMEOUT_MS = 240_000
WAIT_S = PAGE_DEADLINE_MS // 1000

ACCOUNT = 'flow-capture-api-key'
API_ID = 'editor@studio.test'
API_KEY = 'fc-key-Journey-7f3Q'
PROJECT_ID = 'prj-4821'
TOKEN = 'fc-session-token-never-shown-91c2'

H = 3_600_000
FPS = 25
# Camera A rolls at 10:00:00:00 and paints frames 0 onwards; camera B rolls one second later and
# paints 1000 onwards (web/test/media/fixtures.mjs).
CAMERAS = [('A', 'h264-bframes-plain', 10 * H, 0), ('B', 'h264-plain-tc01s', 10 * H + 1000, 1000)]
CLIP_MS = 3200
# The show time both panes are checked at, from the first start: two seconds into A, one into B.
SHOW_MS = 2000
FRAME_MS = 1000 // FPS
# Where the workspace's day ends (its last clip's end), after 10:00:00:00.
DAY_END_MS = max(start + CLIP_MS for _, _, start, _ in CAMERAS) - 10 * H
# Frame steps from the day's start to where both cameras roll.
FIRST_STEPS = 30
PRODUCTION_ID = 'prod-tide'
PRODUCTION_NAME = 'Tidewater'
SHOOT_DATE = '2026-03-14'
# Another attempt of the shuttle when the machine was so slow that it had reached the day's end,
# and stopped there itself, before K came (K then plays).
SHUTTLE_ATTEMPTS = 5


class FlowCaptureStandIn(LoopbackJsonService):
    """Flow Capture's sign-in on 127.0.0.1: the account's API id and key give TOKEN; anything
    else is refused as the service refuses it."""

    def __init__(self):
        super().__init__(self.route)

    @staticmethod
    def route(path, headers, body):
        if path != '/api/authenticate/api':
            return 404, {'error': 'no route'}
        if body.get('data') != {'api_id': API_ID, 'api_key': API_KEY}:
            return 200, {'data': {'authenticated': False}}
        return 200, {'data': {'authenticated': True, 'token': TOKEN, 'expires': 3600}}


# The views' styles adopted and every error the page records kept.
SETUP = r"""
const errors = [];
window.addEventListener('error', (e) => errors.push(String(e.message)));
window.addEventListener('unhandledrejection', (e) => errors.push(String(e.reason && e.reason.stack || e.reason)));
// Each key as it reaches the page, before the workspace hears it, and whether a shuttle was
// running then.
const keys = [];
window.addEventListener('keydown', (e) => keys.push({key: e.key, shuttling: !!document.querySelector('.mvw-shuttle')}), {capture: true});
window.__mv = {errors, keys};
"""

OPEN_SETTINGS = r"""
const [deadline] = arguments;
window.__mv.dialog = await window.velkoraMultiview.openFlowCaptureSettings();
await __t.until(() => document.querySelector('.fc-save'), deadline);
"""

# The Flow Capture record in the page's storage (null when there is none), and every stored
# value that holds `arguments[0]`.
STORAGE = r"""
const [needle] = arguments;
const text = localStorage.getItem(window.velkoraMultiview.FLOW_CAPTURE_SETTINGS_KEY);
const holding = [];
for (let i = 0; i < localStorage.length; i++) {
  const key = localStorage.key(i);
  if (localStorage.getItem(key).includes(needle)) holding.push(key);
}
return {record: text === null ? null : JSON.parse(text), holding};
"""

# Waits until the fields matching the selectors hold the values; answers them.
FIELDS = r"""
const [wanted, deadline] = arguments;
const now = () => Object.fromEntries(Object.keys(wanted).map((s) => [s, document.querySelector(s)?.value]));
await __t.until(() => JSON.stringify(now()) === JSON.stringify(wanted), deadline)
  .catch(() => { throw new Error('the fields never held ' + JSON.stringify(wanted) + ': ' + JSON.stringify(now())); });
return now();
"""

# Waits until an element matches `selector` with the text `text`; answers the page's text.
SHOWS = r"""
const [selector, text, deadline] = arguments;
const now = () => document.querySelector(selector)?.textContent.trim();
await __t.until(() => now() === text, deadline)
  .catch(() => { throw new Error(`${selector} never read ${JSON.stringify(text)}: ${JSON.stringify(now())}`); });
return document.body.innerText;
"""

DIALOG_CLOSED = r"""
const [deadline] = arguments;
const d = window.__mv.dialog;
await __t.until(() => !d.shown(), deadline)
  .catch(() => { throw new Error('the dialog stayed open: ' + document.querySelector('.fc-status')?.textContent); });
return {closed: d.closed, saved: d.saved};
"""

# Prepares the cameras as the local multiview does, one limiter for all of them.
PREPARE = r"""
const [cameras] = arguments;
return await window.velkoraMultiview.prepareLocalShoot(cameras, 4);
"""

# The player over the prepared cameras; waits until both panes have painted, then shows
# `at` ms of the shoot and waits until each pane shows its camera's frame of that time.
MOUNT_PANES = r"""
const [cameras, at, wanted, deadline] = arguments;
const fp = (n) => [n, ~n].map((v) => (v & 0xffff).toString(16).padStart(4, '0')).join('') + '3c5ac3a5';
const api = await window.velkoraMultiview.mountLocalPanes(cameras);
window.__mv.panes = api;
await __t.until(() => api.state().ready.some((r) => r.paneCount === 2) && api.paneFingerprint(0) && api.paneFingerprint(1), deadline)
  .catch(() => { throw new Error('never ready: ' + JSON.stringify(api.state())); });
api.seekMs(at);
await __t.until(() => wanted.every((n, i) => api.paneFingerprint(i) === fp(n)), deadline)
  .catch(() => { throw new Error('not at the show time: ' + JSON.stringify([api.state(), api.paneFingerprint(0), api.paneFingerprint(1)])); });
return api.state();
"""

# Where the picture of pane `arguments[0]` lies on the screen: the 16:9 frame the canvas
# letterboxes, in whole pixels one pixel inside its edges.
PICTURE_RECT = r"""
const [pane] = arguments;
const c = document.querySelector(`.mcp-pane[data-pane="${pane}"] canvas`);
const r = c.getBoundingClientRect();
const scale = Math.min(r.width / 16, r.height / 9);
const w = 16 * scale, h = 9 * scale;
return {x: Math.ceil(window.screenX + r.left + (r.width - w) / 2) + 1,
        y: Math.ceil(window.screenY + (window.outerHeight - window.innerHeight) + r.top + (r.height - h) / 2) + 1,
        width: Math.floor(w) - 2, height: Math.floor(h) - 2};
"""

# The workspace in local mode over the shoot-day folder; waits until the preparation is over and
# both panes are up. Answers the overlay's texts and the transport's timecode.
MOUNT_WORKSPACE = r"""
const [folder, production, name, deadline] = arguments;
window.__mv.panes?.destroy();
window.__mv.panes = null;
const ws = await window.velkoraMultiview.mountLocalWorkspace(folder, production, name);
window.__mv.workspace = ws;
const panes = () => document.querySelectorAll('.mvw .mcp-pane').length;
await __t.until(() => ws.preparing.length > 0 && !document.querySelector('.mvw-prep') && panes() === 2 && !document.querySelector('.mcp-status'), deadline)
  .catch(() => { throw new Error('never prepared: ' + JSON.stringify({preparing: ws.preparing, panes: panes(), page: document.querySelector('.mvw')?.innerText})); });
return {preparing: ws.preparing, timecode: document.querySelector('.mvw .tb-timecode').textContent.trim()};
"""

# The transport's timecode once it differs from `arguments[0]` (later than it with `later`),
# and, with `settled`, once no shuttle runs.
TIMECODE_MOVED = r"""
const [before, later, settled, deadline] = arguments;
const now = () => document.querySelector('.mvw .tb-timecode')?.textContent.trim();
const moved = () => (later ? now() > before : now() !== before) && !(settled && document.querySelector('.mvw-shuttle'));
await __t.until(moved, deadline)
  .catch(() => { throw new Error(`the timecode stayed at ${now()} (from ${before}); shuttle: ${document.querySelector('.mvw-shuttle')?.textContent}`); });
return now();
"""

# Waits until no shuttle runs; answers the transport's timecode.
SHUTTLE_STOPPED = r"""
const [deadline] = arguments;
await __t.until(() => !document.querySelector('.mvw-shuttle'), deadline)
  .catch(() => { throw new Error('the shuttle kept running: ' + document.querySelector('.mvw-shuttle')?.textContent); });
return document.querySelector('.mvw .tb-timecode').textContent.trim();
"""

# The first `arguments[0]` keys the page has heard since the list was emptied, once it has.
KEYS_HEARD = r"""
const [count, deadline] = arguments;
await __t.until(() => window.__mv.keys.length >= count, deadline)
  .catch(() => { throw new Error('keys heard: ' + JSON.stringify(window.__mv.keys)); });
return window.__mv.keys.slice(0, count);
"""

# How often the workspace's player has taken its sources (a new player takes them afresh).
SOURCES_SYNCED = "return window.__mv.workspace.playback.filter((n) => n === 'sources_synced').length;"

# Waits until the pop-out's place holder has gone and both panes are back, their player past
# `arguments[0]` takings of its sources (before that it has no length to seek in).
POPPED_BACK = r"""
const [synced, deadline] = arguments;
const panes = () => document.querySelectorAll('.mvw .mcp-pane').length;
const taken = () => window.__mv.workspace.playback.filter((n) => n === 'sources_synced').length;
await __t.until(() => !document.querySelector('.mvw-popped') && panes() === 2 && !document.querySelector('.mcp-status') && taken() > synced, deadline)
  .catch(() => { throw new Error('the multiviewer never came back: ' + document.querySelector('.mvw')?.innerText); });
"""


def timecode_ms(text):
    """Milliseconds after 10:00:00:00 of a transport timecode at FPS."""
    hh, mm, ss, ff = (int(part) for part in text.split(':'))
    return ((hh * 60 + mm) * 60 + ss) * 1000 + ff * FRAME_MS - 10 * H


def timecode_text(ms):
    """The transport's timecode of `ms` after 10:00:00:00, on a frame."""
    frames = (10 * H + ms) // FRAME_MS
    seconds, ff = divmod(frames, FPS)
    return f'{seconds // 3600:02}:{seconds // 60 % 60:02}:{seconds % 60:02}:{ff:02}'


def frames_at(ms):
    """The frame each camera's pane paints at `ms` after 10:00:00:00, None where the camera does
    not roll."""
    return [first + (10 * H + ms - start) // FRAME_MS
            if start <= 10 * H + ms < start + CLIP_MS else None
            for _, _, start, first in CAMERAS]


def still_screenshot(session, path):
    """An X screenshot at `path` once the screen holds still, whatever it shows."""
    last = [None]

    def still():
        now = window_picture(session, 'root')
        same = now == last[0]
        last[0] = now
        return same
    wait_until(still, f'the screen to hold still for {os.path.basename(path)}', WAIT_S,
               interval=0.3)
    session.screenshot(path)


def screen_shows_green(session, selector):
    """Whether the X screen shows the success colour's text (--rating-up, #1b9788, blended into
    the dark dialog where it is thin) in the page's element `selector`."""
    rect = session.run(SCREEN_RECT, selector)
    rgb = screen_pixels(session, rect)
    green = sum(1 for i in range(0, len(rgb), 3)
                if rgb[i + 1] - rgb[i] > 50 and rgb[i + 1] >= rgb[i + 2])
    return green >= 20


def screen_frame(session, pane):
    """The fixture frame that the X screen shows in `pane` now (None when it shows none): the
    page's fingerprint of the middle of each of the picture's 8 x 8 cells."""
    rect = session.run(PICTURE_RECT, pane)
    rgb = screen_pixels(session, rect)
    w, h = rect['width'], rect['height']
    cells = []
    for row in range(8):
        for col in range(8):
            ys = range(int((row + 0.25) * h / 8), int((row + 0.75) * h / 8))
            xs = range(int((col + 0.25) * w / 8), int((col + 0.75) * w / 8))
            sums = [0, 0, 0]
            for y in ys:
                for x in xs:
                    at = (y * w + x) * 3
                    for c in range(3):
                        sums[c] += rgb[at + c]
            n = len(ys) * len(xs)
            cells += [s / n for s in sums] + [255]
    return frame_of_fingerprint(fingerprint(cells))


class MultiviewJourneys(SessionJourneys, unittest.TestCase):
    TMP_PREFIX = 'velkora-multiview-'
    WITH_SINK = True

    @classmethod
    def open_session(cls):
        cls.flow_capture = FlowCaptureStandIn()
        cls.media = make_fixtures(ARGS.web_dir, os.path.join(cls.tmp, 'media'),
                                  [name for _, name, _, _ in CAMERAS] + ['h264-notc'])
        script = bundled_script(ARGS.web_dir, 'multiviewBundle.mjs', os.path.join(cls.tmp, 'bundle'))
        # The keyring's bus, not a bus of the session's own.
        open_sink_session(cls, ARGS.app, ARGS.out, script + '\nreturn typeof window.velkoraMultiview;',
                          {'DBUS_SESSION_BUS_ADDRESS': os.environ['DBUS_SESSION_BUS_ADDRESS']})
        cls.s.post('timeouts', {'script': SCRIPT_TIMEOUT_MS})
        cls.s.run(SETUP)

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.flow_capture.close()

    def tearDown(self):
        self.assertEqual(self.s.run('return window.__mv.errors;'), [])

    def storage(self, needle):
        return self.s.run(STORAGE, needle)

    def test_1_a_saved_key_is_in_the_keyring_and_nowhere_in_storage(self):
        self.assertIsNone(keyring_lookup(ARGS.identifier, ACCOUNT))
        self.s.run(OPEN_SETTINGS, PAGE_DEADLINE_MS)
        base_url = self.flow_capture.url + '/api/'
        fields = {'.fc-base-url': base_url, '.fc-api-id': API_ID, '.fc-project-id': PROJECT_ID,
                  '.fc-api-key': API_KEY}
        for selector, text in fields.items():
            type_into(self.s, selector, text)
        self.s.run(FIELDS, fields, PAGE_DEADLINE_MS)

        click_element(self.s, '.fc-test')
        page = self.s.run(SHOWS, '.fc-status',
                          'Authentication succeeded — a session token was received.',
                          PAGE_DEADLINE_MS)
        # The X screen may trail the page.
        wait_until(lambda: screen_shows_green(self.s, '.fc-status'),
                   'the screen to show the green status line', WAIT_S, interval=0.3)
        self.s.screenshot(os.path.join(ARGS.out, 'multiview-flow-capture-tested.png'))
        self.assertEqual(self.flow_capture.requests, [
            {'data': {'api_id': API_ID, 'api_key': API_KEY}, 'endpoint': '/authenticate/api'}])
        self.assertNotIn(TOKEN[:6], page)
        self.assertEqual(self.storage(TOKEN[:6])['holding'], [])

        click_element(self.s, '.fc-save')
        self.assertEqual(self.s.run(DIALOG_CLOSED, PAGE_DEADLINE_MS), {'closed': 1, 'saved': 1})
        self.assertEqual(keyring_lookup(ARGS.identifier, ACCOUNT), API_KEY)
        stored = self.storage(API_KEY)
        self.assertEqual(stored['record'], {'baseUrl': self.flow_capture.url + '/api',
                                            'apiId': API_ID, 'projectId': PROJECT_ID})
        self.assertEqual(stored['holding'], [])

    def test_2_a_legacy_record_moves_its_key_to_the_keyring_on_load(self):
        legacy = {'baseUrl': 'https://fc.studio.test/api//', 'email': 'old@studio.test',
                  'projectId': 'prj-legacy', 'apiKey': ' fc-legacy-key-Q8 '}
        self.s.run('localStorage.setItem(window.velkoraMultiview.FLOW_CAPTURE_SETTINGS_KEY, arguments[0]);',
                   json.dumps(legacy))
        self.s.run(OPEN_SETTINGS, PAGE_DEADLINE_MS)
        self.s.run(FIELDS, {'.fc-base-url': 'https://fc.studio.test/api',
                            '.fc-api-id': 'old@studio.test', '.fc-project-id': 'prj-legacy',
                            '.fc-api-key': 'fc-legacy-key-Q8'}, PAGE_DEADLINE_MS)
        self.assertEqual(keyring_lookup(ARGS.identifier, ACCOUNT), 'fc-legacy-key-Q8')
        stored = self.storage('fc-legacy-key-Q8')
        self.assertEqual(stored['record'], {'baseUrl': 'https://fc.studio.test/api//',
                                            'email': 'old@studio.test', 'projectId': 'prj-legacy'})
        self.assertEqual(stored['holding'], [])
        self.s.settled_screenshot(os.path.join(ARGS.out, 'multiview-flow-capture-migrated.png'))
        click_element(self.s, '.fc-cancel')
        self.assertEqual(self.s.run(DIALOG_CLOSED, PAGE_DEADLINE_MS), {'closed': 1, 'saved': 0})

    def test_3_a_local_shoot_prepares_and_both_panes_paint(self):
        cameras = [{'roll': roll, 'paths': [self.media[name]]} for roll, name, _, _ in CAMERAS]
        prepared = self.s.run(PREPARE, cameras)
        frag_cache = os.path.join(self.s.env()['XDG_DATA_HOME'], ARGS.identifier, 'frag_cache')
        for got, (roll, name, start_ms, _) in zip(prepared, CAMERAS):
            self.assertEqual(got['roll'], roll)
            self.assertIsNone(got['error'])
            clips = got['prepared']
            self.assertEqual((clips['tc'], clips['dur'], clips['orig']),
                             ([start_ms], [CLIP_MS], [self.media[name]]), roll)
            # A camera's plain file plays from the core's fragmented copy.
            copy = urllib.parse.unquote(clips['src'][0].removeprefix('asset://localhost/'))
            self.assertEqual(os.path.dirname(copy), frag_cache, clips['src'])
            self.assertTrue(os.path.isfile(copy), copy)

        wanted = [first + (10 * H + SHOW_MS - start) * FPS // 1000 for _, _, start, first in CAMERAS]
        state = self.s.run(MOUNT_PANES, prepared, SHOW_MS, wanted, PAGE_DEADLINE_MS)
        self.assertEqual(state['startTcMs'], 10 * H)
        self.assertEqual(state['errors'], [])
        # What the X screen shows, which may trail the page by a few frames.
        wait_until(lambda: [screen_frame(self.s, i) for i in range(2)] == wanted,
                   f'the screen to show frames {wanted}', WAIT_S, interval=0.3)
        self.s.screenshot(os.path.join(ARGS.out, 'multiview-local-panes.png'))

    def test_4_a_file_without_timecode_is_refused(self):
        paths = [self.media['h264-notc'], self.media['h264-bframes-plain']]
        [got] = self.s.run(PREPARE, [{'roll': 'C', 'paths': paths}])
        self.assertEqual(got, {'roll': 'C', 'prepared': None,
                               'error': 'MISSING_TIMECODE: ' + self.media['h264-notc']})

    def wait_screen_frames(self, ms, what):
        """Until the X screen shows, in each pane whose camera rolls at `ms`, its frame of then."""
        wanted = frames_at(ms)
        self.assertTrue(any(n is not None for n in wanted), ms)

        def shown():
            return all(n is None or screen_frame(self.s, i) == n for i, n in enumerate(wanted))
        wait_until(shown, f'the screen to show frames {wanted} {what}', WAIT_S, interval=0.3)

    def shuttle_forward(self, start):
        """L from `start`, then K once the timecode has risen: answers where the playhead
        stopped. On a machine slow enough that the shuttle reached the day's end, and stopped
        there itself, before K came (K then plays), keys pause, bring the playhead back to
        `start`, and the shuttle is tried again."""
        for _ in range(SHUTTLE_ATTEMPTS):
            press_in_page(self.s, 'l')
            self.s.run(TIMECODE_MOVED, start, True, False, PAGE_DEADLINE_MS)
            self.s.run('window.__mv.keys.length = 0;')
            press_in_page(self.s, 'k')
            stopped = self.s.run(SHUTTLE_STOPPED, PAGE_DEADLINE_MS)
            [k] = self.s.run(KEYS_HEARD, 1, PAGE_DEADLINE_MS)
            if k['shuttling']:
                return stopped
            # A frame step pauses; the jump back lands on the day's start.
            press_in_page(self.s, KEY_LEFT, (KEY_SHIFT, KEY_LEFT),
                          *[KEY_RIGHT] * (timecode_ms(start) // FRAME_MS))
            self.s.run(SHOWS, '.mvw .tb-timecode', start, PAGE_DEADLINE_MS)
        self.fail(f'the shuttle reached the day\'s end before K in {SHUTTLE_ATTEMPTS} attempts')

    def test_5_the_workspace_prepares_a_local_day_plays_marks_and_pops_out(self):
        folder = os.path.join(self.tmp, 'rushes', SHOOT_DATE)
        for roll, name, _, _ in CAMERAS:
            os.makedirs(os.path.join(folder, roll))
            shutil.copyfile(self.media[name], os.path.join(folder, roll, f'{roll}001.mp4'))
        mounted = self.s.run(MOUNT_WORKSPACE, folder, PRODUCTION_ID, PRODUCTION_NAME,
                             PAGE_DEADLINE_MS)
        self.assertTrue(all(t.startswith('Preparing content… · ') for t in mounted['preparing']),
                        mounted['preparing'])
        # The playhead starts on the first camera's first clip.
        self.assertEqual(mounted['timecode'], timecode_text(0))

        # Frame steps to where both cameras roll.
        self.assertNotIn(None, frames_at(FIRST_STEPS * FRAME_MS))
        press_in_page(self.s, *[KEY_RIGHT] * FIRST_STEPS)
        marked_in = timecode_text(FIRST_STEPS * FRAME_MS)
        self.s.run(SHOWS, '.mvw .tb-timecode', marked_in, PAGE_DEADLINE_MS)
        self.wait_screen_frames(FIRST_STEPS * FRAME_MS, 'after the frame steps')
        self.s.settled_screenshot(os.path.join(ARGS.out, 'multiview-workspace-panes.png'))

        # In here; the shuttle forward, stopped; a frame on (onto the frame grid), Out there.
        press_in_page(self.s, 'i')
        self.s.run(SHOWS, '.dlv-mark-in', marked_in, PAGE_DEADLINE_MS)
        stopped = self.shuttle_forward(marked_in)
        self.assertGreater(timecode_ms(stopped), FIRST_STEPS * FRAME_MS)
        press_in_page(self.s, KEY_RIGHT)
        marked_out = self.s.run(TIMECODE_MOVED, stopped, True, True, PAGE_DEADLINE_MS)
        press_in_page(self.s, 'o')
        self.s.run(SHOWS, '.dlv-mark-out', marked_out, PAGE_DEADLINE_MS)
        self.s.run(SHOWS, '.dlv-mark-in', marked_in, PAGE_DEADLINE_MS)
        # The rail shades the marked range; nothing plays.
        self.assertEqual(self.s.run(
            "return document.querySelectorAll('.mvr-range:not(.mvr-range-drag)').length;"), 1)
        self.assertEqual(self.s.run("return document.querySelector('.mvw .tb-play').title;"),
                         'Play')
        self.s.settled_screenshot(os.path.join(ARGS.out, 'multiview-workspace-marked.png'))

        # The pop-out: a second window of the application's page, for this folder.
        main = self.s.get('window')
        title = f'^{PRODUCTION_NAME} — Velkora$'
        self.assertEqual(shown_windows(self.s, title), [])
        synced = self.s.run(SOURCES_SYNCED)
        click_element(self.s, '.mvw button[aria-label="Pop out player"]')
        self.s.run(SHOWS, '.mvw-popped-title', 'Player in pop-out window', PAGE_DEADLINE_MS)
        label = self.s.run("return document.querySelector('.mvw-popped').dataset.label;")
        self.assertRegex(label, r'^popout-\d{13}$')
        handles = wait_until(lambda: len(self.s.get('window/handles')) == 2
                             and self.s.get('window/handles'),
                             'the pop-out window', WINDOW_DEADLINE_S, interval=0.2)
        popout = next(h for h in handles if h != main)
        wait_until(lambda: shown_windows(self.s, title), 'the pop-out window on the screen',
                   WINDOW_DEADLINE_S, interval=0.2)
        self.s.post('window', {'handle': popout})
        try:
            self.s.run("await __t.until(() => document.readyState === 'complete', arguments[0]);",
                       PAGE_DEADLINE_MS)
            # The pop-out lies over the main window (no window manager places it).
            still_screenshot(self.s, os.path.join(ARGS.out, 'multiview-workspace-popped-out.png'))
            url = urllib.parse.urlsplit(self.s.get('url'))
            self.assertEqual(dict(urllib.parse.parse_qsl(url.query)),
                             {'popout': 'multiview', 'folder': folder, 'prod': PRODUCTION_ID,
                              'name': PRODUCTION_NAME})
            # Closed as its close button closes it.
            self.s.delete('window')
        finally:
            self.s.post('window', {'handle': main})

        # Its closing brings the cameras back, following the playhead.
        self.s.run(POPPED_BACK, synced, PAGE_DEADLINE_MS)
        wait_until(lambda: not shown_windows(self.s, title), 'the pop-out window to go',
                   WINDOW_DEADLINE_S, interval=0.2)
        self.assertEqual(self.s.get('window/handles'), [main])
        # The player mounted anew shows the playhead's frames, not the start of its own time.
        self.wait_screen_frames(timecode_ms(marked_out), 'back from the pop-out, at the playhead')
        press_in_page(self.s, KEY_LEFT)
        back = self.s.run(TIMECODE_MOVED, marked_out, False, True, PAGE_DEADLINE_MS)
        self.assertEqual(timecode_ms(back), timecode_ms(marked_out) - FRAME_MS)
        self.wait_screen_frames(timecode_ms(back), 'after the pop-out')
        self.s.settled_screenshot(os.path.join(ARGS.out, 'multiview-workspace-back.png'))
        self.s.run('window.__mv.workspace.destroy();')


def main():
    global ARGS
    ARGS, rest = parse_journey_args('--app', '--identifier', '--web-dir', '--out',
                                    paths=('out', 'web_dir'))
    run_journeys(rest)


if __name__ == '__main__':
    main()
