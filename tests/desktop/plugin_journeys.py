"""Real-window journeys of the framework commands, the plugins and the main window's privacy: one
Xvfb with the xfwm4 window manager and a private session bus, the test host started by
WebKitWebDriver in automation mode, first at scale 1 and then at scale 2 (GDK_SCALE=2).

    plugin_journeys.py --host <velkora_test_host> --desktop-file <generated .desktop> --out <dir>
"""

import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import DesktopSession, Display, wait_until  # noqa: E402
from journey_support import parse_journey_args  # noqa: E402

ARGS = None
DISPLAY = None
SCREEN = (2560, 1600)
REFUSED = 'not allowed on window "{label}": no capability grants it'
FORBIDDEN = 'forbidden path: {path} is outside the files this application may use'


def x11(env, *args):
    return subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=30).stdout


class WindowsChanged(Exception):
    """A window came or went while the windows were being read."""


def x11_about(env, *args):
    """The output of an X11 tool asked about a window that may have gone in the meantime."""
    done = subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise WindowsChanged(done.stderr.strip())
    return done.stdout


def top_level(env, wid):
    """The child of the root window that holds `wid` (the window manager's frame around it)."""
    while True:
        info = x11_about(env, 'xwininfo', '-tree', '-id', str(wid))
        parent = int(info.split('Parent window id:')[1].split()[0], 16)
        if parent == int(info.split('Root window id:')[1].split()[0], 16):
            return wid
        wid = parent


def client_windows(env, pid):
    """The application's shown windows, bottom to top: {id, name, frame, client}, where frame and
    client are (x, y, width, height) in device pixels. Raises WindowsChanged when the windows
    changed while they were read."""
    stacking = [int(line.split()[0], 16) for line in
                x11(env, 'xwininfo', '-root', '-children').splitlines()
                if line.strip().startswith('0x')]
    windows = []
    for wid in x11(env, 'xdotool', 'search', '--all', '--onlyvisible', '--pid', str(pid)).split():
        props = x11_about(env, 'xprop', '-id', wid, 'WM_NAME', '_NET_FRAME_EXTENTS')
        name = props.split('WM_NAME(', 1)[1].split('=', 1)[1].split('\n')[0].strip().strip('"') \
            if 'WM_NAME(' in props else ''
        extents = (0, 0, 0, 0)
        if '_NET_FRAME_EXTENTS(CARDINAL) =' in props:
            extents = tuple(int(v) for v in
                            props.split('_NET_FRAME_EXTENTS(CARDINAL) =')[1].split('\n')[0].split(','))
        info = x11_about(env, 'xwininfo', '-id', wid)
        value = lambda key: int(info.split(key, 1)[1].split('\n')[0])  # noqa: E731
        cx, cy = value('Absolute upper-left X:'), value('Absolute upper-left Y:')
        cw, ch = value('Width:'), value('Height:')
        left, right, top, bottom = extents
        frame = top_level(env, wid)
        if frame not in stacking:
            raise WindowsChanged(f'the frame of {wid} came after the stacking was read')
        windows.append({'id': int(wid), 'name': name, 'client': (cx, cy, cw, ch),
                        'frame': (cx - left, cy - top, cw + left + right, ch + top + bottom),
                        'stacked': stacking.index(frame)})
    return sorted(windows, key=lambda w: w['stacked'])


class Journeys(unittest.TestCase):
    """One application run; the tests of a subclass run in the order of their names."""
    scale = 1

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix='velkora-home-', dir=ARGS.out)
        os.makedirs(os.path.join(cls.home, 'Downloads'))
        # Settings stay in memory: GTK's file chooser saves its own after each dialog, and the
        # private session bus has no settings service to answer quickly.
        cls.s = DesktopSession(ARGS.host, workdir=ARGS.out, display=DISPLAY,
                               extra_env={'HOME': cls.home, 'GDK_SCALE': str(cls.scale),
                                          'GSETTINGS_BACKEND': 'memory'})
        cls.s.__enter__()
        cls.env = cls.s.env()
        cls.main_handle = cls.s.get('window')
        cls.s.run("await __t.until(() => document.readyState === 'complete', 30000);")
        cls.pid = int(x11(cls.env, 'xprop', '-id', cls.main_window_id(), '_NET_WM_PID')
                      .split('=')[1])

    @classmethod
    def tearDownClass(cls):
        try:
            cls.s.screenshot(os.path.join(ARGS.out, f'plugins-scale{cls.scale}.png'))
        finally:
            cls.s.__exit__(None, None, None)
            shutil.rmtree(cls.home, ignore_errors=True)
        # The next run starts only once this one's windows are gone.
        wait_until(lambda: not x11(DISPLAY.env(), 'xdotool', 'search', '--name',
                                   '^Velkora Desktop$').split(), 'the windows to close', 20)

    @classmethod
    def main_window_id(cls):
        # A deadline against a hang: a (re)started program on a loaded machine maps its window
        # late.
        return wait_until(lambda: x11(cls.env, 'xdotool', 'search', '--onlyvisible', '--name',
                                      '^Velkora Desktop$').split(), 'the main window', 120)[0]

    def invoke(self, cmd, args=None):
        return self.s.run('return await __t.invoke(arguments[0], arguments[1]);', cmd, args or {})

    def answer(self, cmd, args=None):
        got = self.invoke(cmd, args)
        self.assertEqual(got['status'], 200, f'{cmd}: {got["body"]}')
        return json.loads(got['body']) if got['body'] else None

    def failure(self, cmd, args=None):
        got = self.invoke(cmd, args)
        self.assertEqual(got['status'], 400, f'{cmd} succeeded: {got["body"]}')
        return got['body']

    def windows(self):
        def read():
            try:
                return (client_windows(self.env, self.pid),)
            except WindowsChanged:
                return None
        return self.wait_for(read, 'the windows to hold still')[0]

    def main_and_shield(self):
        wins = self.windows()
        main = [w for w in wins if w['name'] == 'Velkora Desktop']
        shield = [w for w in wins if w['name'] == '']
        return (main[0] if main else None), shield

    def wait_for(self, test, what, seconds=10):
        return wait_until(test, what, seconds)

    def pixel(self, x, y):
        """The screen's colour at (x, y) as RRGGBB."""
        out = x11(self.env, 'import', '-window', 'root', '-crop', f'1x1+{x}+{y}', 'txt:-')
        return out.split('#', 2)[-1][:6].lower() if '#' in out else ''

    def restore_main(self, x, y, width, height):
        """Takes the main window out of its maximized state to a frame of its own (logical)."""
        self.s.post('window/rect', {'x': x, 'y': y, 'width': width, 'height': height})
        self.wait_for(lambda: self.main_and_shield()[0]['client'][2] == width * self.scale,
                      'the main window to be restored')

    def expect_shield_on_main(self, exact=True):
        def covers():
            main, shields = self.main_and_shield()
            if len(shields) != 1:
                return None
            return (main['frame'], shields[0]['frame']) if shields[0]['frame'] == main['frame'] \
                else None
        self.wait_for(covers, 'the shield to cover the main window\'s frame')


class AtScaleOne(Journeys):
    scale = 1

    # ---- grants -----------------------------------------------------------------------------

    def test_1_grants_decide_by_command_and_window(self):
        s = self.s
        self.assertEqual(self.answer('plugin:app|version'), '0.1.7')
        self.assertEqual(self.answer('plugin:app|name'), 'Velkora Desktop')
        self.identifier = self.answer('plugin:app|identifier')
        self.assertEqual(self.identifier.count('.'), 2)

        # A key outside the table is refused everywhere; shell programs have no scope.
        self.assertEqual(self.failure('plugin:webview|clear_all_browsing_data'),
                         'plugin:webview|clear_all_browsing_data ' + REFUSED.format(label='main'))
        self.assertEqual(self.failure('plugin:shell|execute', {'program': 'sh', 'args': ['-c', 'id']}),
                         'program not allowed: the shell may run no program (sh)')
        self.assertEqual(self.failure('plugin:shell|spawn', {'program': 'true'}),
                         'program not allowed: the shell may run no program (true)')
        self.assertEqual(self.failure('plugin:tray|set_icon_as_template'),
                         'not supported on this platform')
        for url in ['https://example.invalid/', '//example.invalid/', 'file:///etc/passwd']:
            self.assertEqual(self.failure('plugin:webview|create_webview_window',
                                          {'label': 'popout-1', 'url': url, 'title': 'x',
                                           'width': 300, 'height': 200}),
                             'a new window can only show the application\'s own page, not ' + url)

        # A pop-out window, made as the page makes it, may use the granted commands.
        label = 'popout-%d' % int(time.time() * 1000)
        s.run('await __t.collect();')
        self.assertIsNone(self.answer('plugin:webview|create_webview_window', {
            'label': label, 'url': '/?popout=1&title=Clip', 'title': 'Clip — Velkora',
            'width': 640, 'height': 360, 'minWidth': 320, 'minHeight': 200, 'resizable': True}))
        self.assertEqual(self.failure('plugin:webview|create_webview_window', {
            'label': label, 'url': '/', 'title': 'again', 'width': 300, 'height': 200}),
            f'a window with the label {label} already exists')
        handles = self.wait_for(lambda: len(s.get('window/handles')) == 2 and s.get('window/handles'),
                                'the pop-out window')
        popout = next(h for h in handles if h != self.main_handle)

        # A window whose label no grant names may call no framework command, but every core one.
        self.answer('test_open_window', {'label': 'settings', 'page': 'blackout.html'})
        handles = self.wait_for(lambda: len(s.get('window/handles')) == 3 and s.get('window/handles'),
                                'the settings window')
        settings = next(h for h in handles if h not in (self.main_handle, popout))

        try:
            s.post('window', {'handle': popout})
            s.run("await __t.until(() => document.readyState === 'complete', 20000);")
            self.assertEqual(s.get('url'), 'app://localhost/index.html?popout=1&title=Clip')
            self.assertIsNone(self.answer('plugin:window|set_focus'))
            self.assertIs(self.answer('plugin:window|is_fullscreen'), False)
            self.assertIsNone(self.answer('set_blackout_shield', {'enabled': False}))
            # The window closes itself; its page is asked first and lets it go.
            s.run("setTimeout(() => __t.invoke('plugin:window|close'), 50); return 1;")

            s.post('window', {'handle': settings})
            s.run("await __t.until(() => document.readyState === 'complete', 20000);")
            self.assertEqual(self.failure('plugin:window|set_focus'),
                             'plugin:window|set_focus ' + REFUSED.format(label='settings'))
            self.assertEqual(self.failure('plugin:fs|exists', {'path': self.home}),
                             'plugin:fs|exists ' + REFUSED.format(label='settings'))
            self.assertEqual(self.failure('plugin:event|ready'),
                             'plugin:event|ready ' + REFUSED.format(label='settings'))
            self.assertIsNone(self.answer('open_devtools'))
            self.assertIsNone(self.answer('set_blackout_shield', {'enabled': False}))
        finally:
            s.post('window', {'handle': self.main_handle})
            self.answer('test_close_window', {'label': 'settings'})

        # Both windows are gone and the main page heard of each.
        gone = s.run("""
            await __t.until(() => __t.events.filter(e => e[0] === 'window://destroyed').length >= 2,
                            10000);
            return __t.events.filter(e => e[0] === 'window://destroyed').map(e => e[1].label);""")
        self.assertEqual(sorted(gone), sorted([label, 'settings']))
        self.assertEqual(s.get('window/handles'), [self.main_handle])

    # ---- files ------------------------------------------------------------------------------

    def dialog(self, title, key):
        """Waits for the dialog window `title` to have the keyboard, then presses `key`."""
        dialog = self.wait_for(lambda: x11(self.env, 'xdotool', 'search', '--onlyvisible',
                                           '--name', '^%s$' % title).split(),
                               'the dialog ' + title, 20)[0]
        x11(self.env, 'xdotool', 'windowactivate', '--sync', dialog)
        self.wait_for(lambda: x11(self.env, 'xdotool', 'getactivewindow').strip() == dialog and
                      x11(self.env, 'xdotool', 'getwindowfocus').strip() == dialog,
                      'the dialog to take the keyboard')
        x11(self.env, 'xdotool', 'key', key)

    def test_2_files_stay_in_the_scope_that_picks_widen(self):
        downloads = os.path.join(self.home, 'Downloads')
        self.assertEqual(self.answer('plugin:path|resolve_directory', {'directory': 'download'}),
                         downloads)
        self.assertEqual(self.answer('plugin:path|resolve_directory', {'directory': 'home'}),
                         self.home)
        self.assertEqual(self.answer('plugin:path|join', {'paths': [downloads, 'a', 'b.txt']}),
                         os.path.join(downloads, 'a', 'b.txt'))

        # The Downloads folder and its direct entries.
        notes = os.path.join(downloads, 'notes é.txt')
        self.assertIsNone(self.answer('plugin:fs|write_text_file',
                                      {'path': notes, 'contents': 'Take 3 ✓\n'}))
        self.assertEqual(self.answer('plugin:fs|read_text_file', {'path': notes}), 'Take 3 ✓\n')
        raw = self.s.run("""
            const r = await __t.invoke('plugin:fs|read_file', {path: arguments[0]});
            return [r.status, r.type, __t.hex(r.body)];""", notes)
        self.assertEqual(raw, [200, 'application/octet-stream', 'Take 3 ✓\n'.encode().hex()])
        self.assertIs(self.answer('plugin:fs|exists', {'path': notes}), True)
        exports = os.path.join(downloads, 'velkora_multiviewer_exports')
        self.assertIsNone(self.answer('plugin:fs|mkdir', {'path': exports, 'recursive': True}))
        self.assertTrue(os.path.isdir(exports))
        # The multicam export's own tree lies deeper; nothing else below Downloads does.
        bundle = os.path.join(exports, 'P_1_2025-03-04_102030')
        self.assertIsNone(self.answer('plugin:fs|mkdir', {'path': bundle, 'recursive': True}))
        self.assertIsNone(self.answer('plugin:fs|write_text_file',
                                      {'path': os.path.join(bundle, 'deep.txt'), 'contents': 'x'}))
        other = os.path.join(downloads, 'other')
        os.makedirs(other, exist_ok=True)
        for path in [os.path.join(other, 'deep.txt'), os.path.join(downloads, '..', 'x.txt'),
                     os.path.join(exports, '..', '..', 'x.txt'), '/etc/hostname']:
            self.assertEqual(self.failure('plugin:fs|write_text_file',
                                          {'path': path, 'contents': 'x'}),
                             FORBIDDEN.format(path=path))
        self.assertFalse(os.path.exists(os.path.join(other, 'deep.txt')))

        # A file under the temporary folder only once the save dialog picked it.
        outside = tempfile.mkdtemp(prefix='velkora-pick-')
        try:
            target = os.path.join(outside, 'live log.csv')
            self.assertEqual(self.failure('plugin:fs|write_text_file',
                                          {'path': target, 'contents': 'a,b\n'}),
                             FORBIDDEN.format(path=target))
            self.s.run("""window.__picked = undefined;
                __t.invoke('plugin:dialog|save', {title: 'Export CSV', defaultPath: arguments[0],
                    filters: [{name: 'CSV', extensions: ['csv']}]})
                  .then(r => window.__picked = JSON.parse(r.body));""", target)
            self.dialog('Export CSV', 'Return')
            picked = self.wait_for(lambda: self.s.run('return window.__picked;'), 'the save pick')
            self.assertEqual(picked, target)
            self.assertIsNone(self.answer('plugin:fs|write_text_file',
                                          {'path': target, 'contents': 'a,b\n'}))
            with open(target, encoding='utf-8') as f:
                self.assertEqual(f.read(), 'a,b\n')
            sibling = os.path.join(outside, 'other.csv')
            self.assertEqual(self.failure('plugin:fs|write_text_file',
                                          {'path': sibling, 'contents': 'x'}),
                             FORBIDDEN.format(path=sibling))

            # A folder picked in the open dialog: itself and its direct entries.
            os.makedirs(os.path.join(outside, 'rushes', 'A001'))
            folder = os.path.join(outside, 'rushes')
            self.s.run("""window.__picked = undefined;
                __t.invoke('plugin:dialog|open', {title: 'Pick a shoot folder',
                    directory: true, defaultPath: arguments[0]})
                  .then(r => window.__picked = JSON.parse(r.body));""", folder)
            self.dialog('Pick a shoot folder', 'alt+o')
            self.assertEqual(self.wait_for(lambda: self.s.run('return window.__picked;'),
                                           'the folder pick'), folder)
            self.assertIs(self.answer('plugin:fs|exists', {'path': os.path.join(folder, 'A001')}),
                          True)
            deep = os.path.join(folder, 'A001', 'clip.mov')
            self.assertEqual(self.failure('plugin:fs|exists', {'path': deep}),
                             FORBIDDEN.format(path=deep))

            # A cancelled dialog answers null and widens nothing.
            self.s.run("""window.__picked = undefined;
                __t.invoke('plugin:dialog|open', {title: 'Choose an AAF'})
                  .then(r => window.__picked = r.body);""")
            self.dialog('Choose an AAF', 'Escape')
            self.assertEqual(self.wait_for(lambda: self.s.run('return window.__picked;'),
                                           'the cancelled dialog'), 'null')
        finally:
            shutil.rmtree(outside, ignore_errors=True)

        self.assertIsNone(self.answer('plugin:fs|remove', {'path': exports, 'recursive': True}))
        self.assertFalse(os.path.exists(exports))

    # ---- shell ------------------------------------------------------------------------------

    def test_3_shell_opens_web_links_with_the_default_browser(self):
        # A stand-in browser registered as the user's handler of https links.
        opened = os.path.join(self.s.tmp, 'opened.txt')
        browser = os.path.join(self.s.tmp, 'browser.sh')
        with open(browser, 'w') as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{opened}"\n')
        os.chmod(browser, os.stat(browser).st_mode | stat.S_IEXEC)
        apps = os.path.join(self.env['XDG_DATA_HOME'], 'applications')
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, 'stand-in-browser.desktop'), 'w') as f:
            f.write('[Desktop Entry]\nType=Application\nName=Browser\n'
                    f'Exec={browser} %u\nMimeType=x-scheme-handler/https;\n')
        os.makedirs(self.env['XDG_CONFIG_HOME'], exist_ok=True)
        with open(os.path.join(self.env['XDG_CONFIG_HOME'], 'mimeapps.list'), 'w') as f:
            f.write('[Default Applications]\nx-scheme-handler/https=stand-in-browser.desktop\n')

        url = 'https://velkora.invalid/authorize?client_id=a&state=b'
        self.assertIsNone(self.answer('plugin:shell|open', {'path': url}))

        def written():
            # The stand-in's shell creates the file before printf writes the line.
            if not os.path.exists(opened):
                return None
            with open(opened) as f:
                text = f.read()
            return text if text.endswith('\n') else None
        self.assertEqual(self.wait_for(written, 'the browser to start'), url + '\n')
        for path in ['file:///etc/passwd', '/etc/passwd', 'javascript:alert(1)']:
            self.assertEqual(self.failure('plugin:shell|open', {'path': path}),
                             'only http, https and mailto links can be opened: ' + path)
        self.assertEqual(self.failure('plugin:shell|open', {'path': url, 'with': 'firefox'}),
                         'opening with a named program is not allowed')

    # ---- deep links -------------------------------------------------------------------------

    def test_4_a_second_start_hands_its_link_to_the_running_instance(self):
        s = self.s
        identifier = self.answer('plugin:app|identifier')
        s.run('await __t.collect(); __t.events.length = 0;')
        link = identifier + '://callback?code=c%C3%A9&state=xyz'
        started = subprocess.run([ARGS.host, 'otherapp://callback?code=1', link], env=self.env,
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual(started.returncode, 0, started.stderr)
        links = s.run("""
            await __t.until(() => __t.events.some(e => e[0] === 'deep-link://new-url'), 10000);
            return __t.events.filter(e => e[0] === 'deep-link://new-url').map(e => e[1]);""")
        self.assertEqual(links, [[link]])
        self.assertEqual(self.answer('plugin:deep-link|get_current'), [link])

        # Another scheme alone reaches nothing.
        started = subprocess.run([ARGS.host, 'otherapp://callback?code=2'], env=self.env,
                                 capture_output=True, text=True, timeout=60)
        self.assertEqual(started.returncode, 0, started.stderr)

        # The system's way: the desktop entry registers the scheme, and opening a link starts
        # the program with it.
        apps = os.path.join(self.env['XDG_DATA_HOME'], 'applications')
        os.makedirs(apps, exist_ok=True)
        with open(ARGS.desktop_file) as f:
            entry = f.read()
        self.assertIn(f'MimeType=x-scheme-handler/{identifier};', entry)
        # Its icon is the one installed under the same name.
        self.assertIn(f'\nIcon={identifier}\n', entry)
        entry = '\n'.join(f'Exec={ARGS.host} %u' if line.startswith('Exec=') else line
                          for line in entry.splitlines())
        desktop_id = os.path.basename(ARGS.desktop_file)
        with open(os.path.join(apps, desktop_id), 'w') as f:
            f.write(entry + '\n')
        # The cache that the system's desktop-database tool builds from the entry's MimeType.
        mime_types = next(line for line in entry.splitlines() if line.startswith('MimeType='))
        with open(os.path.join(apps, 'mimeinfo.cache'), 'w') as f:
            f.write('[MIME Cache]\n' + ''.join(f'{t}={desktop_id};\n' for t in
                                               mime_types[len('MimeType='):].split(';') if t))
        second = identifier + '://callback?code=second'
        subprocess.run(['gio', 'open', second], env=self.env, check=True, timeout=60)
        links = s.run("""
            await __t.until(() => __t.events.filter(e => e[0] === 'deep-link://new-url').length
                            >= 2, 20000);
            // Events reach the page on the connection that carries its commands' answers: any
            // link delivered with the second one has arrived once this answer has.
            const current = await __t.invoke('plugin:deep-link|get_current');
            return [__t.events.filter(e => e[0] === 'deep-link://new-url').map(e => e[1]),
                    JSON.parse(current.body)];""")
        self.assertEqual(links, [[[link], [second]], [second]])

    # ---- privacy ----------------------------------------------------------------------------

    def test_5_the_blackout_shield_covers_and_follows_the_main_window(self):
        self.assertEqual(self.failure('set_content_protection', {'enabled': True}),
                         'screen-capture exclusion is not supported on this platform')
        self.assertIsNone(self.answer('set_content_protection', {'enabled': False}))

        self.restore_main(100, 80, 1100, 700)
        self.assertIsNone(self.answer('set_blackout_shield', {'enabled': True}))
        self.expect_shield_on_main()
        # The main window stays in front of its black shield.
        main, shields = self.main_and_shield()
        cx, cy, cw, ch = main['client']
        centre = (cx + cw // 2, cy + ch // 2)
        self.wait_for(lambda: self.pixel(*centre) != '000000', 'the main window in front')

        # On twice: still one shield.
        self.assertIsNone(self.answer('set_blackout_shield', {'enabled': True}))
        self.assertEqual(self.answer('test_window', {'label': 'main'})['labels'].count(
            'blackout-shield'), 1)
        self.assertEqual(len(self.main_and_shield()[1]), 1)

        # The window manager moves and resizes the main window; the shield follows.
        main_id = self.main_window_id()
        x11(self.env, 'xdotool', 'windowmove', main_id, '240', '130')
        self.wait_for(lambda: self.main_and_shield()[0]['frame'][:2] == (240, 130), 'the move')
        self.expect_shield_on_main()
        x11(self.env, 'xdotool', 'windowsize', main_id, '1300', '760')
        self.wait_for(lambda: self.main_and_shield()[0]['client'][2:] == (1300, 760),
                      'the resize')
        self.expect_shield_on_main()

        # Clicks on the shield's area go through it, even with the shield on top.
        main, shields = self.main_and_shield()
        cx, cy, cw, ch = main['client']
        centre = (cx + cw // 2, cy + ch // 2)
        x11(self.env, 'xdotool', 'windowraise', str(shields[0]['id']))
        self.wait_for(lambda: self.pixel(*centre) == '000000', 'the shield in front')
        self.s.run("window.__downs = []; document.addEventListener('mousedown', "
                   "e => __downs.push([e.screenX, e.screenY]));")
        x11(self.env, 'xdotool', 'mousemove', str(centre[0]), str(centre[1]))
        # Whatever lies under the pointer gets the clicks: were it the shield, none would ever
        # reach the page (a window manager may take a first click for itself).
        for _ in range(3):
            x11(self.env, 'xdotool', 'click', '1')
            try:
                self.wait_for(lambda: self.s.run('return window.__downs.length;'),
                              'the click on the main page', 3)
                break
            except AssertionError:
                pass
        self.assertEqual(self.s.run('return window.__downs;')[:1], [list(centre)])

        # Off closes it; off again changes nothing.
        self.assertIsNone(self.answer('set_blackout_shield', {'enabled': False}))
        self.wait_for(lambda: not self.main_and_shield()[1], 'the shield to close')
        self.wait_for(lambda: self.pixel(*centre) != '000000', 'the main page to show again')
        self.assertIsNone(self.answer('set_blackout_shield', {'enabled': False}))
        self.assertEqual([w['name'] for w in self.windows()], ['Velkora Desktop'])

    # ---- restart (ends this application run) ------------------------------------------------

    def test_9_restart_replaces_the_process_and_keeps_the_single_instance(self):
        identifier = self.answer('plugin:app|identifier')

        def bus_owner():
            out = subprocess.run(
                ['gdbus', 'call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
                 '/org/freedesktop/DBus', '--method',
                 'org.freedesktop.DBus.GetConnectionUnixProcessID', identifier],
                env=self.env, capture_output=True, text=True, timeout=30).stdout
            return int(out.split()[1].rstrip(',)')) if out.startswith('(uint32') else None

        self.assertEqual(bus_owner(), self.pid)
        bus_before = subprocess.run(
            ['gdbus', 'call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
             '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.GetNameOwner', identifier],
            env=self.env, capture_output=True, text=True, timeout=30).stdout
        self.s.run("setTimeout(() => __t.invoke('plugin:process|restart'), 50); return 1;")

        # The same process, started anew: a new connection owns the name, and the main window
        # is back.
        def new_owner():
            out = subprocess.run(
                ['gdbus', 'call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
                 '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.GetNameOwner',
                 identifier], env=self.env, capture_output=True, text=True, timeout=30).stdout
            return out if out.startswith('(') and out != bus_before else None
        self.wait_for(new_owner, 'the restarted program to take the name', 30)
        self.assertEqual(bus_owner(), self.pid)
        self.main_window_id()


class AtScaleTwo(Journeys):
    scale = 2

    def test_1_the_shield_covers_and_follows_in_device_pixels(self):
        self.restore_main(50, 40, 1100, 650)
        main, _ = self.main_and_shield()
        self.assertEqual(main['client'][2:], (2200, 1300))
        geometry = self.answer('test_window', {'label': 'main'})
        self.assertEqual(geometry['scale'], 2)
        self.assertEqual((geometry['x'], geometry['y'], geometry['outerWidth'],
                          geometry['outerHeight']), main['frame'])

        self.assertIsNone(self.answer('set_blackout_shield', {'enabled': True}))
        self.expect_shield_on_main()
        # Moves and resizes land on even device pixels: GTK places windows in logical pixels.
        main_id = self.main_window_id()
        x11(self.env, 'xdotool', 'windowmove', main_id, '160', '100')
        self.wait_for(lambda: self.main_and_shield()[0]['frame'][:2] == (160, 100), 'the move')
        self.expect_shield_on_main()
        x11(self.env, 'xdotool', 'windowsize', main_id, '2300', '1350')
        self.wait_for(lambda: self.main_and_shield()[0]['client'][2:] == (2300, 1350),
                      'the resize')
        self.expect_shield_on_main()
        self.assertIsNone(self.answer('set_blackout_shield', {'enabled': False}))
        self.wait_for(lambda: not self.main_and_shield()[1], 'the shield to close')


def main():
    global ARGS, DISPLAY
    ARGS, rest = parse_journey_args('--host', '--desktop-file', '--out', paths=('out',))
    os.makedirs(ARGS.out, exist_ok=True)
    with Display(screen='%dx%dx24' % SCREEN, window_manager=['xfwm4']) as display:
        DISPLAY = display
        suite = unittest.TestSuite()
        loader = unittest.TestLoader()
        for case in (AtScaleOne, AtScaleTwo):
            if not rest or case.__name__ in rest:
                suite.addTests(loader.loadTestsFromTestCase(case))
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == '__main__':
    main()
