"""Real-window journey of the scenes panel's AAF export, the AAF import with its relink, and the
looks of the LUT panel, in the application's own page with the real core and the desktop's own
save dialog, driven by real input (xdotool). The views are mounted by a bundled script of the
page (web/test/sceneAafBundle.mjs):

  - three scenes marked in the scenes panel over a camera whose clips cover them; "Export AAF"
    opens the save dialog on the Desktop folder (a folder of its own here, named through XDG
    user-dirs) with the sequence's file name, Return accepts it, and the core's AAF writer puts
    the file there;
  - the file's source MobIDs, as the core's own reader reports them (`velkora-core invoke
    read_aaf`), go into sidecars beside proxies in a rushes folder; "Import AAF" on the file and
    the folder relinks every cut and offers "Load into editor", which hands the result on;
  - a multicam AAF (selectors and essence groups, as tests/scripts/test_aaf_multicam.py builds
    it) shows each cut's alternates;
  - a look picked in the LUT panel changes what the screen shows of a canvas, and "none" gives
    the picture back.

Screenshots of each step go to the out folder. The page records no error on the way.

    scene_aaf_journeys.py --app <velkora> --core <velkora-core> --web-dir <web> --out <dir>
"""

import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), 'scripts'))
from desktop_session import wait_until  # noqa: E402
from journey_support import (MAIN_WINDOW, SCREEN_RECT, SessionJourneys,  # noqa: E402
                             accept_save_dialog, click_element, focused_window, open_page_session,
                             parse_journey_args, pick_file_in_dialog, pick_folder_in_dialog,
                             run_journeys, screen_pixels, user_desktop, xdotool)
from media_page import bundled_script, make_fixtures  # noqa: E402
from test_aaf_multicam import build as build_multicam_aaf  # noqa: E402

ARGS = None
# A deadline against a hang only: a loaded machine maps windows, runs the AAF scripts and
# paints late. Below the WebDriver client's 150 s wait for an answer, so that a page wait fails
# with its own message.
PAGE_DEADLINE_MS = 120_000
SCRIPT_TIMEOUT_MS = 240_000
WAIT_S = PAGE_DEADLINE_MS // 1000
# How far one channel of one of the picture's bars at least moves on the screen under the
# look: its contrast, saturation, hue and sepia move most of the bars by far more.
LOOK_CHANGE = 20

H = 3_600_000
M = 60_000
S = 1_000


# Camera A films 10:00:00–10:01:40 and, after a gap, 10:02:00–10:04:00; camera B the whole time.
# Each roll's clips: name, start timecode and length (ms).
ROLLS = [['A', [['A001', 10 * H, 100 * S], ['A002', 10 * H + 2 * M, 2 * M]]],
         ['B', [['B001', 10 * H, 4 * M]]]]
# In and out of the three scenes: two in A001 (10 s and 60 s into it), one in A002 (30 s in).
SCENES = [(10 * H + 10 * S, 10 * H + 40 * S), (10 * H + M, 10 * H + M + 30 * S),
          (10 * H + 2 * M + 30 * S, 10 * H + 3 * M)]

# The views' styles adopted, every error the page records kept, and a layer over the whole
# window for each view in turn.
SETUP = r"""
const v = window.velkoraSceneAaf;
v.adoptStyles(v.styles);
const errors = [];
window.addEventListener('error', (e) => errors.push(String(e.message)));
window.addEventListener('unhandledrejection', (e) => errors.push(String(e.reason && e.reason.stack || e.reason)));
const consoleError = console.error;
console.error = (...a) => { errors.push(a.map((x) => String(x && x.stack || x)).join(' ')); consoleError(...a); };
window.__sa = {
  errors,
  layer: null,
  open() {
    this.layer?.remove();
    const layer = document.createElement('div');
    Object.assign(layer.style, {position: 'fixed', inset: '0', zIndex: '2147483000', background: '#10121f', overflow: 'auto'});
    document.body.append(layer);
    this.layer = layer;
    return layer;
  },
};
"""

# The scenes panel over the rolls' camera tracks, the audio-source camera A.
MOUNT_SCENES = r"""
const [rolls, deadline] = arguments;
const v = window.velkoraSceneAaf;
const tracks = rolls.map(([roll, clips]) =>
  v.cameraTrack(roll, clips.map(([name, start, length]) => v.cameraClip(roll, name, start, length))));
// Mounted from a task of the page's own: the views' effects do not run when mounted straight
// from the driver's first script in WebKitGTK.
await new Promise((resolve) => setTimeout(resolve, 0));
window.__sa.desk = v.mountSceneAafDesk(window.__sa.open(),
  {productionId: 'p1', realShootDate: '2025-03-04', tracks, monitorRoll: 'A'});
await __t.until(() => document.querySelector('.dlv-empty'), deadline);
"""

# Gives an element matching `selector` a name of its own for a real click, once it is there:
# the `which`th (counted from 0) or the first whose text holds `which`; scrolls it into view and
# answers that name's selector.
TAG = r"""
const [selector, which, deadline] = arguments;
const find = () => {
  const all = [...document.querySelectorAll(selector)];
  return typeof which === 'number' ? all[which] : all.find((e) => e.textContent.includes(which));
};
const el = await __t.until(find, deadline).catch(() => { throw new Error(`no ${selector} ${which}`); });
el.scrollIntoView({block: 'center'});
el.dataset.journey = `${selector} ${which}`;
return `[data-journey="${CSS.escape(el.dataset.journey)}"]`;
"""

# Waits until the texts of the elements matching `selector` are `texts`; answers them.
TEXTS = r"""
const [selector, texts, deadline] = arguments;
const now = () => [...document.querySelectorAll(selector)].map((e) => e.innerText.replace(/\s+/g, ' ').trim());
await __t.until(() => JSON.stringify(now()) === JSON.stringify(texts), deadline)
  .catch(() => { throw new Error(`${selector} never showed ${JSON.stringify(texts)}: ${JSON.stringify(now())}`); });
return now();
"""

# Waits until an element matches `selector`; answers its text and title.
SHOWN = r"""
const [selector, deadline] = arguments;
const el = await __t.until(() => document.querySelector(selector), deadline).catch(() => {
  throw new Error(`${selector} never showed: ` + (document.querySelector('[role="alert"]')?.textContent ?? 'no alert'));
});
return {text: el.textContent.trim(), title: el.title, disabled: !!el.disabled};
"""

# Waits until the element matching `selector` has the keyboard.
FOCUSED = r"""
const [selector, deadline] = arguments;
await __t.until(() => document.activeElement?.matches(selector), deadline)
  .catch(() => { throw new Error(`${selector} never took the keyboard: ${document.activeElement?.className}`); });
"""

# Waits until the field matching `selector` holds `value`.
VALUE = r"""
const [selector, value, deadline] = arguments;
const now = () => document.querySelector(selector)?.value;
await __t.until(() => now() === value, deadline)
  .catch(() => { throw new Error(`${selector} never held ${value}: ${now()}`); });
"""

# The AAF import dialog as the editor opens it.
MOUNT_IMPORT = r"""
await new Promise((resolve) => setTimeout(resolve, 0));
window.__sa.imports = window.velkoraSceneAaf.mountAafImport(window.__sa.open());
"""

# The LUT panel beside its picture; answers the picture's bars.
MOUNT_LUTS = r"""
await new Promise((resolve) => setTimeout(resolve, 0));
window.__sa.luts = window.velkoraSceneAaf.mountLutDesk({target: window.__sa.open(), productionId: 'p1'});
return window.velkoraSceneAaf.PICTURE;
"""


def read_aaf(path):
    """The core's reading of the AAF file at `path`, as the page gets it."""
    done = subprocess.run([ARGS.core, 'invoke', 'read_aaf', json.dumps({'aafPath': path})],
                          capture_output=True, text=True, check=True, timeout=300)
    answer = json.loads(done.stdout.strip().splitlines()[-1])
    if 'ok' not in answer:
        raise AssertionError(f'read_aaf failed: {done.stdout}{done.stderr}')
    return json.loads(answer['ok'])


def cut_mob_ids(timeline):
    """The source MobIDs of the first composition's cuts, in order."""
    return [row['src_mob_id'] for track in timeline['compositions'][0]['tracks']
            for row in track['rows'] if row['kind'] == 'clip']


def write_rushes(folder, proxy, sources):
    """A rushes folder: for each (file name, MobID, camera) of `sources` a proxy (a link to the
    file `proxy`) with its sidecar beside it, none when the MobID is None; answers the proxies'
    paths."""
    os.makedirs(folder)
    paths = []
    for name, mob_id, camera in sources:
        path = os.path.join(folder, name)
        os.link(proxy, path)
        paths.append(path)
        if mob_id is None:
            continue
        with open(path + '.json', 'w', encoding='utf-8') as f:
            json.dump({'sourceMobId': mob_id, 'fps': 25, 'fpsDen': 1, 'tcStart': '10:00:00:00',
                       'camera': camera}, f)
    return paths


def bar_colours(pixels, width, height, bars):
    """The mean colour of each of `bars` full-height bars of equal width in 8-bit RGB `pixels`
    of a `width` x `height` picture, their edges left out."""
    step = width // bars
    colours = []
    for i in range(bars):
        sums, n = [0, 0, 0], 0
        for y in range(height // 8, height - height // 8):
            row = y * width * 3
            for x in range(i * step + step // 8, (i + 1) * step - step // 8):
                at = row + x * 3
                for c in range(3):
                    sums[c] += pixels[at + c]
                n += 1
        colours.append([v / n for v in sums])
    return colours


def farthest(a, b):
    """The largest difference of one channel between two lists of colours."""
    return max(abs(x - y) for ca, cb in zip(a, b) for x, y in zip(ca, cb))


class SceneAafJourneys(SessionJourneys, unittest.TestCase):
    TMP_PREFIX = 'velkora-scene-aaf-'

    @classmethod
    def open_session(cls):
        cls.desktop, env = user_desktop(cls.tmp)
        cls.proxy = make_fixtures(ARGS.web_dir, os.path.join(cls.tmp, 'media'), ['h264-gop'])['h264-gop']
        script = bundled_script(ARGS.web_dir, 'sceneAafBundle.mjs', os.path.join(cls.tmp, 'bundle'))
        open_page_session(cls, ARGS.app, ARGS.out, script + '\nreturn typeof window.velkoraSceneAaf;',
                          extra_env=env)
        cls.s.post('timeouts', {'script': SCRIPT_TIMEOUT_MS})
        cls.s.run(SETUP)

    def tag(self, selector, which):
        return self.s.run(TAG, selector, which, PAGE_DEADLINE_MS)

    def texts(self, selector, texts):
        return self.s.run(TEXTS, selector, texts, PAGE_DEADLINE_MS)

    def shown(self, selector):
        return self.s.run(SHOWN, selector, PAGE_DEADLINE_MS)

    def choose_in_import(self, button, pick, title, path, shown):
        """A real click on the import dialog's `button` and `path` picked with `pick` in the
        dialog titled `title` it opens; waits until the import dialog shows it in `shown`."""
        click_element(self.s, button)
        pick(self.s, title, path)
        self.shown(f'{shown}[title={json.dumps(path)}]')

    def import_aaf(self, aaf, folder):
        """Imports the AAF file against the rushes folder, each picked in its own dialog."""
        self.s.run(MOUNT_IMPORT)
        self.choose_in_import('.aim-choose-aaf', pick_file_in_dialog, 'Choose an AAF to import', aaf,
                              '.aim-aaf')
        self.choose_in_import('.aim-choose-folder', pick_folder_in_dialog,
                              'Choose the rushes folder to relink against', folder, '.aim-folder')
        click_element(self.s, '.aim-import')
        self.shown('.aim-result')

    def test_1_scenes_exported_through_the_save_dialog_relink_on_import(self):
        self.s.run(MOUNT_SCENES, ROLLS, PAGE_DEADLINE_MS)
        for n, (mark_in, mark_out) in enumerate(SCENES, 1):
            self.s.run('window.__sa.desk.set({markedInMs: arguments[0], markedOutMs: arguments[1]});',
                       mark_in, mark_out)
            click_element(self.s, '.dlv-add')
            self.texts('.dlv-scene .dlv-name', [f'Scene {k}' for k in range(1, n + 1)])
        # The window has the keyboard before the field opens: giving it again would take the
        # focus from the field, which closes it.
        focused_window(self.s, MAIN_WINDOW)
        click_element(self.s, self.tag('.dlv-scene .dlv-name', 1))
        self.s.run(FOCUSED, '.dlv-name-field', PAGE_DEADLINE_MS)
        xdotool(self.s, 'type', 'Kitchen')
        self.s.run(VALUE, '.dlv-name-field', 'Kitchen', PAGE_DEADLINE_MS)
        xdotool(self.s, 'key', 'Return')
        self.texts('.dlv-scene .dlv-name', ['Scene 1', 'Kitchen', 'Scene 3'])

        click_element(self.s, '.sah-export')
        self.texts('.sae-summary', ['3 scenes Duration: 1m 30s Source camera: A'])
        self.assertEqual(self.s.run("return document.querySelectorAll('.sae-skipped').length;"), 0)
        name = self.s.run("return document.querySelector('.sae-name').value;")
        self.shot('scene-aaf-export.png')
        click_element(self.s, '.sae-export')
        accept_save_dialog(self.s)
        aaf = os.path.join(self.desktop, name + '.aaf')
        self.assertEqual(self.shown('.sae-saved')['text'], f'Saved: {aaf}')
        self.assertEqual(os.listdir(self.desktop), [name + '.aaf'])

        # What the core's writer made of the scenes, as its reader sees it: one cut per scene
        # on the clip it starts in, named after the scene or else that clip.
        timeline = read_aaf(aaf)
        self.assertEqual(timeline['compositions'][0]['name'], name)
        rows = [row for t in timeline['compositions'][0]['tracks'] for row in t['rows'] if row['kind'] == 'clip']
        self.assertEqual([(r['src_name'], r['src_start_fr'], r['length_fr']) for r in rows],
                         [('A001', 250, 750), ('Kitchen', 1500, 750), ('A002', 750, 750)])
        ids = cut_mob_ids(timeline)
        self.assertEqual(len(set(ids)), 3, ids)
        rushes = os.path.join(self.tmp, 'rushes')
        proxies = write_rushes(rushes, self.proxy, [('A001.mp4', ids[0], 'A'), ('Kitchen.mp4', ids[1], 'A'),
                                                    ('A002.mp4', ids[2], 'A'), ('B001.mp4', None, 'B')])

        self.import_aaf(aaf, rushes)
        # Cuts, MobIDs, proxies indexed, proxies without a sidecar.
        self.texts('.aim-tile-value', ['3/3', '3/3', '3', '1'])
        self.texts('.aim-cut-name', ['A001', 'Kitchen', 'A002'])
        self.assertEqual(self.s.run("return [...document.querySelectorAll('.aim-cut-ok')].map((e) => e.title);"),
                         proxies[:3])
        load = self.shown('.aim-load')
        self.assertFalse(load['disabled'], load)
        self.assertEqual(load['title'], "Load this AAF onto the editor's record monitor.")
        self.shot('aaf-import.png')
        click_element(self.s, '.aim-load')
        wait_until(lambda: self.s.run('return window.__sa.imports.calls;') == ['commit', 'close'],
                   'the dialog to hand its result on and close', WAIT_S)
        committed = self.s.run('return window.__sa.imports.committed;')
        self.assertEqual([c['proxies'] for c in committed], [proxies[:3]])
        self.assertEqual(committed[0]['stats'], {'cutsTotal': 3, 'cutsResolved': 3, 'cutsUnresolved': 0,
                                                 'mobIdsReferenced': 3, 'mobIdsResolved': 3})

        # The next import starts from these two paths.
        self.s.run(MOUNT_IMPORT)
        self.shown(f'.aim-aaf[title={json.dumps(aaf)}]')
        self.texts('.aim-folder', [rushes])
        self.assert_no_page_errors()

    def test_2_a_multicam_cut_shows_its_alternates(self):
        aaf = os.path.join(self.tmp, 'multicam.aaf')
        ids, _ = build_multicam_aaf(aaf)
        rushes = os.path.join(self.tmp, 'multicam rushes')
        write_rushes(rushes, self.proxy, [(f'{cam}.mp4', ids[cam], cam[-1]) for cam in ('Cam A', 'Cam B', 'Cam C')])

        self.import_aaf(aaf, rushes)
        self.texts('.aim-tile-value', ['4/5', '3/5', '3'])
        self.texts('.aim-cut-name', ['Cam A', 'Cam A', 'Cam B', 'Cam C', 'Cam E'])
        self.texts('.aim-unresolved .aim-cut-name', ['Cam E'])
        self.texts('.aim-cut-alt', ['+2 alt', '+1 alt'])
        self.assertEqual(self.s.run("return [...document.querySelectorAll('.aim-cut-alt')].map((e) => e.title);"),
                         ['2 multicam alternates', '1 multicam alternate'])
        self.shot('aaf-multicam.png')
        click_element(self.s, '.aim-x')
        wait_until(lambda: self.s.run('return window.__sa.imports.calls;') == ['close'],
                   'the dialog to close', WAIT_S)
        self.assert_no_page_errors()

    def canvas_colours(self, rect, bars, what, test):
        """The canvas's bars as the X screen shows them, once they hold still and pass `test`."""
        last = [None]

        def settled():
            now = bar_colours(screen_pixels(self.s, rect), rect['width'], rect['height'], len(bars))
            still = now == last[0]
            last[0] = now
            return still and test(now) and now
        return wait_until(settled, what, WAIT_S, interval=0.3)

    def test_3_a_look_changes_what_the_screen_shows_of_a_canvas(self):
        picture = self.s.run(MOUNT_LUTS)
        rect = self.s.run(SCREEN_RECT, '.lh-picture')
        self.assertEqual((rect['width'], rect['height']), (picture['width'], picture['height']))
        bars = picture['bars']
        # Without a look the screen shows the bars as painted: the area read is the canvas.
        plain = self.canvas_colours(rect, bars, 'the picture as painted',
                                    lambda now: farthest(now, bars) <= 3)
        self.shot('lut-none.png')

        click_element(self.s, self.tag('.lut-pick', 'Moss Green'))
        self.shown('.lut-row-active')
        self.texts('.lut-row-active .lut-name', ['Moss Green'])
        look = self.s.run('return window.__sa.luts.look();')
        self.assertIn('hue-rotate(-12deg)', look)
        changed = self.canvas_colours(rect, bars, 'the picture with the look',
                                      lambda now: farthest(now, plain) > LOOK_CHANGE)
        self.shot('lut-look.png')

        click_element(self.s, '.lut-clear')
        self.canvas_colours(rect, bars, 'the picture without a look again',
                            lambda now: farthest(now, plain) <= 3)
        self.assertEqual(self.s.run('return window.__sa.luts.look();'), '')
        self.assertNotEqual(changed, plain)
        self.assert_no_page_errors()

    def assert_no_page_errors(self):
        self.assertEqual(self.s.run('return window.__sa.errors;'), [])

    def shot(self, name):
        self.s.settled_screenshot(os.path.join(ARGS.out, name))


def main():
    global ARGS
    ARGS, rest = parse_journey_args('--app', '--core', '--web-dir', '--out',
                                    paths=('app', 'core', 'web_dir', 'out'))
    run_journeys(rest)


if __name__ == '__main__':
    main()
