"""Real-window journeys of the transcript search panel in the application's own page, on the
real core's transcript index and the stand-in broker:

  - opening indexes the tenant's finished transcripts into the core's index (an unreadable one
    skipped), and a search finds what they say there;
  - after a restart with the same data folder the index is still there: opening asks for the
    listing and the indexed ids only, stores nothing, and the search finds the same clips.

The panel is mounted by a bundled script of the page (web/test/searchBundle.mjs) pointed at the
stand-in's broker, on free ports. Runs under tests/with-keyring.sh:

    with-keyring.sh search_panel_journeys.py --app <velkora_test_profile> --web-dir <web>
                                             --out <dir>
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import DesktopSession, wait_until  # noqa: E402
from journey_support import parse_journey_args, run_journeys  # noqa: E402
from keyring_journeys import StandInPlatform  # noqa: E402
from media_page import bundled_script, make_fixtures  # noqa: E402

ARGS = None

SEARCH_FIXTURE = """
const m = await import(process.argv[1]);
console.log(JSON.stringify({seed: m.searchBrokerSeed(), token: m.SEARCH_TOKEN, tenant: m.SEARCH_TENANT}));
"""

# Mounts the panel over the page, counting the core commands the page sends from then on, and
# waits for its index run to end.
OPEN_PANEL = r"""
const [token, tenant] = arguments;
const target = document.createElement('div');
target.id = 'search-journey';
document.body.append(target);
velkoraSearch.adoptStyles(velkoraSearch.styles);
window.__sent = velkoraSearch.countCoreCommands();
window.__search = velkoraSearch.searchHarness(target, token, tenant);
window.__search.open();
const reindex = () => [...document.querySelectorAll('.sp-head button')]
  .find((b) => b.textContent.trim() === 'Re-index' && !b.disabled);
await __t.until(reindex, 120000).catch(() => {
  throw new Error('the index run never ended: ' + (document.querySelector('.sp-status, .sp-error')?.textContent ?? ''));
});
return {sent: window.__sent, error: document.querySelector('.sp-error')?.textContent ?? null};
"""

SEARCH = r"""
const [query] = arguments;
const field = document.querySelector('.sp-field');
field.value = query;
field.dispatchEvent(new Event('input', {bubbles: true}));
await __t.until(() => document.querySelector('.sp-summary') || document.querySelector('.sp-error'), 60000);
return {
  error: document.querySelector('.sp-error')?.textContent ?? null,
  clips: [...document.querySelectorAll('.sp-clip-name')].map((e) => e.textContent.trim()),
  summary: document.querySelector('.sp-summary')?.textContent.trim() ?? null,
  marks: [...document.querySelectorAll('.sp-mark')].map((e) => e.textContent),
};
"""

# Once each preview plays its loop (its start has run), holds it on its frame.
HOLD_PREVIEWS = r"""
const videos = () => [...document.querySelectorAll('.sp-hit video')];
await __t.until(() => videos().length === 3 && videos().every((v) => v.readyState >= 2 && !v.paused), 60000)
  .catch(() => { throw new Error('previews not playing: ' + JSON.stringify(videos().map((v) => [v.readyState, v.paused, v.error?.code]))); });
videos().forEach((v) => v.pause());
"""


class SearchPanelJourneys(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARGS.out, exist_ok=True)
        cls.data = tempfile.mkdtemp(prefix='velkora-search-data-')
        cls.platform = StandInPlatform(ARGS.web_dir).__enter__()
        try:
            cls.script = bundled_script(ARGS.web_dir, 'searchBundle.mjs',
                                        os.path.join(ARGS.out, 'bundle'), cls.platform.broker)
            clip = make_fixtures(ARGS.web_dir, ARGS.out, ['h264-gop-10s'])['h264-gop-10s']
            made = subprocess.run(
                ['node', '--input-type=module', '-e', SEARCH_FIXTURE,
                 os.path.join(ARGS.web_dir, 'test', 'searchTranscripts.mjs')],
                capture_output=True, text=True, check=True, timeout=60)
            fixture = json.loads(made.stdout.strip().splitlines()[-1])
        except BaseException:
            cls.tearDownClass()
            raise
        cls.seed, cls.token, cls.tenant = fixture['seed'], fixture['token'], fixture['tenant']
        cls.objects = {f"{cls.tenant}/{asset}/variant-h264-proxy": {'path': clip,
                                                                     'contentType': 'video/mp4'}
                       for asset in ('as-interview', 'as-street')}

    @classmethod
    def tearDownClass(cls):
        cls.platform.__exit__(None, None, None)
        shutil.rmtree(cls.data, ignore_errors=True)

    def reset_platform(self):
        """The tenant's transcripts on the broker, its proxies in the store, both logs empty."""
        self.platform.control('state', {'objects': self.objects},
                              service=self.platform.urls['store'])
        self.platform.control('state', self.seed)

    def broker_counts(self):
        calls = self.platform.control('log')['calls']
        return {
            'listings': sum(1 for c in calls if c['method'] == 'GraphQuery'
                            and c['params'].get('kind') == 'qrv:Transcript'),
            'fetched': [c['params']['transcript_id'] for c in calls
                        if c['method'] == 'GetTranscript'],
        }

    def window(self):
        # The same data folder for both windows: the restart finds the index the first left.
        return DesktopSession(ARGS.app, workdir=ARGS.out, extra_env={
            'VELKORA_TEST_TLS_CERT': self.platform.cert,
            'XDG_DATA_HOME': self.data,
            # The keyring's bus: the broker session keeps its token there.
            'DBUS_SESSION_BUS_ADDRESS': os.environ['DBUS_SESSION_BUS_ADDRESS'],
        })

    def open_panel(self, s, screen_before=None):
        s.run("await __t.until(() => document.readyState === 'complete', 30000);")
        if screen_before:
            # The X picture trails the page: the panel's shot must differ from this one.
            self.before = s.settled_screenshot(screen_before)
        s.run(self.script)
        return s.run(OPEN_PANEL, self.token, self.tenant)

    def rested_screenshot(self, s, path):
        """An X screenshot once three in a row, each after the page has drawn two frames, are
        the same picture and not the one before the panel: the X picture trails the page by more
        than a still moment of a half-drawn panel lasts."""
        seen = []

        def rested():
            s.run('await new Promise((r) => requestAnimationFrame(() => '
                  'requestAnimationFrame(r)));')
            s.screenshot(path)
            with open(path, 'rb') as f:
                seen.append(hashlib.sha256(f.read()).hexdigest())
            return len(seen) >= 3 and len(set(seen[-3:])) == 1 and seen[-1] != self.before
        wait_until(rested, 'the search panel on the screen', 60, interval=0.3)

    def test_the_panel_indexes_into_the_core_and_finds_the_index_again_after_a_restart(self):
        self.reset_platform()
        with self.window() as s:
            opened = self.open_panel(s, os.path.join(ARGS.out, 'search-before.png'))
            self.assertIsNone(opened['error'])
            self.assertEqual(opened['sent'].count('transcript_index_upsert'), 4, opened['sent'])
            self.assertEqual(self.broker_counts(), {
                'listings': 1,
                'fetched': ['tr-interview', 'tr-street', 'tr-silent', 'tr-orphan',
                            'tr-unreadable'],
            })
            found = s.run(SEARCH, 'stop')
            self.assertIsNone(found['error'])
            # The real index ranks the hits; which clip comes first is its choice.
            self.assertEqual(sorted(found['clips']),
                             ['Interview_01.mp4', 'Street_02.mp4', 'unknown'])
            self.assertEqual(found['summary'], '4 matches across 3 clips')
            self.assertEqual(sorted(found['marks']),
                             ['stop', 'stop', 'stopped', 'stops', 'stopwatch'])
            # The previews loop; held on their frames the window comes to rest for the shot.
            s.run(HOLD_PREVIEWS)
            self.rested_screenshot(s, os.path.join(ARGS.out, 'search-panel.png'))

        self.reset_platform()
        with self.window() as s:
            reopened = self.open_panel(s)
            self.assertIsNone(reopened['error'])
            self.assertEqual(reopened['sent'].count('transcript_indexed_ids'), 1)
            self.assertNotIn('transcript_index_upsert', reopened['sent'])
            # Only the unreadable transcript is still missing from the index.
            self.assertEqual(self.broker_counts(), {'listings': 1, 'fetched': ['tr-unreadable']})
            found = s.run(SEARCH, 'harbour')
            self.assertIsNone(found['error'])
            self.assertEqual(found['clips'], ['Interview_01.mp4'])
            self.assertEqual(found['marks'], ['harbour'])


def main():
    global ARGS
    ARGS, rest = parse_journey_args('--app', '--web-dir', '--out', paths=('web_dir', 'out'))
    run_journeys(rest)


if __name__ == '__main__':
    main()
