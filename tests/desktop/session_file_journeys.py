"""Real-window journeys of the session file in the application's own page, with the real core:
the sessions module (a bundled script of the page, web/test/sessionsBundle.mjs) keeps the
workspace sessions in `session.json` of the application data folder.

  - a file of the older schema is kept beside it, byte for byte, and the first change writes the
    current schema;
  - a change made just before the window closes (well inside the module's 300 ms quiet time)
    reaches the file through the window's close guard, and the next start of the application
    reads it back with both stored sessions.

    session_file_journeys.py --app <velkora> --web-dir <web> --out <dir>
"""

import glob
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import DesktopSession, wait_until  # noqa: E402
from journey_support import parse_journey_args, run_journeys  # noqa: E402
from media_page import bundled_script  # noqa: E402

ARGS = None
# A deadline against a hang only: a loaded machine starts the application and writes late.
WAIT_S = 120

V1 = '{\n  "version": 1,\n  "sessions": {"old": {"id": "old", "name": "Before"}}\n}\n'


def session(sid, name):
    return {'id': sid, 'productionId': 'prod-1', 'name': name, 'createdAt': 1767225600000,
            'lastTouchedAt': 1767225600000, 'shootId': None, 'folderPath': None,
            'selectedRolls': [], 'paneOrder': [], 'audioPaneIndex': 0, 'audioChannels': [0, 1],
            'monitor': None, 'cameraCorner': 'tl', 'tcCorner': 'tr', 'showPaneOverlay': False,
            'playbackSpeed': 1, 'playerVolume': 1, 'scrubAudio': False, 'lastSeenPaths': [],
            'createdByUid': None, 'createdByName': None, 'visibility': 'public'}


V2 = {'version': 2,
      'sessions': {'a': session('a', 'Day 1'), 'b': session('b', 'Day 2')},
      'global': {'lastProjectId': 'prod-1', 'lastSessionId': 'a', 'lastExportDestination': None}}

# A module of its own over the file, its start-up read settled.
OPEN = r"""
window.__sessions = window.velkoraSessions.openSessions();
await window.__sessions.sessionLoaded;
return window.__sessions.listSessionsForProduction('prod-1').map((s) => s.name);
"""


class SessionFileJourneys(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARGS.out, exist_ok=True)
        cls.tmp = tempfile.mkdtemp(prefix='velkora-session-file-')
        try:
            cls.script = bundled_script(ARGS.web_dir, 'sessionsBundle.mjs',
                                        os.path.join(cls.tmp, 'bundle'))
        except BaseException:
            shutil.rmtree(cls.tmp, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def start(self, data_home):
        """One run of the application on `data_home`, the sessions script loaded in its page;
        answers the session and the application data folder."""
        s = DesktopSession(ARGS.app, workdir=ARGS.out, extra_env={'XDG_DATA_HOME': data_home})
        s.__enter__()
        self.addCleanup(s.close)
        s.run("await __t.until(() => document.readyState === 'complete', 30000);")
        s.run(self.script + '\nreturn typeof window.velkoraSessions;')
        answer = s.run("return await __t.invoke('plugin:path|resolve_directory', "
                       "{directory: 'appData'});")
        self.assertEqual(answer['status'], 200, answer['body'])
        app_data = json.loads(answer['body'])
        self.assertTrue(app_data.startswith(data_home), app_data)
        return s, app_data

    def file_text(self, app_data):
        try:
            with open(os.path.join(app_data, 'session.json'), encoding='utf-8') as f:
                return f.read()
        except OSError:
            return None

    def file_doc(self, app_data):
        """The file's document, or None while it is missing or not yet the current schema."""
        text = self.file_text(app_data)
        try:
            doc = json.loads(text) if text else None
        except ValueError:
            return None
        return doc if isinstance(doc, dict) and doc.get('version') == 2 else None

    def write_file(self, app_data, text):
        os.makedirs(app_data, exist_ok=True)
        with open(os.path.join(app_data, 'session.json'), 'w', encoding='utf-8') as f:
            f.write(text)

    def test_an_older_schema_is_kept_aside_and_the_first_change_writes_the_current_one(self):
        data_home = os.path.join(self.tmp, 'older-schema')
        s, app_data = self.start(data_home)
        self.write_file(app_data, V1)
        self.assertEqual(s.run(OPEN), [])
        # Reading it changed nothing on disk.
        self.assertEqual(self.file_text(app_data), V1)

        s.run("window.__sessions.createSession('prod-1', 'After', {uid: 'u1', name: 'Ann'});"
              "await window.__sessions.flushSessionWrites();")
        doc = wait_until(lambda: self.file_doc(app_data), 'the current schema in session.json',
                         WAIT_S)
        self.assertEqual([r['name'] for r in doc['sessions'].values()], ['After'])
        self.assertEqual(list(doc['global']),
                         ['lastProjectId', 'lastSessionId', 'lastExportDestination'])
        backups = glob.glob(os.path.join(app_data, 'session.json.bak-*'))
        self.assertEqual(len(backups), 1, backups)
        self.assertRegex(os.path.basename(backups[0]), r'^session\.json\.bak-\d{13}$')
        with open(backups[0], encoding='utf-8') as f:
            self.assertEqual(f.read(), V1)

    def test_a_change_just_before_the_window_closes_is_there_after_a_restart(self):
        data_home = os.path.join(self.tmp, 'closing')
        s, app_data = self.start(data_home)
        self.write_file(app_data, json.dumps(V2, indent=2))
        self.assertEqual(sorted(s.run(OPEN)), ['Day 1', 'Day 2'])

        # The change and the close in one go: nothing has been written when the window is asked
        # to close, 300 ms before the module's own write would start.
        s.run("""
            window.__sessions.updateSession('a', {shootId: 'shoot-9', selectedRolls: ['A', 'C']});
            void __t.invoke('plugin:window|close', {});""")
        def changed():
            doc = self.file_doc(app_data)
            return doc if doc and doc['sessions'].get('a', {}).get('shootId') == 'shoot-9' else None
        doc = wait_until(changed, 'the change in session.json', WAIT_S)
        self.assertEqual(sorted(doc['sessions']), ['a', 'b'])
        s.close()

        again, _ = self.start(data_home)
        restored = again.run("""
            window.__sessions = window.velkoraSessions.openSessions();
            await window.__sessions.sessionLoaded;
            return {a: window.__sessions.getSession('a'), b: window.__sessions.getSession('b'),
                    global: window.__sessions.getGlobalState()};""")
        self.assertEqual(restored['a']['shootId'], 'shoot-9')
        self.assertEqual(restored['a']['selectedRolls'], ['A', 'C'])
        self.assertGreater(restored['a']['lastTouchedAt'], V2['sessions']['a']['lastTouchedAt'])
        self.assertEqual(restored['b'], V2['sessions']['b'])
        self.assertEqual(restored['global'], V2['global'])


def main():
    global ARGS
    ARGS, rest = parse_journey_args('--app', '--web-dir', '--out', paths=('out',))
    run_journeys(rest)


if __name__ == '__main__':
    main()
