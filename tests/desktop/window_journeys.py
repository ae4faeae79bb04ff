"""Real-window journeys of the test host: one Xvfb display, one application started by
WebKitWebDriver in automation mode, driven by scripts run in whatever page it shows.

    window_journeys.py --host <velkora_test_host> --page-dir <embedded page folder> --out <dir>
"""

import base64
import hashlib
import html.parser
import http.client
import http.server
import json
import os
import re
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import DesktopSession, wait_until  # noqa: E402
from journey_support import parse_journey_args, run_journeys  # noqa: E402

ARGS = None

# The policy of every page before the per-response additions, as the configuration fixes it.
BASE_POLICY = (
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data: https: asset: https://asset.localhost; media-src 'self' http://velkora.localhost "
    "https://velkora.localhost asset: https://asset.localhost ipc:; connect-src 'self' https: "
    "http://localhost:* wss: http://velkora.localhost asset: https://asset.localhost ipc:; "
    "font-src 'self' data:")
NONCE_PLACEHOLDER = '__VELKORA_STYLE_NONCE__'
CONTENT_TYPES = {
    '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
    '.css': 'text/css; charset=utf-8', '.ttf': 'font/ttf', '.woff2': 'font/woff2',
    '.woff': 'font/woff', '.svg': 'image/svg+xml', '.jpg': 'image/jpeg', '.png': 'image/png',
    '.mp4': 'video/mp4', '.json': 'application/json',
}


def read_bytes(path):
    with open(path, 'rb') as f:
        return f.read()


def pattern_bytes(size):
    return bytes((i * 31 + i // 251) & 0xFF for i in range(size))


class InlineScripts(html.parser.HTMLParser):
    """Collects the text of every <script> without a src attribute."""

    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.scripts, self._current = [], None

    def handle_starttag(self, tag, attrs):
        if tag == 'script' and not any(k == 'src' for k, _ in attrs):
            self._current = ''

    def handle_data(self, data):
        if self._current is not None:
            self._current += data

    def handle_endtag(self, tag):
        if tag == 'script' and self._current is not None:
            self.scripts.append(self._current)
            self._current = None


def expected_policy(html_text, nonce, media_origin):
    parser = InlineScripts()
    parser.feed(html_text)
    hashes = ["'sha256-%s'" % base64.b64encode(hashlib.sha256(s.encode()).digest()).decode()
              for s in parser.scripts]
    out = []
    for directive in BASE_POLICY.split('; '):
        name = directive.split(' ')[0]
        if name == 'script-src':
            directive = ' '.join([directive] + hashes)
        elif name == 'style-src':
            directive += f" 'nonce-{nonce}'"
        elif name == 'media-src':
            directive += f' {media_origin} https: blob:'
        elif name == 'img-src':
            directive += f' {media_origin}'
        elif name == 'connect-src':
            directive += ' velkora:'
        out.append(directive)
    return '; '.join(out)


class WindowJourneys(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARGS.out, exist_ok=True)
        cls.s = DesktopSession(ARGS.host, workdir=ARGS.out)
        cls.s.__enter__()
        cls.main_handle = cls.s.get('window')
        # The page may still be starting; wait until it has a body.
        cls.s.run("await __t.until(() => document.readyState === 'complete', 30000);")
        answer = cls.s.run("return JSON.parse((await __t.invoke('plugin:media|origin')).body);")
        cls.media_origin, cls.token = answer['origin'], answer['token']

    @classmethod
    def tearDownClass(cls):
        try:
            shot = cls.s.screenshot(os.path.join(ARGS.out, 'window.png'))
            print(f'\nscreenshot: {shot}', file=sys.stderr)
        finally:
            cls.s.__exit__(None, None, None)

    def invoke(self, cmd, args=None):
        return self.s.run('return await __t.invoke(arguments[0], arguments[1]);', cmd, args or {})

    # ---- the window -------------------------------------------------------------------------

    def test_main_window_opens_at_its_geometry_on_the_page(self):
        s = self.s
        self.assertEqual(s.get('url'), 'app://localhost/index.html')
        rect = s.get('window/rect')
        self.assertEqual((rect['width'], rect['height']), (1280, 800))
        geometry = json.loads(self.invoke('test_window', {'label': 'main'})['body'])
        self.assertEqual((geometry['innerWidth'], geometry['innerHeight']), (1280, 800))
        self.assertEqual(geometry['scale'], 1)
        self.assertIn('main', geometry['labels'])

        # The X window carries the product name as its title.
        found = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name',
                                '^Velkora Desktop$'],
                               env=s.env(), capture_output=True, text=True)
        self.assertEqual(found.returncode, 0, found.stderr)
        size = subprocess.run(['xdotool', 'getwindowgeometry', found.stdout.split()[0]],
                              env=s.env(), capture_output=True, text=True).stdout
        self.assertIn('1280x800', size)

        # It cannot be made smaller than its minimum size.
        self.invoke('test_move_window',
                    {'label': 'main', 'x': 0, 'y': 0, 'width': 800, 'height': 500})

        def inner_size():
            shrunk = json.loads(self.invoke('test_window', {'label': 'main'})['body'])
            return (shrunk['innerWidth'], shrunk['innerHeight'])
        wait_until(lambda: inner_size() == (1024, 600), 'the minimum size 1024x600')
        self.invoke('test_move_window',
                    {'label': 'main', 'x': 0, 'y': 0, 'width': 1280, 'height': 800})

    def test_the_product_executable_opens_its_main_window(self):
        env = self.s.env()
        env['XDG_DATA_HOME'] = os.path.join(ARGS.out, 'product-data')
        with open(os.path.join(ARGS.out, 'product.log'), 'wb') as log:
            app = subprocess.Popen([ARGS.app], env=env, stdout=log, stderr=subprocess.STDOUT)
            try:
                found = subprocess.run(['xdotool', 'search', '--sync', '--onlyvisible', '--pid',
                                        str(app.pid), '--name', '^Velkora Desktop$'],
                                       env=env, capture_output=True, text=True, timeout=60)
                self.assertEqual(found.returncode, 0, found.stderr)
                size = subprocess.run(['xdotool', 'getwindowgeometry',
                                       found.stdout.split()[0]],
                                      env=env, capture_output=True, text=True).stdout
                self.assertIn('1280x800', size)
                self.assertIsNone(app.poll())
            finally:
                app.terminate()
                app.wait(timeout=20)

    def test_navigation_stays_on_the_page_origin(self):
        s = self.s
        opened = s.run("location.href = 'https://example.invalid/elsewhere';"
                       "return window.open('https://example.invalid/popup');")
        self.assertIsNone(opened)
        # The page asks the application about a navigation on the connection its commands take,
        # after the scheduled load starts: a command sent after that is handled after the
        # decision, which then stands.
        s.run("await new Promise(r => setTimeout(r, 0)); await __t.invoke('test_record');")
        self.assertEqual(s.get('url'), 'app://localhost/index.html')
        self.assertEqual(len(s.get('window/handles')), 1)

    # ---- commands ---------------------------------------------------------------------------

    def test_commands_answer_json_bytes_and_failure_texts(self):
        record = self.invoke('test_record')
        self.assertEqual(record['status'], 200)
        self.assertEqual(record['type'], 'application/json')
        # Key order and numbers arrive as the core wrote them.
        self.assertEqual(record['body'], '{"zeta":1,"alpha":[true,null],"big":18446744073709551615,'
                                         '"neg":-9223372036854775808,"pi":3.141592653589793,'
                                         '"text":"é\\u2028"}')
        self.assertEqual(self.s.run(
            "return Object.keys(JSON.parse((await __t.invoke('test_record')).body));"),
            ['zeta', 'alpha', 'big', 'neg', 'pi', 'text'])

        value = {'b': [1, 2.5, 'x', None], 'a': {'nested': True}}
        echo = self.invoke('test_echo', {'value': value})
        self.assertEqual(json.loads(echo['body']), value)

        text = 'it broke: «quotes» "and"\nnew lines ✓'
        cases = [
            ('test_fail', {'text': text}, text),
            ('test_nope', {}, 'Command test_nope not found'),
            ('plugin:nope|op', {},
             'plugin:nope|op not allowed on window "main": no capability grants it'),
            ('test_bytes', {'size': -1},
             'invalid args `size` for command `test_bytes`: invalid value: integer `-1`, '
             'expected u32'),
        ]
        for cmd, args, expected in cases:
            failure = self.invoke(cmd, args)
            self.assertEqual((failure['status'], failure['type'], failure['body']),
                             (400, 'text/plain; charset=utf-8', expected), cmd)

        # A body of raw bytes reaches the command as a bytes payload.
        raw = self.s.run("""
            const body = new Uint8Array([1, 2, 3, 123, 255]).buffer;
            return await __t.invoke('test_echo', null, {method: 'POST', body,
                headers: {'Content-Type': 'application/octet-stream'}});""")
        self.assertEqual(raw['body'], 'invalid args `value` for command `test_echo`: command '
                                      'test_echo expected a value for key value but the IPC call '
                                      'used a bytes payload')
        self.assertEqual(self.s.run(
            "return (await fetch('ipc://localhost/test_record')).status;"), 405)

        # Production commands answer through the same road.
        self.assertEqual(self.invoke('open_devtools')['body'], 'null')
        origin = self.invoke('plugin:media|origin')['body']
        self.assertRegex(origin, r'^\{"origin":"http://127\.0\.0\.1:\d+","token":"[0-9a-f]{32}"\}$')

    def test_a_four_mebibyte_answer_arrives_intact(self):
        size = 4 * 1024 * 1024
        got = self.s.run("""
            const r = await __t.invoke('test_bytes', {size: arguments[0]});
            return {status: r.status, type: r.type, length: r.body.length,
                    sha: await __t.sha256(r.body)};""", size)
        self.assertEqual(got, {'status': 200, 'type': 'application/octet-stream', 'length': size,
                               'sha': hashlib.sha256(pattern_bytes(size)).hexdigest()})

    # ---- events -----------------------------------------------------------------------------

    def test_events_from_a_worker_thread_arrive_in_order(self):
        indices = self.s.run("""
            await __t.collect();
            __t.events.length = 0;
            const r = await __t.invoke('test_emit', {name: 'bulk', count: 1000});
            if (r.status !== 200) throw new Error(r.body);
            await __t.until(() => __t.events.filter(e => e[0] === 'bulk').length >= 1000, 30000);
            return __t.events.filter(e => e[0] === 'bulk').map(e => e[1].index);""")
        self.assertEqual(indices, list(range(1000)))

    def test_a_window_gets_events_sent_before_its_page_was_ready(self):
        s = self.s
        s.run("await __t.collect(); __t.events.length = 0;")
        opened = self.invoke('test_open_window', {'label': 'popout-early', 'page': 'blackout.html'})
        self.assertEqual(opened['status'], 200, opened['body'])
        handles = wait_until(lambda: len(s.get('window/handles')) == 2 and s.get('window/handles'),
                             'the second window', 20)
        popout = next(h for h in handles if h != self.main_handle)
        # A failure below must not leave the pop-out open for the journeys after this one.
        self.addCleanup(self.invoke, 'test_close_window', {'label': 'popout-early'})

        # The main page is ready and gets them at once; the new page has not said so yet.
        self.assertEqual(s.run("""
            await __t.invoke('test_emit', {name: 'early', count: 3});
            await __t.until(() => __t.events.filter(e => e[0] === 'early').length >= 3, 10000);
            return __t.events.filter(e => e[0] === 'early').map(e => e[1].index);"""), [0, 1, 2])

        s.post('window', {'handle': popout})
        try:
            got = s.run("""
                await __t.until(() => document.readyState === 'complete', 10000);
                await __t.collect(false);
                // Events reach a page on the connection that carries its commands' answers: an
                // answer comes after every event sent before it. The window's own events (its
                // focus, its size as the window manager maps it) may come at any time.
                const early = () => __t.events.filter(e => e[0] === 'early');
                await __t.invoke('test_record');
                const before = early().length;
                const ready = await __t.invoke('plugin:event|ready');
                await __t.until(() => early().length >= 3, 10000);
                return {page: location.pathname, before, ready: ready.body,
                        events: early().map(e => e[0] + ':' + e[1].index),
                        background: getComputedStyle(document.body).backgroundColor};""")
        finally:
            s.post('window', {'handle': self.main_handle})
        self.assertEqual(got, {'page': '/blackout.html', 'before': 0, 'ready': 'null',
                               'events': ['early:0', 'early:1', 'early:2'],
                               'background': 'rgb(0, 0, 0)'})

        # Window operations from a worker thread, and the events they cause.
        self.invoke('test_move_window',
                    {'label': 'popout-early', 'x': 100, 'y': 120, 'width': 400, 'height': 300})
        kinds = s.run("""
            await __t.until(() => {
              const w = __t.events.filter(e => e[0] === 'test-window-event').map(e => e[1]);
              return w.some(e => e.kind === 'moved' && e.x === 100 && e.y === 120) &&
                     w.some(e => e.kind === 'resized' && e.width === 400 && e.height === 300);
            }, 10000);
            return true;""")
        self.assertTrue(kinds)
        frame = json.loads(self.invoke('test_window', {'label': 'popout-early'})['body'])
        self.assertEqual((frame['x'], frame['y'], frame['outerWidth'], frame['outerHeight']),
                         (100, 120, 400, 300))

        self.invoke('test_close_window', {'label': 'popout-early'})
        s.run("""await __t.until(() => __t.events.some(
                   e => e[0] === 'test-window-event' && e[1].kind === 'destroyed'), 10000);""")
        self.assertEqual(json.loads(self.invoke('test_window', {'label': 'main'})['body'])['labels'],
                         ['main'])
        missing = self.invoke('test_window', {'label': 'popout-early'})
        self.assertEqual((missing['status'], missing['body']), (400, 'window not found: popout-early'))

        protection = self.invoke('test_content_protection', {'label': 'main', 'enabled': True})
        self.assertEqual((protection['status'], protection['body']),
                         (400, 'screen-capture exclusion is not supported on this platform'))
        self.assertEqual(self.invoke('test_content_protection',
                                     {'label': 'main', 'enabled': False})['status'], 200)

    def test_requests_from_another_origin_are_refused(self):
        s = self.s
        before = self.s.run("""
            const f = document.createElement('iframe');
            f.sandbox = 'allow-scripts';
            f.dataset.test = 'foreign';
            f.src = '/blackout.html';
            const loaded = new Promise(r => f.addEventListener('load', r, {once: true}));
            document.body.appendChild(f);
            await loaded;
            return JSON.parse((await __t.invoke('test_touches')).body);""")
        frame = s.post('element', {'using': 'css selector', 'value': 'iframe[data-test=foreign]'})
        s.post('frame', {'id': frame})
        try:
            attempt = s.run("""
                try {
                  const r = await fetch('ipc://localhost/test_touch', {method: 'POST', body: '{}',
                      headers: {'Content-Type': 'application/json'}});
                  return {origin: self.origin, status: r.status};
                } catch (e) {
                  return {origin: self.origin, failed: String(e)};
                }""")
        finally:
            s.post('frame/parent')
        self.assertEqual(attempt['origin'], 'null')
        self.assertIn('failed', attempt)
        after = self.s.run("""
            document.querySelector('iframe[data-test=foreign]').remove();
            return JSON.parse((await __t.invoke('test_touches')).body);""")
        self.assertEqual(after, before)  # the command never ran
        self.assertEqual(json.loads(self.invoke('test_touch')['body']), before + 1)

    # ---- media ------------------------------------------------------------------------------

    def make_fixture(self):
        folder = os.path.join(ARGS.out, 'media files')
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, 'clip é.mp4')
        if not os.path.exists(path):
            subprocess.run(['ffmpeg', '-v', 'error', '-y', '-f', 'lavfi', '-i',
                            'testsrc2=size=320x240:rate=25', '-f', 'lavfi', '-i',
                            'sine=frequency=440:sample_rate=48000', '-t', '4', '-c:v', 'libx264',
                            '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', '-movflags',
                            '+faststart', path], check=True, timeout=60)
        return path

    def test_video_plays_and_seeks_a_local_file_through_the_media_server(self):
        path = self.make_fixture()
        got = self.s.run("""
            const [origin, token, path] = arguments;
            const once = (el, ok, ms) => new Promise((resolve, reject) => {
              const t = setTimeout(() => reject(new Error(ok + ' timed out')), ms);
              el.addEventListener(ok, () => { clearTimeout(t); resolve(); }, {once: true});
              el.addEventListener('error', () => { clearTimeout(t);
                reject(new Error('media error ' + (el.error && el.error.code))); }, {once: true});
            });
            const v = document.createElement('video');
            v.muted = true;
            v.crossOrigin = 'anonymous';
            v.style.width = '320px';
            document.body.prepend(v);
            v.src = origin + '/asset/' + token + '/' + encodeURIComponent(path);
            await once(v, 'loadedmetadata', 20000);
            const out = {duration: v.duration, width: v.videoWidth, height: v.videoHeight};
            await v.play();
            await __t.until(() => v.currentTime > 0.5, 20000);
            out.played = v.currentTime > 0.5;
            // A frame of the cross-origin video can be read back: the server allowed the page.
            const c = document.createElement('canvas');
            c.width = 32; c.height = 32;
            const g = c.getContext('2d');
            const painted = () => {
              g.drawImage(v, 0, 0, 32, 32);
              return g.getImageData(0, 0, 32, 32).data.some((x, i) => i % 4 !== 3 && x > 0);
            };
            out.pixels = await __t.until(painted, 10000).catch(() => false);
            v.pause();
            v.currentTime = 2.5;
            await once(v, 'seeked', 20000);
            out.seekedTo = v.currentTime;
            const decoder = await VideoDecoder.isConfigSupported(
                {codec: 'avc1.42E01E', codedWidth: 320, codedHeight: 240});
            out.avc1 = decoder.supported;
            const ms = new MediaSource();
            const m = document.createElement('video');
            m.src = URL.createObjectURL(ms);
            await once(ms, 'sourceopen', 10000);
            out.mse = MediaSource.isTypeSupported('video/mp4; codecs="avc1.42E01E"');
            return out;""", self.media_origin, self.token, path)
        self.assertAlmostEqual(got['duration'], 4.0, delta=0.1)
        self.assertEqual((got['width'], got['height']), (320, 240))
        self.assertTrue(got['played'])
        self.assertAlmostEqual(got['seekedTo'], 2.5, delta=0.05)
        self.assertTrue(got['pixels'])
        self.assertTrue(got['avc1'])
        self.assertTrue(got['mse'])

    def test_local_files_through_the_asset_scheme_and_the_server(self):
        path = self.make_fixture()
        data = read_bytes(path)
        got = self.s.run("""
            const url = 'asset://localhost/' + encodeURIComponent(arguments[0]);
            const part = await fetch(url, {headers: {Range: 'bytes=100-199'}});
            const whole = await fetch(url);
            const missing = await fetch('asset://localhost/' + encodeURIComponent('/no/such.mp4'));
            return {status: part.status, range: part.headers.get('Content-Range'),
                    part: __t.hex(await part.arrayBuffer()), wholeStatus: whole.status,
                    type: whole.headers.get('Content-Type'),
                    sha: await __t.sha256(await whole.arrayBuffer()), missing: missing.status};""",
                         path)
        self.assertEqual(got, {'status': 206, 'range': f'bytes 100-199/{len(data)}',
                               'part': data[100:200].hex(), 'wholeStatus': 200,
                               'type': 'video/mp4', 'sha': hashlib.sha256(data).hexdigest(),
                               'missing': 404})

        # The media server itself, spoken to directly.
        port = int(self.media_origin.rsplit(':', 1)[1])
        quoted = urllib.parse.quote(path, safe='')

        def request(method, target, headers=None):
            conn = http.client.HTTPConnection('127.0.0.1', port, timeout=20)
            conn.request(method, target, headers=headers or {})
            res = conn.getresponse()
            out = (res.status, dict(res.getheaders()), res.read())
            conn.close()
            return out

        status, headers, body = request('GET', f'/asset/{self.token}/{quoted}',
                                        {'Range': 'bytes=1000-1999'})
        self.assertEqual((status, body), (206, data[1000:2000]))
        self.assertEqual(headers['Cache-Control'], 'no-store')
        self.assertEqual(headers['Content-Range'], f'bytes 1000-1999/{len(data)}')
        other_token = ('0' if self.token[0] != '0' else '1') + self.token[1:]
        page_index = read_bytes(os.path.join(ARGS.page_dir, 'index.html'))
        for method, target, extra, want in [
                ('GET', f'/asset/{other_token}/{quoted}', {}, 404),
                ('GET', f'/asset/{self.token}/{quoted}', {'Host': 'attacker.example'}, 400),
                ('POST', f'/asset/{self.token}/{quoted}', {}, 405),
                ('GET', f'/velkora/{self.token}/some-file-id', {}, 404),
                ('GET', f'/page/{self.token}/index.html', {}, 200)]:
            status, _, body = request(method, target, extra)
            self.assertEqual(status, want, target)
        self.assertEqual(body, page_index)

    def test_a_stored_download_is_fetched_and_played_only_by_its_owner(self):
        path = self.make_fixture()
        data = read_bytes(path)
        folder, name = os.path.split(path)

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, directory=folder, **kwargs)

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Quiet)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        url = f'http://127.0.0.1:{server.server_address[1]}/' + urllib.parse.quote(name)
        file_id = 'stored clip #1'

        answer = self.invoke('download_file', {'fileId': file_id, 'url': url, 'uid': 'owner-1'})
        self.assertEqual((answer['status'], answer['body']), (200, 'null'), answer)
        listed = json.loads(self.invoke('list_downloads')['body'])
        self.assertIn((file_id, len(data)), [(r['fileId'], r['fileSize']) for r in listed])

        fetch_range = """
            const res = await fetch('velkora://localhost/' + encodeURIComponent(arguments[0]),
                                    {headers: {Range: 'bytes=0-99'}});
            return {status: res.status, range: res.headers.get('Content-Range'),
                    body: __t.hex(await res.arrayBuffer())};"""
        self.invoke('set_current_uid', {'uid': None})
        self.assertEqual(self.s.run(fetch_range, file_id)['status'], 403)
        self.invoke('set_current_uid', {'uid': 'owner-1'})
        self.assertEqual(self.s.run(fetch_range, file_id),
                         {'status': 206, 'range': f'bytes 0-99/{len(data)}',
                          'body': data[:100].hex()})

        # The stored clip and the plain file, seeked to the middle, show the same frame.
        got = self.s.run("""
            const [sources, middle] = arguments;
            const once = (el, ok, ms) => new Promise((resolve, reject) => {
              const t = setTimeout(() => reject(new Error(ok + ' timed out')), ms);
              el.addEventListener(ok, () => { clearTimeout(t); resolve(); }, {once: true});
              el.addEventListener('error', () => { clearTimeout(t);
                reject(new Error('media error ' + (el.error && el.error.code))); }, {once: true});
            });
            const frames = [];
            let played = false;
            for (const src of sources) {
              const v = document.createElement('video');
              v.muted = true;
              v.crossOrigin = 'anonymous';
              document.body.prepend(v);
              v.src = src;
              await once(v, 'loadedmetadata', 20000);
              if (!played) {
                await v.play();
                await __t.until(() => v.currentTime > 0.5, 20000);
                v.pause();
                played = true;
              }
              v.currentTime = middle;
              await once(v, 'seeked', 20000);
              const c = document.createElement('canvas');
              c.width = 64; c.height = 48;
              const g = c.getContext('2d');
              // The seeked frame reaches the compositor a little after "seeked": until then a
              // draw gives a blank picture, so draw again each frame until one holds a picture.
              let pixels = [];
              for (const start = performance.now(); performance.now() - start < 20000;) {
                await new Promise(r => requestAnimationFrame(r));
                g.drawImage(v, 0, 0, 64, 48);
                pixels = Array.from(g.getImageData(0, 0, 64, 48).data);
                if (new Set(pixels).size > 16) break;
              }
              frames.push({at: v.currentTime, duration: v.duration, pixels});
              v.remove();
            }
            return {played, frames};""",
            [f'{self.media_origin}/velkora/{self.token}/' + urllib.parse.quote(file_id, safe=''),
             f'{self.media_origin}/asset/{self.token}/' + urllib.parse.quote(path, safe='')],
            2.0)
        self.assertTrue(got['played'])
        stored, plain = got['frames']
        self.assertAlmostEqual(stored['duration'], 4.0, delta=0.1)
        self.assertAlmostEqual(stored['at'], 2.0, delta=0.05)
        self.assertGreater(len(set(stored['pixels'])), 16)  # a picture, not a blank frame
        differing = sum(1 for a, b in zip(stored['pixels'], plain['pixels']) if abs(a - b) > 8)
        self.assertLess(differing, len(plain['pixels']) // 100)

    # ---- the page's files -------------------------------------------------------------------

    def test_every_page_file_is_served_exactly_with_its_type_and_policy(self):
        root = ARGS.page_dir
        paths = sorted('/' + os.path.relpath(os.path.join(d, f), root).replace(os.sep, '/')
                       for d, _, files in os.walk(root) for f in files)
        served = self.s.run("""
            const out = {};
            for (const p of arguments[0]) {
              const r = await fetch(encodeURI(p));
              const bytes = await r.arrayBuffer();
              out[p] = {status: r.status, type: r.headers.get('Content-Type'),
                        policy: r.headers.get('Content-Security-Policy'),
                        nosniff: r.headers.get('X-Content-Type-Options'),
                        cache: r.headers.get('Cache-Control'),
                        sha: await __t.sha256(bytes),
                        text: (r.headers.get('Content-Type') || '').startsWith('text/html')
                            ? new TextDecoder().decode(bytes) : null};
            }
            return out;""", paths + ['/no/such/clip.mp4'])
        for p in paths:
            got = served[p]
            data = read_bytes(os.path.join(root, p[1:]))
            self.assertEqual((got['status'], got['nosniff'], got['cache']),
                             (200, 'nosniff', 'no-store'), p)
            ext = os.path.splitext(p)[1].lower()
            if ext in CONTENT_TYPES:
                self.assertEqual(got['type'], CONTENT_TYPES[ext], p)
            if ext != '.html':
                self.assertEqual(got['sha'], hashlib.sha256(data).hexdigest(), p)
                self.assertIsNone(got['policy'], p)
                continue
            nonce = re.search(r"'nonce-([^']+)'", got['policy']).group(1)
            text = data.decode()
            self.assertEqual(got['text'], text.replace(NONCE_PLACEHOLDER, nonce), p)
            self.assertEqual(got['policy'], expected_policy(text, nonce, self.media_origin), p)

        # Every response has its own nonce; an unknown path gets the main page.
        fallback = served['/no/such/clip.mp4']
        self.assertEqual((fallback['status'], fallback['type']), (200, 'text/html; charset=utf-8'))
        self.assertEqual(fallback['text'],
                         read_bytes(os.path.join(root, 'index.html')).decode().replace(
                             NONCE_PLACEHOLDER, re.search(r"'nonce-([^']+)'",
                                                          fallback['policy']).group(1)))
        self.assertNotEqual(fallback['policy'], served['/index.html']['policy'])


def main():
    global ARGS
    ARGS, rest = parse_journey_args('--host', '--app', '--page-dir', '--out',
                                    paths=('out', 'page_dir'))
    run_journeys(rest)


if __name__ == '__main__':
    main()
