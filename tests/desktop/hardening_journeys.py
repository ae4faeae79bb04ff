"""Real-window journeys of what must not hold the application up or lead it astray: files that
are not regular files behind the asset scheme and the media server, large raw answers fetched
from the loopback media server, and recursive removes within the file scope.

    hardening_journeys.py --host <velkora_test_host> --out <dir>
"""

import errno
import hashlib
import json
import os
import shutil
import sys
import tempfile
import unittest
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import DesktopSession  # noqa: E402
from journey_support import parse_journey_args, run_journeys  # noqa: E402

ARGS = None
FORBIDDEN = 'forbidden path: {path} is outside the files this application may use'
HELD_TYPE = 'text/uri-list'


def pattern_bytes(size):
    return bytes((i * 31 + i // 251) & 0xFF for i in range(size))


class Journeys(unittest.TestCase):
    """One application run; the tests run in the order of their names."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix='velkora-home-', dir=ARGS.out)
        cls.downloads = os.path.join(cls.home, 'Downloads')
        os.makedirs(cls.downloads)
        cls.s = DesktopSession(ARGS.host, workdir=ARGS.out, extra_env={'HOME': cls.home})
        cls.s.__enter__()
        cls.s.run("await __t.until(() => document.readyState === 'complete', 30000);")
        media = json.loads(cls.s.run("return (await __t.invoke('plugin:media|origin')).body;"))
        cls.port = int(media['origin'].rsplit(':', 1)[1])
        cls.token = media['token']

    @classmethod
    def tearDownClass(cls):
        cls.s.__exit__(None, None, None)
        shutil.rmtree(cls.home, ignore_errors=True)

    def media_url(self, path):
        """The media server's URL of a local file, under the host name the page may fetch."""
        return (f'http://localhost:{self.port}/asset/{self.token}/' +
                urllib.parse.quote(path, safe=''))

    def invoke(self, cmd, args=None):
        return self.s.run('return await __t.invoke(arguments[0], arguments[1]);', cmd, args or {})

    def test_1_what_is_not_a_regular_file_holds_up_nothing(self):
        files = tempfile.mkdtemp(prefix='velkora-files-', dir=ARGS.out)
        fifo = os.path.join(files, 'stalled.mp4')
        os.mkfifo(fifo)
        clip = os.path.join(files, 'clip.mp4')
        content = pattern_bytes(700001)
        with open(clip, 'wb') as f:
            f.write(content)

        # Both roads to the FIFO and the folder are asked at once with a command; nobody ever
        # writes to the FIFO, so anything that waited for a writer would never answer.
        got = self.s.run("""
            const [fifo, folder, mediaFifo] = arguments;
            const asset = (path) => 'asset://localhost/' + encodeURIComponent(path);
            const text = (url) => fetch(url).then(async r => [r.status, await r.text()]);
            const waiting = [text(asset(fifo)), text(asset(folder)), text(mediaFifo)];
            const t = performance.now();
            const echo = await __t.invoke('test_echo', {value: 'still here'});
            const invokeMs = performance.now() - t;
            return {echo: [echo.status, echo.body], invokeMs, answers: await Promise.all(waiting)};
            """, fifo, files, self.media_url(fifo))
        self.assertEqual(got['echo'], [200, '"still here"'])
        self.assertEqual(got['answers'], [[404, 'not a regular file']] * 3)
        print(f'  a command beside the FIFO requests answered in {got["invokeMs"]:.1f} ms')

        # Another client's ranged GET of the media server is served in full.
        req = urllib.request.Request(self.media_url(clip).replace('localhost', '127.0.0.1'),
                                     headers={'Range': 'bytes=262000-599999'})
        with urllib.request.urlopen(req, timeout=30) as res:
            self.assertEqual(res.status, 206)
            self.assertEqual(res.read(), content[262000:600000])

        # No reader holds the FIFO open: opening it to write finds nobody at the other end.
        with self.assertRaises(OSError) as raised:
            os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        self.assertEqual(raised.exception.errno, errno.ENXIO)
        shutil.rmtree(files, ignore_errors=True)

    def test_2_large_answers_are_fetched_once_from_the_loopback_server(self):
        size = 16 * 1024 * 1024
        got = self.s.run("""
            const [size, heldType] = arguments;
            const post = (cmd, args) => fetch('ipc://localhost/' + cmd, {method: 'POST',
                body: JSON.stringify(args), headers: {'Content-Type': 'application/json',
                'Accept': 'application/json, application/octet-stream, ' + heldType}});
            const r = await post('test_bytes', {size});
            const url = await r.text();
            const first = await fetch(url);
            const bytes = await first.arrayBuffer();
            const again = await fetch(url);
            const failed = await post('test_fail', {text: 'it broke: «quotes»'});
            const small = await post('test_bytes', {size: 1000});
            return {status: r.status, type: r.headers.get('Content-Type'), url,
                    first: [first.status, first.headers.get('Content-Type'), bytes.byteLength,
                            await __t.sha256(bytes)],
                    again: [again.status, await again.text()],
                    failed: [failed.status, await failed.text()],
                    small: [small.headers.get('Content-Type'), (await small.arrayBuffer()).byteLength]};
            """, size, HELD_TYPE)
        self.assertEqual((got['status'], got['type']), (200, HELD_TYPE))
        self.assertTrue(got['url'].startswith(f'http://localhost:{self.port}/answer/{self.token}/'),
                        got['url'])
        self.assertEqual(got['first'], [200, 'application/octet-stream', size,
                                        hashlib.sha256(pattern_bytes(size)).hexdigest()])
        self.assertEqual(got['again'], [404, 'not found'])
        # Failures and small answers travel as before.
        self.assertEqual(got['failed'], [400, 'it broke: «quotes»'])
        self.assertEqual(got['small'], ['application/octet-stream', 1000])

        # A request that does not accept the held form gets the bytes in the answer itself.
        direct = self.s.run("""
            const r = await __t.invoke('test_bytes', {size: arguments[0]});
            return [r.type, r.body.length];""", size)
        self.assertEqual(direct, ['application/octet-stream', size])

    def test_3_a_recursive_remove_stays_within_the_scope(self):
        d = self.downloads
        os.makedirs(os.path.join(d, 'shoot', 'A001'))
        with open(os.path.join(d, 'shoot', 'A001', 'clip.mov'), 'w') as f:
            f.write('x')
        with open(os.path.join(d, 'notes.txt'), 'w') as f:
            f.write('x')
        deep = os.path.join(d, 'shoot', 'A001')
        for path in [os.path.join(d, 'shoot'), d]:
            r = self.invoke('plugin:fs|remove', {'path': path, 'recursive': True})
            self.assertEqual(r['status'], 400, path)
            self.assertIn(r['body'], [FORBIDDEN.format(path=deep),
                                      FORBIDDEN.format(path=os.path.join(deep, 'clip.mov'))])
        self.assertTrue(os.path.exists(os.path.join(deep, 'clip.mov')))
        self.assertTrue(os.path.exists(os.path.join(d, 'notes.txt')))

        # What is left below the Downloads folder lies within the scope: it all goes.
        shutil.rmtree(deep)
        r = self.invoke('plugin:fs|remove', {'path': d, 'recursive': True})
        self.assertEqual((r['status'], r['body']), (200, 'null'))
        self.assertFalse(os.path.exists(d))


def main():
    global ARGS
    ARGS, rest = parse_journey_args('--host', '--out')
    os.makedirs(ARGS.out, exist_ok=True)
    run_journeys(rest)


if __name__ == '__main__':
    main()
