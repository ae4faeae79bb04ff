"""Real-window journeys of the sign-in start-up: a window opened with a broker token adopts the
session once the broker has confirmed it, keeps the token in the system keyring only, drops it
from the address, and finds the session again after a restart. The application must embed the test
profile's page (velkora_test_profile), which reaches the stand-in platform on the profile's ports.

Runs under tests/with-keyring.sh (a session bus with an unlocked gnome-keyring):

    with-keyring.sh signin_journeys.py --app <velkora_test_profile> --identifier <app id>
                                       --web-dir <web> --out <dir>
"""

import base64
import glob
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import DesktopSession, wait_until  # noqa: E402
from journey_support import keyring_lookup  # noqa: E402
from keyring_journeys import StandInPlatform  # noqa: E402
import keyring_journeys  # noqa: E402
from journey_support import run_journeys  # noqa: E402

ARGS = None
SESSION_KEY = 'velkora.qrv2.session.v1'


def unsigned_jwt(payload):
    def part(value):
        return base64.urlsafe_b64encode(json.dumps(value).encode()).decode().rstrip('=')
    return f"{part({'alg': 'none'})}.{part(payload)}."


class SignInJourneys(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARGS.out, exist_ok=True)
        cls.platform = StandInPlatform(ARGS.web_dir, any_port=False).__enter__()
        cls.data = tempfile.mkdtemp(prefix='velkora-signin-data-')

    @classmethod
    def tearDownClass(cls):
        cls.platform.__exit__(None, None, None)
        shutil.rmtree(cls.data, ignore_errors=True)

    def window(self):
        # One data folder for every window of the journey: a restart finds what the last left.
        return DesktopSession(ARGS.app, workdir=ARGS.out, extra_env={
            'VELKORA_TEST_TLS_CERT': self.platform.cert,
            'XDG_DATA_HOME': self.data,
            'DBUS_SESSION_BUS_ADDRESS': os.environ['DBUS_SESSION_BUS_ADDRESS'],
        })

    def stored_keys(self):
        """The local-storage keys of the page's origin as the web view keeps them on disk."""
        found = glob.glob(os.path.join(self.data, ARGS.identifier, 'webview', 'localstorage',
                                       'app_localhost_0.localstorage'))
        if not found:
            return []
        try:
            with sqlite3.connect(f'file:{found[0]}?mode=ro', uri=True, timeout=5) as db:
                return [row[0] for row in db.execute('SELECT key FROM ItemTable')]
        except sqlite3.Error:
            return []

    def shoot(self, s, name, unlike=None):
        return s.settled_screenshot(os.path.join(ARGS.out, name), unlike)

    def wait_for(self, s, selector):
        s.run("await __t.until(() => document.querySelector(arguments[0]), 60000);", selector)

    def open(self, s, query):
        s.post('url', {'url': 'app://localhost/index.html' + query})

    def test_a_launch_token_becomes_a_session_kept_in_the_keyring(self):
        token = unsigned_jwt({'sub': 'kay', 'exp': int(time.time()) + 7200})
        self.platform.control('state', {
            'tokens': [{'token': token, 'user': 'kay@studio.test'}],
            'nodes': [{'id': 't-a', 'kind': 'base:Tenant', 'name': 'north_east-unit',
                       'role': 'editor'},
                      {'id': 't-b', 'kind': 'base:Tenant', 'name': 'Studio'}],
        })
        with self.window() as s:
            self.wait_for(s, '.login-screen')
            self.shoot(s, 'signin-login.png')

            self.open(s, f'?k={token}&t=t-a')
            self.wait_for(s, '[data-screen="vault-layout"]')
            # The record is written once the keyring holds the token.
            page = s.run("""
                await __t.until(() => localStorage.getItem(arguments[0]), 30000);
                return {search: location.search, href: location.href,
                        stored: Object.keys(localStorage).map(k => localStorage.getItem(k)),
                        session: JSON.parse(localStorage.getItem(arguments[0]) || 'null')};
            """, SESSION_KEY)
            self.assertEqual(page['search'], '')
            self.assertNotIn('k=', page['href'])
            self.assertFalse(any(token in v for v in page['stored']), page['stored'])
            self.assertEqual((page['session']['user'], page['session']['tenantId'],
                              page['session']['authSource']),
                             ('kay@studio.test', 't-a', 'broker'))
            self.assertEqual(keyring_lookup(ARGS.identifier, 'qrv2-session-token'), token)
            # The web view writes local storage to disk a moment later; the restart below
            # must find it there.
            wait_until(lambda: SESSION_KEY in self.stored_keys(), 'the session record on disk', 30)

        with self.window() as s:
            self.wait_for(s, '[data-screen="vault-layout"]')
            layout = self.shoot(s, 'signin-vault-layout.png')
            self.assertEqual(s.run("return document.querySelector('[data-screen=\"vault-layout\"]')"
                                   ".dataset.tenant;"), 't-a')

            # The same token without a tenant: the vaults to choose from.
            self.open(s, f'?k={token}')
            self.wait_for(s, '.vaults-card + .vaults-card')
            self.shoot(s, 'signin-vault-picker.png', unlike=layout)
            names = s.run("return [...document.querySelectorAll('.vaults-initials')]"
                          ".map(e => e.textContent);")
            self.assertEqual(names, ['NE', 'ST'])

        log = self.platform.control('log')
        self.assertEqual([m['status'] for m in log['me']], [200, 200])


if __name__ == '__main__':
    ARGS, rest = keyring_journeys.parse_args()
    # The stand-in platform and the keyring look-up read the same arguments.
    keyring_journeys.ARGS = ARGS
    run_journeys(rest)
