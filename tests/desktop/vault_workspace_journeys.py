"""Real-window journeys of the vault workspace in the application's own page, with the real core
reading local long-GOP and all-intra proxies (asset URLs, read through its byte-range reads), a
PulseAudio null sink as the players' sound device, driven by real input (xdotool); the workspace is the harness page's (mounted by a bundled script
of the page, web/test/vaultWorkspaceBundle.mjs), whose test media paint their own frame numbers,
so a fingerprint names the frame shown:

  - a click on an angle's bar loads that clip into the Source; Space plays it (the player's
    "frame_painted" events advance) and pauses it; I, frame steps and O mark a range whose pop-up
    "Create subclip" makes a subclip of the session;
  - a bar dragged onto the Record by the real pointer opens "Add clip to Record" (the drag
    carries the workspace's own data type through WebKitGTK), Confirm makes a sequence of it and
    Space plays the sequence;
  - the pointer over a long-GOP bar shows the preview of the key frame at or before the time
    under it;
  - an X screenshot of the workspace.

The page records no error on the way.

    vault_workspace_journeys.py --app <velkora> --web-dir <web> --out <dir>
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import wait_until  # noqa: E402
from journey_support import (SCREEN_POINT, SessionJourneys, click_element,  # noqa: E402
                             open_sink_session, parse_journey_args, press_keys, run_journeys,
                             xdotool)
from media_page import asset_url, bundled_script, make_fixtures  # noqa: E402
from edit_workspace_journeys import frames_of  # noqa: E402
from player_journeys import frame_of_fingerprint  # noqa: E402

ARGS = None
SESSION = 's1'
# A deadline against a hang only: a loaded machine decodes and paints late. Below the WebDriver
# client's 150 s wait for an answer, so that a page wait fails with its own message.
PAGE_DEADLINE_MS = 120_000
SCRIPT_TIMEOUT_MS = 240_000
WAIT_S = PAGE_DEADLINE_MS // 1000

# Asset id -> (fixture, clip name, lane duration in ms). The "-gop-" fixtures have a key frame
# every 25 frames, one fragment each; "h264-gop-tc10s" paints frame numbers from 1000 and starts
# at 10:00:10:00.
CLIPS = {
    'a1': ('h264-gop', 'A001.mov', 3200),
    'a2': ('run-a', 'A002.mov', 1200),
    'b1': ('h264-gop-tc10s', 'B001.mov', 3200),
    'b2': ('run-b', 'B002.mov', 1200),
    'c1': ('h264-intra', 'C001.mov', 3200),
}
ANGLES = (('A', ('a1', 'a2')), ('B', ('b1', 'b2')), ('C', ('c1',)))
# The object names the proxies have on the platform: long-GOP ones say so in their names.
PROXY_NAMES = {'a1': 'A001-gop-proxy.mp4', 'b1': 'B001-gop-proxy.mp4'}

# The workspace over the page, its views' styles adopted, every "frame_painted" kept, and the
# types each drop on the Record carried.
MOUNT = r"""
const [shoot, urls, sessionId, deadline] = arguments;
const w = window.velkoraVaultWorkspace;
w.adoptStyles(w.styles);
const target = document.createElement('div');
Object.assign(target.style, {position: 'fixed', inset: '0', zIndex: '2147483000', background: '#10121f'});
document.body.append(target);
const painted = [];
const events = [];
w.onTraceEvent((category, name, props) => {
  if (name === 'frame_painted') painted.push(props);
  else events.push([name, props]);
});
const drags = {started: [], drops: []};
document.addEventListener('dragstart', (e) => drags.started.push(e.target.className), true);
document.addEventListener('drop', (e) => drags.drops.push([...e.dataTransfer.types]), true);
const errors = [];
window.addEventListener('error', (e) => errors.push(String(e.message)));
window.addEventListener('unhandledrejection', (e) => errors.push(String(e.reason && e.reason.stack || e.reason)));
const consoleError = console.error;
console.error = (...a) => { errors.push(a.map((v) => String(v && v.stack || v)).join(' ')); consoleError(...a); };
window.__vw = {painted, events, drags, errors};
// Mounted from a task of the page's own: mounted straight from the driver's first script, the
// players' effects never run in WebKitGTK (a later mount's do).
await new Promise((resolve) => setTimeout(resolve, 0));
w.mountWorkspace({shoot, urls, assets: [], sessionId}, target);
const frameOf = (fp) => fp && fp.endsWith('3c5ac3a5') ? parseInt(fp.slice(0, 4), 16) : null;
await __t.until(() => frameOf(w.monitorFingerprint('source')) === 0, deadline)
  .catch(() => { throw new Error('the Source never showed its first frame: ' + JSON.stringify({
    shown: w.monitorFingerprint('source'), error: document.querySelector('.vw-error')?.textContent, errors,
    events: events.slice(-8)})); });
return document.querySelector('.vw-source .vw-title').textContent;
"""

# Waits until the monitor shows a fixture frame from `lo` to `hi`; answers it.
SHOWS = r"""
const [monitor, lo, hi, deadline] = arguments;
const w = window.velkoraVaultWorkspace;
const frameOf = (fp) => fp && fp.endsWith('3c5ac3a5') ? parseInt(fp.slice(0, 4), 16) : null;
const shown = () => frameOf(w.monitorFingerprint(monitor));
await __t.until(() => shown() !== null && shown() >= lo && shown() <= hi, deadline).catch(() => {
  throw new Error(`the ${monitor} never showed a frame from ${lo} to ${hi}: it shows ${shown()}`);
});
return shown();
"""

# Waits until the players have painted `count` frames of different media times, later ones among them, since the first
# `since` events, with the monitor's transport showing it playing.
PLAYS = r"""
const [monitor, since, count, deadline] = arguments;
const playing = () => document.querySelector(`.vw-transport[data-monitor="${monitor}"]`)?.dataset.playing === 'true';
const times = () => [...new Set(window.__vw.painted.slice(since).map((p) => p.sourcePtsMs))];
// A paint of the still frame may come first, even one later in the clip than where playing
// starts; playing, each paint shows a later time than the one before. On a loaded machine the
// clip may already have played out by the time they are counted.
const rising = () => {
  const t = times();
  return t.length >= count && t.some((ms, i) => i > 0 && ms > t[i - 1]);
};
await __t.until(rising, deadline).catch(() => {
  throw new Error(`the ${monitor} did not play: ` + JSON.stringify({playing: playing(), times: times().slice(-5)}));
});
return {times: times(), playing: playing()};
"""

# Waits until the monitor's transport shows it paused.
PAUSED = r"""
const [monitor, deadline] = arguments;
const paused = () => document.querySelector(`.vw-transport[data-monitor="${monitor}"]`)?.dataset.playing === 'false';
await __t.until(paused, deadline).catch(() => { throw new Error(`the ${monitor} did not pause`); });
"""

# Waits until what `selector` shows is `text`.
TEXT = r"""
const [selector, text, deadline] = arguments;
const now = () => document.querySelector(selector)?.textContent.trim();
await __t.until(() => now() === text, deadline)
  .catch(() => { throw new Error(`${selector} never showed ${text}: ${now()}`); });
"""

SUBCLIPS = r"""
return window.velkoraVaultWorkspace.editsOf(arguments[0]).subclips
  .map(({sourceAssetId, sourceName, inMs, outMs}) => ({sourceAssetId, sourceName, inMs, outMs}));
"""

SEQUENCES = r"""
return window.velkoraVaultWorkspace.editsOf(arguments[0]).sequences.map((s) => s.clips.map((c) => c.assetId));
"""

# Waits until the lane's hover preview shows a picture; answers its fingerprint and timecode.
PREVIEW = r"""
const [deadline] = arguments;
const w = window.velkoraVaultWorkspace;
await __t.until(() => w.previewFingerprint(), deadline).catch(() => {
  throw new Error('no preview picture: ' + (document.querySelector('.vw-preview')?.outerHTML ?? 'no pop-up'));
});
return {fingerprint: w.previewFingerprint(), kind: document.querySelector('.vw-preview').dataset.kind,
        tc: document.querySelector('.vw-preview-tc').textContent.trim()};
"""


def timecode(frames):
    """The 25 fps HH:MM:SS:FF of a frame count."""
    sec, f = divmod(frames, 25)
    return f'{sec // 3600:02}:{sec // 60 % 60:02}:{sec % 60:02}:{f:02}'


def bar(angle, clip):
    return f'.vl-angle[data-angle="{angle}"] .vl-bar[data-clip="{clip}"]'


class VaultWorkspaceJourneys(SessionJourneys, unittest.TestCase):
    TMP_PREFIX = 'velkora-vault-workspace-'
    WITH_SINK = True

    @classmethod
    def open_session(cls):
        media = os.path.join(cls.tmp, 'media')
        made = make_fixtures(ARGS.web_dir, media, sorted({f for f, _, _ in CLIPS.values()}))
        urls = {}
        for asset, (fixture, _, _) in CLIPS.items():
            # Each asset its own file, named as the platform names its proxy.
            path = os.path.join(media, PROXY_NAMES.get(asset, f'{asset}-proxy.mp4'))
            os.link(made[fixture], path)
            urls[asset] = asset_url(path)
        cls.shoot = {
            'shootName': 'Day 3 — Harbour',
            'shootCollectionId': 'col-harbour',
            'tracks': [{'cameraRoll': roll, 'playableClips': [
                {'assetId': a, 'name': CLIPS[a][1], 'proxyUrl': urls[a], 'tc': {'durationMs': CLIPS[a][2]}}
                for a in assets]} for roll, assets in ANGLES],
        }
        script = bundled_script(ARGS.web_dir, 'vaultWorkspaceBundle.mjs', os.path.join(cls.tmp, 'bundle'))
        open_sink_session(cls, ARGS.app, ARGS.out, script + '\nreturn typeof window.velkoraVaultWorkspace;')
        cls.s.post('timeouts', {'script': SCRIPT_TIMEOUT_MS})
        cls.title = cls.s.run(MOUNT, cls.shoot, urls, SESSION, PAGE_DEADLINE_MS)

    def assert_no_page_errors(self):
        self.assertEqual(self.s.run('return window.__vw.errors;'), [])

    def painted_count(self):
        return self.s.run('return window.__vw.painted.length;')

    def play_and_pause(self, monitor):
        """Space plays the monitor the keys drive, until its frames advance; Space pauses it."""
        since = self.painted_count()
        press_keys(self.s, 'space')
        played = self.s.run(PLAYS, monitor, since, 3, PAGE_DEADLINE_MS)
        # Still playing, Space pauses it; should it end first, Space plays on again and the
        # wait below lasts until the angle's last clip has played out.
        if played['playing']:
            press_keys(self.s, 'space')
        self.s.run(PAUSED, monitor, PAGE_DEADLINE_MS)
        return played['times']

    def click_middle_of_b001(self):
        """A click in the middle of B001's bar loads it there: 1.6 s in, its frame 1040."""
        click_element(self.s, bar(1, 0))
        self.s.run(TEXT, '.vw-source .vw-title', 'Source · B · clip 1', PAGE_DEADLINE_MS)
        self.s.run(SHOWS, 'source', 1039, 1041, PAGE_DEADLINE_MS)

    def test_1_a_clicked_bar_plays_and_its_marks_make_a_subclip(self):
        self.assertEqual(self.title, 'Source · A · clip 1')
        self.click_middle_of_b001()
        click_element(self.s, '.vw-shoot')
        self.play_and_pause('source')

        # Back where it was, wherever playing took it (on to the next clip, when slow).
        self.click_middle_of_b001()
        click_element(self.s, '.vw-shoot')
        tc = '.vw-transport[data-monitor="source"] .vw-tc'
        at = self.s.run(f'return document.querySelector(\'{tc}\').textContent.trim();')
        press_keys(self.s, 'i')
        press_keys(self.s, *['period'] * 5)
        later = timecode(frames_of(at) + 5)
        self.s.run(TEXT, tc, later, PAGE_DEADLINE_MS)
        press_keys(self.s, 'o')
        popup = '.vw-mark-pop[data-monitor="source"]'
        self.s.run(TEXT, popup + ' .vw-mark-text', f'{at} – {later}', PAGE_DEADLINE_MS)
        self.s.run(TEXT, popup + ' button:first-of-type', 'Create subclip', PAGE_DEADLINE_MS)
        click_element(self.s, popup + ' button:first-of-type')
        wait_until(lambda: self.s.run(SUBCLIPS, SESSION), 'the subclip', WAIT_S)
        subclips = self.s.run(SUBCLIPS, SESSION)
        self.assertEqual(len(subclips), 1, subclips)
        made = subclips[0]
        self.assertEqual((made['sourceAssetId'], made['sourceName']), ('b1', 'B · clip 1'))
        # B001 starts at 10:00:10:00.
        self.assertLessEqual(abs(frames_of(at) - frames_of('10:00:10:00') - made['inMs'] / 40), 1, made)
        self.assertEqual(made['outMs'] - made['inMs'], 200, made)
        self.assertFalse(self.s.run(f'return !!document.querySelector(\'{popup}\');'))
        self.assert_no_page_errors()

    def drag_to(self, source, target):
        """A real drag with the pointer: pressed on `source`, moved until the page has started a
        drag and `target` sees it pass over, released there."""
        start = self.s.run(SCREEN_POINT, source)
        end = self.s.run(SCREEN_POINT, target)
        started = len(self.s.run('return window.__vw.drags.started;'))
        xdotool(self.s, 'mousemove', str(start['x']), str(start['y']), 'mousedown', '1')
        step = [0]

        def drag_started():
            # Past GTK's drag threshold, a little more each time.
            step[0] += 1
            xdotool(self.s, 'mousemove', str(start['x'] + 4 * step[0]), str(start['y'] + 2 * step[0]))
            return len(self.s.run('return window.__vw.drags.started;')) > started
        wait_until(drag_started, 'the page to start a drag', WAIT_S, interval=0.2)
        nudge = [0]

        def over_target():
            nudge[0] = 1 - nudge[0]
            xdotool(self.s, 'mousemove', str(end['x'] + nudge[0] * 3), str(end['y']))
            return self.s.run('return !!document.querySelector(".vw-record .vw-stage.vw-drag-over");')
        wait_until(over_target, f'{target} to see the drag pass over', WAIT_S, interval=0.2)
        xdotool(self.s, 'mouseup', '1')

    def test_2_a_bar_dragged_onto_the_record_makes_a_sequence_that_plays(self):
        drops = len(self.s.run('return window.__vw.drags.drops;'))
        self.drag_to(bar(0, 0), '.vw-record .vw-stage')
        self.s.run(TEXT, '.vl-add-head h2', 'Add clip to Record', PAGE_DEADLINE_MS)
        self.assertEqual(self.s.run('return document.querySelector(".vl-add-name").textContent;'), 'A001.mov')
        # The drop carried the workspace's own type, not only its text.
        types = self.s.run('return window.__vw.drags.drops;')[drops:]
        self.assertEqual(len(types), 1, types)
        self.assertIn('application/x-velkora-source', types[0])
        self.assertTrue(self.s.run('return document.querySelector(\'input[name="vl-add"][value="new"]\').checked;'))
        click_element(self.s, '.vl-add-confirm')
        wait_until(lambda: self.s.run(SEQUENCES, SESSION), 'the sequence', WAIT_S)
        self.assertEqual(self.s.run(SEQUENCES, SESSION), [['a1']])
        self.s.run(TEXT, '.vw-record .vw-title', 'Record · A001.mov', PAGE_DEADLINE_MS)
        self.s.run(SHOWS, 'record', 0, 0, PAGE_DEADLINE_MS)

        click_element(self.s, '.vw-record .vw-label')
        self.play_and_pause('record')
        self.assertGreater(self.s.run(SHOWS, 'record', 1, 79, PAGE_DEADLINE_MS), 0)
        self.assert_no_page_errors()

    def test_3_a_lane_hover_previews_the_key_frame_under_the_pointer(self):
        # B001 paints frames from 1000, a key frame every 25; 80 % across its bar is 2.56 s,
        # frame 64, whose key frame is the 50th.
        at = self.s.run(SCREEN_POINT, bar(1, 0), 0.8)
        xdotool(self.s, 'mousemove', str(at['x']), str(at['y']))
        got = self.s.run(PREVIEW, PAGE_DEADLINE_MS)
        self.assertEqual(got['kind'], 'src', got)
        self.assertEqual(frame_of_fingerprint(got['fingerprint']), 1050, got)
        self.s.settled_screenshot(os.path.join(ARGS.out, 'vault-workspace.png'))
        self.assert_no_page_errors()


def main():
    global ARGS
    ARGS, rest = parse_journey_args('--app', '--web-dir', '--out', paths=('app', 'web_dir', 'out'))
    run_journeys(rest)


if __name__ == '__main__':
    main()
