"""Real-window journey of the workspace walks: while `list_media_files` walks a tree of 100,000
files, the window keeps answering. The answer latency is measured and printed; what the test
asserts is an ordering fact: a trivial command sent after the walk is answered before it.

    workspace_journeys.py --app <velkora> --out <dir>
"""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import DesktopSession  # noqa: E402
from journey_support import parse_journey_args, run_journeys  # noqa: E402

ARGS = None
FOLDERS = 10000
FILES = 100000
NAMES = ('A{}.mp4', 'B{}.MOV', 'C{}.mxf', 'D{}.wav', 'E{}.xml', '.F{}.mp4')


def make_tree(root):
    """FILES empty files spread over FOLDERS folders (100 cards of 99 clip folders); the number
    of media files among them."""
    folders = []
    for card in range(100):
        top = os.path.join(root, f'card{card}')
        folders.append(top)
        folders.extend(os.path.join(top, f'clip{n}') for n in range(99))
    for folder in folders:
        os.makedirs(folder)
    media = 0
    for i in range(FILES):
        name = NAMES[i % len(NAMES)].format(i)
        media += name[0] in 'ABC'
        os.close(os.open(os.path.join(folders[i % FOLDERS], name), os.O_CREAT | os.O_WRONLY,
                         0o644))
    return media


class WorkspaceJourneys(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARGS.out, exist_ok=True)
        cls.tree = tempfile.mkdtemp(prefix='velkora-walk-')
        cls.media = make_tree(os.path.join(cls.tree, 'rushes'))
        cls.s = DesktopSession(ARGS.app, workdir=ARGS.out)
        cls.s.__enter__()
        cls.s.run("await __t.until(() => document.readyState === 'complete', 30000);")

    @classmethod
    def tearDownClass(cls):
        try:
            cls.s.__exit__(None, None, None)
        finally:
            shutil.rmtree(cls.tree, ignore_errors=True)

    def test_the_window_answers_while_a_large_walk_runs(self):
        result = self.s.run("""
            const folder = arguments[0];
            // The walk counts as ended when its answer's headers arrive: the core sends them as
            // soon as the command is done.
            let walkEnded = null;
            const walkStarted = performance.now();
            const walk = fetch('ipc://localhost/list_media_files', {
              method: 'POST', body: JSON.stringify({folder}),
              headers: {'Content-Type': 'application/json'}}).then(async res => {
                walkEnded = performance.now();
                return {status: res.status, body: await res.text()};
              });
            // A trivial command of the window, sent after the walk, again and again until the
            // walk has answered.
            const during = [];
            while (walkEnded === null) {
              const sent = performance.now();
              const r = await __t.invoke('open_devtools', {});
              if (r.status !== 200 || r.body !== 'null') throw new Error('open_devtools: ' + r.body);
              if (walkEnded === null) during.push(performance.now() - sent);
            }
            const w = await walk;
            return {status: w.status, listed: JSON.parse(w.body).length, during,
                    walkMs: walkEnded - walkStarted};""", os.path.join(self.tree, 'rushes'))
        self.assertEqual(result['status'], 200)
        self.assertEqual(result['listed'], self.media)
        during = sorted(result['during'])
        print(f"\nwalk of {FILES} files in {FOLDERS} folders answered after "
              f"{result['walkMs']:.0f} ms; open_devtools answered {len(during)} times meanwhile"
              + (f", first in {result['during'][0]:.1f} ms, median {during[len(during) // 2]:.1f}"
                 f" ms, slowest {during[-1]:.1f} ms (goal: within 100 ms)" if during else ''),
              file=sys.stderr)
        # The ordering fact: the window answered while the walk was still running.
        self.assertGreater(len(during), 0)


def main():
    global ARGS
    ARGS, rest = parse_journey_args('--app', '--out', paths=('out',))
    run_journeys(rest)


if __name__ == '__main__':
    main()
