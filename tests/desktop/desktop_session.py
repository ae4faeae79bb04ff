"""A real-window session of a Velkora executable: a private Xvfb display, WebKitWebDriver, and
the application started by the driver in automation mode. Python standard library only."""

import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

# Runs inside the page: invoke(cmd, args) over the ipc scheme, as the page itself does.
PAGE_HELPERS = r"""
window.__t = window.__t || {};
__t.invoke = async (cmd, args, init) => {
  const res = await fetch('ipc://localhost/' + encodeURIComponent(cmd), init || {
    method: 'POST', body: JSON.stringify(args ?? {}),
    headers: {'Content-Type': 'application/json'}});
  const type = res.headers.get('Content-Type') || '';
  const body = type.startsWith('application/octet-stream')
      ? new Uint8Array(await res.arrayBuffer()) : await res.text();
  return {status: res.status, type, body};
};
__t.hex = (bytes) => Array.from(new Uint8Array(bytes), b => b.toString(16).padStart(2, '0')).join('');
__t.sha256 = async (bytes) => __t.hex(await crypto.subtle.digest('SHA-256', bytes));
__t.until = (test, ms) => new Promise((resolve, reject) => {
  const start = performance.now();
  const poll = () => {
    let v; try { v = test(); } catch (e) { return reject(e); }
    if (v) return resolve(v);
    if (performance.now() - start > ms) return reject(new Error('timed out'));
    setTimeout(poll, 10);
  };
  poll();
});
// Records every event the page receives, whatever the page itself does with them, and says
// the page is ready (again: that is harmless) so that none are held back.
__t.collect = async (ready = true) => {
  if (!__t.events) {
    __t.events = [];
    const previous = window.__velkoraEvent;
    window.__velkoraEvent = (name, text) => {
      __t.events.push([name, JSON.parse(text)]);
      if (typeof previous === 'function') previous(name, text);
    };
  }
  if (ready) await __t.invoke('plugin:event|ready');
};
"""


# The application logs this process has started writing.
_LOGS_STARTED = set()


class WebDriverError(Exception):
    pass


def wait_until(test, what, seconds=10, interval=0.05):
    """Polls `test` until it gives a true value, which it returns; fails naming `what` and the
    last value seen once `seconds` have passed."""
    deadline = time.monotonic() + seconds
    while True:
        value = test()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f'timed out after {seconds} s waiting for {what} '
                                 f'(last seen: {value!r})')
        time.sleep(interval)


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def stop_processes(procs):
    for p in reversed(procs):
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGTERM) if p.pid == os.getpgid(p.pid) else p.terminate()
            except (ProcessLookupError, PermissionError):
                p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
    procs.clear()


def start_xvfb(procs, screen='1920x1080x24'):
    """Starts a private Xvfb; its display name (":N")."""
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(
        ['Xvfb', '-displayfd', str(write_fd), '-screen', '0', screen, '-nolisten',
         'tcp', '-noreset'],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    procs.append(xvfb)
    number = b''
    with os.fdopen(read_fd, 'rb') as r:
        while not number.endswith(b'\n'):
            chunk = r.read(1)
            if not chunk:
                raise RuntimeError('Xvfb did not start')
            number += chunk
    return ':' + number.decode().strip()


def start_session_bus(procs):
    """Starts a private session bus, so that the application's single-instance name is this
    test's alone; its address."""
    bus = subprocess.Popen(['dbus-daemon', '--session', '--nofork', '--nosyslog',
                            '--print-address=1'],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    procs.append(bus)
    address = bus.stdout.readline().decode().strip()
    if not address:
        raise RuntimeError('dbus-daemon did not start')
    return address


class Display:
    """One Xvfb with a session bus and, when named, a window manager, for several sessions of
    one test script."""

    def __init__(self, screen='1920x1080x24', window_manager=None):
        self.screen = screen
        self.window_manager = window_manager
        self.procs = []
        self.name = None
        self.bus_address = None

    def __enter__(self):
        try:
            self.name = start_xvfb(self.procs, self.screen)
            self.bus_address = start_session_bus(self.procs)
            if self.window_manager:
                self._start_window_manager()
        except BaseException:
            stop_processes(self.procs)
            raise
        return self

    def __exit__(self, *exc):
        stop_processes(self.procs)

    def env(self):
        env = dict(os.environ)
        env['DISPLAY'] = self.name
        env['DBUS_SESSION_BUS_ADDRESS'] = self.bus_address
        env.pop('WAYLAND_DISPLAY', None)
        return env

    def _start_window_manager(self):
        wm = subprocess.Popen(self.window_manager, env=self.env(), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
        self.procs.append(wm)
        # A window manager announces itself on the root window once it manages the screen.
        wait_until(lambda: 'window id' in subprocess.run(
            ['xprop', '-root', '_NET_SUPPORTING_WM_CHECK'], env=self.env(), capture_output=True,
            text=True).stdout, 'the window manager to start', 20)


class DesktopSession:
    def __init__(self, binary, workdir=None, args=(), display=None, extra_env=None):
        self.binary = binary
        self.tmp = tempfile.mkdtemp(prefix='velkora-window-')
        self.workdir = workdir or self.tmp
        self.procs = []
        self.display = None
        self.bus_address = None
        self.shared_display = display
        self.extra_env = dict(extra_env or {})
        self.session = None
        self.args = list(args)

    # ---- lifetime ---------------------------------------------------------------------------

    def __enter__(self):
        try:
            self._start_display()
            self._start_driver()
            self._new_session()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def _start_display(self):
        if self.shared_display is not None:
            self.display = self.shared_display.name
            self.bus_address = self.shared_display.bus_address
            return
        self.display = start_xvfb(self.procs)
        self.bus_address = start_session_bus(self.procs)

    def env(self):
        env = dict(os.environ)
        env['DISPLAY'] = self.display
        env['DBUS_SESSION_BUS_ADDRESS'] = self.bus_address
        env['XDG_DATA_HOME'] = os.path.join(self.tmp, 'data')
        env['XDG_CONFIG_HOME'] = os.path.join(self.tmp, 'config')
        env.pop('WAYLAND_DISPLAY', None)
        env['GDK_BACKEND'] = 'x11'
        env['NO_AT_BRIDGE'] = '1'
        env.update(self.extra_env)
        return env

    def _start_driver(self):
        self.port = free_port()
        # Every session of a journey file writes to the one log, each under a line of its own,
        # so that a failure of the first is still there when the last one ends.
        path = os.path.join(self.workdir, 'app.log')
        self.log = open(path, 'ab' if path in _LOGS_STARTED else 'wb')
        _LOGS_STARTED.add(path)
        self.log.write(f'---- session on port {self.port}, {time.strftime("%H:%M:%S")}\n'.encode())
        self.log.flush()
        driver = subprocess.Popen(['WebKitWebDriver', f'--port={self.port}'], env=self.env(),
                                  stdout=self.log, stderr=subprocess.STDOUT,
                                  start_new_session=True)
        self.procs.append(driver)

        def answers():
            try:
                self._http('GET', '/status')
                return True
            except (OSError, WebDriverError):
                return False
        wait_until(answers, 'WebKitWebDriver to start', 20)

    def _new_session(self):
        caps = {'capabilities': {'alwaysMatch': {
            'webkitgtk:browserOptions': {'binary': self.binary,
                                         'args': ['--automation'] + self.args}}}}
        value = self._http('POST', '/session', caps, timeout=90)
        self.session = value['sessionId']
        self.post('timeouts', {'script': 120000})

    def close(self):
        if self.session:
            try:
                self._http('DELETE', f'/session/{self.session}', timeout=20)
            except Exception:
                pass
            self.session = None
        stop_processes(self.procs)
        if getattr(self, 'log', None):
            self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- WebDriver --------------------------------------------------------------------------

    def _http(self, method, path, body=None, timeout=150):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f'http://127.0.0.1:{self.port}{path}', data=data,
                                     method=method,
                                     headers={'Content-Type': 'application/json'})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as res:
                payload = json.loads(res.read() or b'null')
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b'null')
            raise WebDriverError(json.dumps(payload.get('value', payload)))
        return payload.get('value') if isinstance(payload, dict) else payload

    def get(self, path):
        return self._http('GET', f'/session/{self.session}/{path}')

    def post(self, path, body=None):
        return self._http('POST', f'/session/{self.session}/{path}', body or {})

    def delete(self, path):
        return self._http('DELETE', f'/session/{self.session}/{path}')

    def run(self, body, *args):
        """Runs `body` as an async function in the current page; its result comes back."""
        script = (PAGE_HELPERS + '\nconst done = arguments[arguments.length - 1];\n'
                  '(async (...a) => {' + body + '})(...Array.from(arguments).slice(0, -1))'
                  '.then(v => done(JSON.stringify({ok: v === undefined ? null : v})),'
                  '      e => done(JSON.stringify({error: String(e && e.message || e) + '
                  '"\\n" + String(e && e.stack || "")})));')
        # The result travels as JSON text: values WebDriver cannot carry (NaN, Infinity)
        # arrive as null instead of failing the whole call.
        result = json.loads(self.post('execute/async', {'script': script, 'args': list(args)}))
        if 'error' in result:
            raise AssertionError('page script failed: ' + result['error'])
        return result.get('ok')

    def screenshot(self, path):
        subprocess.run(['import', '-window', 'root', path], env=self.env(), check=True,
                       timeout=30)
        return path

    def settled_screenshot(self, path, unlike=None):
        """An X screenshot at `path` once the window shows a still screen of text, other than
        the picture whose hash is `unlike` (the screen before); answers this picture's hash. The
        X picture may trail the page by a few frames, a blank window has one colour, the
        start-up spinner moves."""
        last = [None]

        def settled():
            self.screenshot(path)
            with open(path, 'rb') as f:
                picture = hashlib.sha256(f.read()).hexdigest()
            colours = subprocess.run(['identify', '-format', '%k', path], capture_output=True,
                                     text=True, timeout=30).stdout
            still = picture == last[0] and picture != unlike
            last[0] = picture
            return still and colours.isdigit() and int(colours) > 200 and picture
        return wait_until(settled, f'the window to show {os.path.basename(path)}', 60,
                          interval=0.3)
