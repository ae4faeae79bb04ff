"""Real-window journey of the edit-session list's durable mirror: the application's own page
keeps the list in `durable-edit-sessions.json` of the application data folder, through the
core's text file commands, and takes it back from there once the web view's local storage has
been cleared.

    edit_sessions_journeys.py --app <velkora> --out <dir>
"""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import DesktopSession, wait_until  # noqa: E402
from journey_support import parse_journey_args, run_journeys  # noqa: E402

ARGS = None
LIST_KEY = 'velkora-edit-sessions'
SESSION = {'id': 's_mj1x2k0_a1b2c3', 'name': 'Day 2 selects', 'createdBy': 'ann',
           'createdAt': 1767225600000, 'lastUsedAt': 1767225600000, 'visibility': 'public'}


class EditSessionsJourneys(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARGS.out, exist_ok=True)
        cls.s = DesktopSession(ARGS.app, workdir=ARGS.out)
        cls.s.__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.s.__exit__(None, None, None)

    def page_loaded(self):
        self.s.run("await __t.until(() => document.readyState === 'complete', 30000);")

    def reload(self):
        self.s.post('refresh')
        self.page_loaded()

    def mirror_file(self):
        answer = self.s.run("""
            return await __t.invoke('plugin:path|resolve_directory', {directory: 'appData'});""")
        self.assertEqual(answer['status'], 200, answer['body'])
        return os.path.join(json.loads(answer['body']), 'durable-edit-sessions.json')

    def mirrored(self, path):
        """The list in the mirror file, or None while it is missing or half written."""
        try:
            with open(path, encoding='utf-8') as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def test_the_list_is_mirrored_to_the_data_folder_and_restored_from_it(self):
        self.page_loaded()
        path = self.mirror_file()
        # The page's empty start value is written once the mirror has read the (missing) file.
        wait_until(lambda: self.mirrored(path) == [], 'the mirror of the empty list', 60)

        # A list the page starts with is a change of the store: it reaches the file.
        self.s.run('localStorage.setItem(arguments[0], arguments[1]);', LIST_KEY,
                   json.dumps([SESSION]))
        self.reload()
        wait_until(lambda: self.mirrored(path) == [SESSION], 'the mirrored session', 60)

        # With local storage cleared, the page takes the list back from the file and keeps it
        # in local storage again.
        self.s.run('localStorage.clear();')
        self.reload()
        restored = self.s.run("""
            const text = await __t.until(() => {
              const v = localStorage.getItem(arguments[0]);
              return v && v !== '[]' && v;
            }, 60000);
            return JSON.parse(text);""", LIST_KEY)
        self.assertEqual(restored, [SESSION])
        self.assertEqual(self.mirrored(path), [SESSION])


def main():
    global ARGS
    ARGS, rest = parse_journey_args('--app', '--out', paths=('out',))
    run_journeys(rest)


if __name__ == '__main__':
    main()
