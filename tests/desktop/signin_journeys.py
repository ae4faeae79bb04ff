"""Real-window journeys of the sign-in start-up: a window opened with a broker token adopts the
session once the broker has confirmed it, keeps the token in the system keyring only, drops it
from the address, and finds the session again after a restart. The application must be built
with the test profile, whose page reaches the stand-in platform on the profile's ports.

Runs under tests/with-keyring.sh (a session bus with an unlocked gnome-keyring):

    with-keyring.sh signin_journeys.py --app <velkora> --identifier <app id> --web-dir <web>
                                       --out <dir>
"""

import argparse
import base64
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import DesktopSession  # noqa: E402
from keyring_journeys import StandInPlatform, keyring_lookup  # noqa: E402
import keyring_journeys  # noqa: E402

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
            s.screenshot(os.path.join(ARGS.out, 'signin-login.png'))

            self.open(s, f'?k={token}&t=t-a')
            self.wait_for(s, '[data-slot="vault-layout"]')
            page = s.run("""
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
            self.assertEqual(keyring_lookup('qrv2-session-token'), token)

        with self.window() as s:
            self.wait_for(s, '[data-slot="vault-layout"]')
            self.assertEqual(s.run("return document.querySelector('[data-slot=\"vault-layout\"]')"
                                   ".textContent.includes('t-a');"), True)

            # The same token without a tenant: the vaults to choose from.
            self.open(s, f'?k={token}')
            self.wait_for(s, '.vaults-card + .vaults-card')
            s.screenshot(os.path.join(ARGS.out, 'signin-vault-picker.png'))
            names = s.run("return [...document.querySelectorAll('.vaults-initials')]"
                          ".map(e => e.textContent);")
            self.assertEqual(names, ['NE', 'ST'])

        log = self.platform.control('log')
        self.assertEqual([m['status'] for m in log['me']], [200, 200])


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--app', required=True)
    parser.add_argument('--identifier', required=True)
    parser.add_argument('--web-dir', required=True)
    parser.add_argument('--out', required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.app = os.path.abspath(ARGS.app)
    ARGS.web_dir = os.path.abspath(ARGS.web_dir)
    ARGS.out = os.path.abspath(ARGS.out)
    keyring_journeys.ARGS = ARGS
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
