"""What the real-window journeys share besides the session itself: their command line, a
private PulseAudio null sink to stand in for the sound device, what its monitor records and the
pitch heard there. Python standard library only."""

import argparse
import array
import contextlib
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from desktop_session import DesktopSession, wait_until

NULL_SINK = 'velkora_null'


def parse_journey_args(*flags, paths=()):
    """Parses the journey's required `flags` (each given once, as --name value) and keeps the
    rest for unittest; the arguments named in `paths` are made absolute, since a journey may
    change directory or hand them to a process started elsewhere. Answers (args, rest)."""
    parser = argparse.ArgumentParser()
    for flag in flags:
        parser.add_argument(flag, required=True)
    args, rest = parser.parse_known_args()
    for name in paths:
        setattr(args, name, os.path.abspath(getattr(args, name)))
    return args, rest


def run_journeys(rest):
    """Runs the calling script's test cases, with unittest's own arguments in `rest`."""
    unittest.main(module='__main__', argv=[sys.argv[0]] + rest, verbosity=2)


def start_null_sink(tmp):
    """A PulseAudio server with one null sink on a private socket below `tmp`; answers
    (process, server address)."""
    runtime = os.path.join(tmp, 'pulse')
    os.makedirs(runtime, exist_ok=True)
    socket_path = os.path.join(runtime, 'native')
    env = dict(os.environ, HOME=runtime, XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=runtime)
    log = open(os.path.join(tmp, 'pulseaudio.log'), 'wb')
    proc = subprocess.Popen(
        ['pulseaudio', '-n', '--daemonize=no', '--exit-idle-time=-1', '--disallow-exit',
         '--use-pid-file=no', '--log-target=stderr',
         '-L', f'module-native-protocol-unix socket={socket_path} auth-anonymous=1',
         '-L', f'module-null-sink sink_name={NULL_SINK}'],
        env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    log.close()
    server = f'unix:{socket_path}'

    def answers():
        if proc.poll() is not None:
            raise AssertionError('pulseaudio exited: ' + open(os.path.join(tmp, 'pulseaudio.log')).read())
        return subprocess.run(['pactl', '-s', server, 'info'], capture_output=True,
                              env=env).returncode == 0
    wait_until(answers, 'the null sink to answer', 20)
    return proc, server


def null_sink_env(server):
    """The environment that sends an application's sound to the null sink at `server`."""
    return {'PULSE_SERVER': server, 'PULSE_SINK': NULL_SINK}


def stop_null_sink(proc):
    """Stops a server from start_null_sink; one that ignores the request is killed."""
    if proc is None:
        return
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def open_page_session(case, app, out, script, extra_env=None):
    """Starts one application session (with `extra_env`), waits for its page and runs `script`
    in it (a bundled script of the page); sets `case.s` once started, so close_page_session can
    end it."""
    os.makedirs(out, exist_ok=True)
    case.s = DesktopSession(app, workdir=out, extra_env=extra_env)
    case.s.__enter__()
    case.s.run("await __t.until(() => document.readyState === 'complete', 30000);")
    case.s.run(script)


def close_page_session(case):
    """Ends the session open_page_session started, if it did, and removes `case.tmp`."""
    try:
        if getattr(case, 's', None) is not None:
            case.s.__exit__(None, None, None)
    finally:
        shutil.rmtree(case.tmp, ignore_errors=True)


def open_sink_session(case, app, out, script, extra_env=None):
    """Starts a null sink below `case.tmp` and one application session whose sound goes there
    (with `extra_env` besides), as open_page_session does; sets `case.pulse`, `case.server` and
    `case.s` as each is started, so close_sink_session can end what did."""
    case.pulse, case.server = start_null_sink(case.tmp)
    open_page_session(case, app, out, script, dict(extra_env or {}, **null_sink_env(case.server)))


def close_sink_session(case):
    """Ends what open_sink_session started and removes `case.tmp`."""
    try:
        if case.s is not None:
            case.s.__exit__(None, None, None)
    finally:
        stop_null_sink(case.pulse)
        shutil.rmtree(case.tmp, ignore_errors=True)


class SessionJourneys:
    """One application session for a journey file's tests, in a temporary folder of its own
    (`cls.tmp`). A test class mixes it in before `unittest.TestCase`, names the folder's prefix
    and whether its sound goes to a null sink, and opens what it needs in `open_session` (with
    open_page_session or open_sink_session); what was started is ended when the class is done,
    also when opening failed."""
    TMP_PREFIX = 'velkora-journeys-'
    WITH_SINK = False

    @classmethod
    def open_session(cls):
        raise NotImplementedError

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix=cls.TMP_PREFIX)
        cls.pulse = None
        cls.s = None
        try:
            cls.open_session()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.WITH_SINK:
            close_sink_session(cls)
        else:
            close_page_session(cls)


class StandInJourneys(SessionJourneys):
    """SessionJourneys of the test profile's executable against the stand-in platform: the
    class starts the platform as `cls.platform` in `open_session` and the session with
    `open_stand_in_session`; the platform is stopped once the session has ended."""
    platform = None

    @classmethod
    def open_stand_in_session(cls, app, out, extra_env=None):
        """Starts the session (`cls.s`): its page pointed at the platform's addresses, its web
        views and core trusting the platform's certificate, its data folder below `cls.tmp`, and
        the keyring's bus (tests/with-keyring.sh's), where the broker session keeps its token;
        `extra_env` besides."""
        os.makedirs(out, exist_ok=True)
        cls.s = DesktopSession(app, workdir=out, extra_env={
            'VELKORA_TEST_TLS_CERT': cls.platform.cert,
            'VELKORA_TEST_PAGE_SETTINGS': json.dumps(cls.platform.urls['page']),
            'XDG_DATA_HOME': os.path.join(cls.tmp, 'data'),
            'DBUS_SESSION_BUS_ADDRESS': os.environ['DBUS_SESSION_BUS_ADDRESS'],
            **(extra_env or {}),
        })
        cls.s.__enter__()

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            if cls.platform is not None:
                cls.platform.__exit__(None, None, None)


class LoopbackJsonService:
    """A stand-in JSON service on 127.0.0.1 (`url`), for a client the application's core runs:
    every POST's path, headers and body (parsed) go to `route`, which answers (status, JSON
    payload); `requests` keeps every body in arrival order."""

    def __init__(self, route):
        self.requests = []
        service = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get('Content-Length', 0))))
                service.requests.append(body)
                status, payload = route(self.path, self.headers, body)
                data = json.dumps(payload).encode()
                self.send_response(status)
                self.send_header('Content-Type', 'application/json')
                self.send_header('Content-Length', str(len(data)))
                self.end_headers()
                self.wfile.write(data)

        self.server = ThreadingHTTPServer(('127.0.0.1', 0), Handler)
        self.url = f'http://127.0.0.1:{self.server.server_address[1]}'
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def keyring_lookup(service, account):
    """The secret that the session's keyring holds for `service` and `account`, as another
    program on that keyring (secret-tool) finds it; None when it holds none."""
    found = subprocess.run(['secret-tool', 'lookup', 'service', service, 'account', account],
                           capture_output=True, text=True, timeout=30)
    return found.stdout if found.returncode == 0 else None


# ---- real input (xdotool) ---------------------------------------------------------------------

# The main window's title; a deadline against a hang, since a loaded machine maps windows late.
MAIN_WINDOW = '^Velkora Desktop$'
WINDOW_DEADLINE_S = 120

# Where the page's first element matching a selector has its middle, in screen pixels; with a
# second argument, the point that fraction across it at its middle height.
SCREEN_POINT = r"""
const [selector, fraction] = arguments;
// The last argument is the driver's callback when no fraction is given.
const across = typeof fraction === 'number' ? fraction : 0.5;
const el = document.querySelector(selector);
if (!el) return null;
const r = el.getBoundingClientRect();
return {x: Math.round(window.screenX + r.left + r.width * across),
        y: Math.round(window.screenY + (window.outerHeight - window.innerHeight) + r.top + r.height / 2)};
"""


def xdotool(session, *args):
    """Runs xdotool on the session's display; answers its output."""
    return subprocess.run(['xdotool', *args], env=session.env(), capture_output=True, text=True,
                          check=True, timeout=30).stdout


def shown_windows(session, name):
    """The ids of the windows shown on the session's display whose titles match `name`."""
    found = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', name],
                           env=session.env(), capture_output=True, text=True, timeout=30)
    return found.stdout.split()


def focused_window(session, name):
    """Gives the keyboard to the first shown window whose title matches `name` (waiting for it
    to be shown); answers its id. Works without a window manager."""
    wid = wait_until(lambda: shown_windows(session, name), f'a window named {name}',
                     WINDOW_DEADLINE_S)[0]
    xdotool(session, 'windowfocus', '--sync', wid)
    return wid


def click_element(session, selector, button=1):
    """A real click (xdotool) of `button` on the middle of the page's element `selector`."""
    at = session.run(SCREEN_POINT, selector)
    if at is None:
        raise AssertionError(f'nothing to click: no element matches {selector}')
    xdotool(session, 'mousemove', str(at['x']), str(at['y']), 'click', str(button))


def press_keys(session, *keys):
    """Real key presses (xdotool key names) in the main window."""
    focused_window(session, MAIN_WINDOW)
    xdotool(session, 'key', *keys)


# WebDriver's values of keys that type no character.
KEY_SHIFT = '\ue008'
KEY_LEFT = '\ue012'
KEY_RIGHT = '\ue014'


def press_in_page(session, *strokes):
    """Key strokes, one after another, by the web view's automation (WebDriver's key actions) to
    the page's focused element: each stroke a key (a character or a KEY_ value) or a tuple of keys
    held together. Unlike keys sent to the X server, they need no window to have the keyboard."""
    actions = []
    for stroke in strokes:
        keys = stroke if isinstance(stroke, tuple) else (stroke,)
        actions += [{'type': 'keyDown', 'value': k} for k in keys]
        actions += [{'type': 'keyUp', 'value': k} for k in reversed(keys)]
    session.post('actions', {'actions': [{'type': 'key', 'id': 'keyboard', 'actions': actions}]})


# The member of WebDriver's answers that holds an element's reference.
WEBDRIVER_ELEMENT = 'element-6066-11e4-a52e-4f735466cecf'


def type_into(session, selector, text):
    """Replaces what the page's field `selector` holds by `text`, typed key by key by the web
    view's automation (WebDriver's Element Clear and Element Send Keys), which gives the field
    the keyboard first. Unlike keys sent to the X server, no key is read against a keyboard map
    that has changed meanwhile on a loaded machine."""
    element = session.post('element', {'using': 'css selector', 'value': selector})[WEBDRIVER_ELEMENT]
    session.post(f'element/{element}/clear')
    session.post(f'element/{element}/value', {'text': text})


# Where the page's first element matching a selector lies on the screen, in whole pixels:
# {x, y, width, height}, or null when nothing matches.
SCREEN_RECT = r"""
const el = document.querySelector(arguments[0]);
if (!el) return null;
const r = el.getBoundingClientRect();
return {x: Math.round(window.screenX + r.left),
        y: Math.round(window.screenY + (window.outerHeight - window.innerHeight) + r.top),
        width: Math.round(r.width), height: Math.round(r.height)};
"""


def screen_pixels(session, rect):
    """The 8-bit RGB bytes the X screen shows now in `rect` (as SCREEN_RECT answers it), row by
    row."""
    crop = f"{rect['width']}x{rect['height']}+{rect['x']}+{rect['y']}"
    return subprocess.run(['import', '-window', 'root', '-crop', crop, '-depth', '8', 'rgb:-'],
                          env=session.env(), capture_output=True, check=True, timeout=30).stdout


def window_picture(session, wid):
    """A hash of what the window `wid` shows now."""
    shot = subprocess.run(['import', '-window', str(wid), 'rgb:-'], env=session.env(),
                          capture_output=True, check=True, timeout=30).stdout
    return hashlib.sha256(shot).hexdigest()


def wait_window_changed(session, wid, before, what):
    """Waits until the window `wid` shows a still picture other than `before`."""
    last = [None]

    def settled():
        now = window_picture(session, wid)
        still = now != before and now == last[0]
        last[0] = now
        return still
    wait_until(settled, what, WINDOW_DEADLINE_S, interval=0.3)


def accept_save_dialog(session, title='^Save File$'):
    """Accepts the host's save dialog titled `title` as it opens (its suggested folder and name)
    by Return, once the dialog has drawn its folder: its picture holds still."""
    wid = focused_window(session, title)
    last = [None]

    def still():
        now = window_picture(session, wid)
        same = now == last[0]
        last[0] = now
        return same
    wait_until(still, 'the save dialog to settle', WINDOW_DEADLINE_S, interval=0.3)
    xdotool(session, 'key', 'Return')


def user_desktop(tmp, name='Desktop'):
    """A Desktop folder of its own below `tmp`, named through XDG user-dirs; answers (folder, the
    environment that names it to an application). GTK's file chooser keeps its settings in memory
    there: the private session bus has no settings service to answer it."""
    desktop = os.path.join(tmp, name)
    os.makedirs(desktop)
    config = os.path.join(tmp, 'config')
    os.makedirs(config)
    with open(os.path.join(config, 'user-dirs.dirs'), 'w', encoding='utf-8') as f:
        f.write(f'XDG_DESKTOP_DIR="{desktop}"\n')
    return desktop, {'GSETTINGS_BACKEND': 'memory', 'XDG_CONFIG_HOME': config}


def type_location_in_dialog(session, title, path):
    """Types `path` into the location field of the file dialog titled `title` as a user would:
    in the home folder (the dialog may open on its recent files, where a typed location is not
    taken), once that folder is loaded, since its arrival resets the field; returns once the
    dialog has shown the typed text and holds still, since a key that comes while it still looks
    the location up is dropped."""
    wid = focused_window(session, '^%s$' % re.escape(title))
    before = window_picture(session, wid)
    xdotool(session, 'key', 'alt+Home')
    wait_window_changed(session, wid, before, 'the dialog to show the home folder')
    before = window_picture(session, wid)
    xdotool(session, 'key', 'ctrl+l', 'type', path)
    wait_window_changed(session, wid, before, 'the dialog to show the typed location')


def pick_folder_in_dialog(session, title, folder):
    """Answers the folder dialog titled `title`: `folder` typed in its location field and taken
    by Open (Return would go into the folder instead)."""
    type_location_in_dialog(session, title, folder)
    xdotool(session, 'key', 'alt+o')


def pick_file_in_dialog(session, title, path):
    """Answers the file dialog titled `title`: the file's `path` typed in its location field and
    taken by Return."""
    type_location_in_dialog(session, title, path)
    xdotool(session, 'key', 'Return')


# What the sink's monitor is recorded as: signed 16-bit little-endian frames.
MONITOR_RATE = 48000
MONITOR_CHANNELS = 2


@contextlib.contextmanager
def sink_recording(case, path):
    """Records the monitor of the null sink of `case` (from open_sink_session) into `path` while
    the block runs, as MONITOR_CHANNELS channels of 16-bit samples at MONITOR_RATE."""
    env = dict(case.s.env(), PULSE_SERVER=case.server)
    with open(path, 'wb') as out:
        parec = subprocess.Popen(['parec', '--raw', '-d', f'{NULL_SINK}.monitor', '--format=s16le',
                                  f'--rate={MONITOR_RATE}', f'--channels={MONITOR_CHANNELS}'],
                                 env=env, stdout=out, stderr=subprocess.DEVNULL)
        try:
            yield path
        finally:
            parec.terminate()
            parec.wait(10)


def recorded_tail(path, seconds, since=0):
    """The last `seconds` the sink's monitor recorded into `path`, of what came after its first
    `since` samples."""
    samples = read_pcm(path)
    # The recording goes on while it is read: a frame may be cut short at its end.
    whole = len(samples) // MONITOR_CHANNELS * MONITOR_CHANNELS
    return samples[max(since, whole - seconds * MONITOR_RATE * MONITOR_CHANNELS):whole]


def read_pcm(path):
    """The samples of a raw 16-bit little-endian file, interleaved as written."""
    samples = array.array('h')
    with open(path, 'rb') as f:
        data = f.read()
    samples.frombytes(data[:len(data) // 2 * 2])
    if sys.byteorder != 'little':
        samples.byteswap()
    return samples


def tone_hz(samples, rate=MONITOR_RATE, channels=MONITOR_CHANNELS, block_ms=100, floor=1000):
    """The pitch of a steady tone in interleaved samples, by counting zero crossings: answers
    (hz, loud blocks), hz being the median over the blocks of `block_ms` whose peak reaches
    `floor` and that hold a period or more (None without any). The channels are summed first; a crossing counts only once the
    signal has gone past a quarter of the block's peak on the other side, so that noise around
    zero adds none."""
    frames = len(samples) // channels
    mono = [sum(samples[i * channels:(i + 1) * channels]) for i in range(frames)]
    size = rate * block_ms // 1000
    found = []
    for start in range(0, frames - size + 1, size):
        block = mono[start:start + size]
        peak = max(abs(v) for v in block)
        if peak < floor:
            continue
        band = peak / 4
        side = 0
        crossings = []
        for i, v in enumerate(block):
            now = 1 if v > band else -1 if v < -band else 0
            if now and now != side:
                if side:
                    crossings.append(i)
                side = now
        # Half periods between the first crossing and the last, so that the block's edges,
        # which cut a period anywhere, do not count.
        if len(crossings) >= 3:
            found.append((len(crossings) - 1) / 2 * rate / (crossings[-1] - crossings[0]))
    if not found:
        return None, 0
    found.sort()
    return found[len(found) // 2], len(found)
