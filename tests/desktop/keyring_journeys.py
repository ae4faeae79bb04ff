"""Real-window journeys of the page's secrets and of the broker reached from the application's
own origin: the secret commands through the page bridge against a real keyring, the failure
without one, and the password login and a JSON-RPC round trip over wss:// to the stand-in
platform under the application's exact content security policy.

Runs under tests/with-keyring.sh (a session bus with an unlocked gnome-keyring):

    with-keyring.sh keyring_journeys.py --app <velkora> --identifier <app id> --web-dir <web>
                                        --out <dir>
"""

import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import DesktopSession, stop_processes  # noqa: E402
from journey_support import keyring_lookup, parse_journey_args, run_journeys  # noqa: E402

ARGS = None

# A session bus that offers nothing but itself: no service can be started on demand, so the
# Secret Service is simply not there.
BARE_BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class StandInPlatform:
    """The stand-in platform's built file run with node."""

    def __init__(self, web_dir, any_port=True, args=()):
        self.web_dir = web_dir
        # Free ports, or the test profile's own, where a page built with it looks.
        self.any_port = any_port
        self.args = list(args)
        self.tmp = tempfile.mkdtemp(prefix='velkora-platform-')
        self.procs = []

    def __enter__(self):
        built = subprocess.run(['node', os.path.join(self.web_dir, 'test', 'platform', 'build.mjs'),
                                self.tmp], capture_output=True, text=True, check=True,
                               timeout=180).stdout.strip().splitlines()[-1]
        proc = subprocess.Popen(['node', built] + (['--any-port'] if self.any_port else []) + self.args,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.procs.append(proc)
        ready = json.loads(proc.stdout.readline())
        # Every service's address: broker, store, identity, documents, auth0, api.
        self.urls = ready
        self.broker, self.cert = ready['broker'], ready['cert']
        self.tls = ssl.create_default_context(cafile=self.cert)
        return self

    def __exit__(self, *exc):
        for proc in self.procs:
            proc.stdin.close()
        stop_processes(self.procs)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def control(self, route, body=None, service=None):
        """A control route of one service (the broker when none is named)."""
        base = service or self.broker
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f'{base}/__test/{route}', data=data,
                                     method='GET' if body is None else 'POST')
        tls = self.tls if base.startswith('https:') else None
        with urllib.request.urlopen(req, context=tls, timeout=30) as res:
            return json.loads(res.read())


class KeyringJourneys(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARGS.out, exist_ok=True)
        cls.platform = StandInPlatform(ARGS.web_dir).__enter__()
        try:
            cls.s = DesktopSession(ARGS.app, workdir=ARGS.out, extra_env={
                'VELKORA_TEST_TLS_CERT': cls.platform.cert,
                # The keyring's bus, not a bus of the session's own.
                'DBUS_SESSION_BUS_ADDRESS': os.environ['DBUS_SESSION_BUS_ADDRESS'],
            })
            cls.s.__enter__()
            cls.s.run("await __t.until(() => document.readyState === 'complete', 30000);")
        except BaseException:
            cls.platform.__exit__(None, None, None)
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.s.__exit__(None, None, None)
        finally:
            cls.platform.__exit__(None, None, None)

    def invoke(self, cmd, args):
        return self.s.run('return await __t.invoke(arguments[0], arguments[1]);', cmd, args)

    def test_secret_commands_round_trip_through_the_page_bridge(self):
        account = 'qrv2-session-token'
        saved = self.invoke('secret_save', {'account': account, 'secret': 'tok.window+/='})
        self.assertEqual(saved['status'], 200, saved)
        self.assertEqual(keyring_lookup(ARGS.identifier, account), 'tok.window+/=')
        read = self.invoke('secret_read', {'account': account})
        self.assertEqual((read['status'], json.loads(read['body'])), (200, 'tok.window+/='))

        self.assertEqual(self.invoke('secret_delete', {'account': account})['status'], 200)
        self.assertIsNone(keyring_lookup(ARGS.identifier, account))
        read = self.invoke('secret_read', {'account': account})
        self.assertEqual((read['status'], read['body']), (200, 'null'))

        refused = self.invoke('secret_save', {'account': 'login', 'secret': 'x'})
        self.assertEqual(refused['body'], 'unknown secret account: login')
        self.assertGreaterEqual(refused['status'], 400)

    def test_login_and_a_wss_call_pass_the_application_policy(self):
        self.platform.control('state', {
            'accounts': [{'user': 'alice', 'password': 'pw', 'label': 'alice@studio.test'}],
            'nodes': [{'id': 't1', 'kind': 'base:Tenant', 'name': 'Studio One',
                       'role': 'editor'}],
        })
        result = self.s.run("""
            const broker = arguments[0];
            const violations = [];
            document.addEventListener('securitypolicyviolation',
                (e) => violations.push(e.violatedDirective + ' ' + e.blockedURI));
            const res = await fetch(broker + '/api/auth/login', {
              method: 'POST', headers: {'Content-Type': 'application/json'},
              body: JSON.stringify({user: 'alice', password: 'pw'})});
            const login = await res.json();
            const url = new URL(broker);
            const answer = await new Promise((resolve, reject) => {
              const ws = new WebSocket('wss://' + url.host + '/rpc?token=' +
                                       encodeURIComponent(login.token));
              ws.onopen = () => ws.send(JSON.stringify({jsonrpc: '2.0', id: 1, method: 'Discover',
                  scope: 'aggregate:management:cluster/cluster', params: {depth: 2}}));
              ws.onmessage = (e) => { ws.close(); resolve(JSON.parse(e.data)); };
              ws.onerror = () => reject(new Error('websocket failed'));
            });
            // The same policy refuses a plain-http address that is not localhost.
            const refused = await fetch('http://127.0.0.1:' + url.port + '/api/auth/me')
                .then(() => 'fetched', (e) => 'refused');
            await __t.until(() => violations.length > 0, 10000);
            return {page: location.origin, status: res.status, user: login.user, answer,
                    refused, violations};
        """, self.platform.broker)
        self.assertEqual(result['page'], 'app://localhost')
        self.assertEqual((result['status'], result['user']), (200, 'alice@studio.test'))
        self.assertEqual(result['answer']['id'], 1)
        self.assertEqual([n['id'] for n in result['answer']['result']['visible']], ['t1'])
        self.assertEqual(result['refused'], 'refused')
        self.assertEqual(len(result['violations']), 1, result['violations'])
        self.assertTrue(result['violations'][0].startswith('connect-src http://127.0.0.1:'),
                        result['violations'])
        log = self.platform.control('log')
        self.assertEqual(log['logins'], [{'user': 'alice', 'status': 200}])
        self.assertEqual([c['method'] for c in log['calls']], ['Discover'])


class WithoutSecretService(unittest.TestCase):
    def test_secret_commands_fail_with_the_keyring_text(self):
        tmp = tempfile.mkdtemp(prefix='velkora-bare-bus-')
        procs = []
        try:
            config = os.path.join(tmp, 'bus.conf')
            with open(config, 'w') as f:
                f.write(BARE_BUS_CONFIG)
            bus = subprocess.Popen(['dbus-daemon', f'--config-file={config}', '--nofork',
                                    '--print-address=1'], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL)
            procs.append(bus)
            address = bus.stdout.readline().decode().strip()
            with DesktopSession(ARGS.app, workdir=tmp,
                                extra_env={'DBUS_SESSION_BUS_ADDRESS': address}) as s:
                s.run("await __t.until(() => document.readyState === 'complete', 30000);")
                for cmd, prefix in [('secret_save', 'keyring save failed: '),
                                    ('secret_read', 'keyring read failed: '),
                                    ('secret_delete', 'keyring delete failed: ')]:
                    answer = s.run('return await __t.invoke(arguments[0], arguments[1]);', cmd,
                                   {'account': 'qrv2-session-token', 'secret': 'tok-not-kept'})
                    self.assertGreaterEqual(answer['status'], 400, answer)
                    self.assertTrue(answer['body'].startswith(prefix), answer['body'])
                    self.assertNotIn('tok-not-kept', answer['body'])
        finally:
            stop_processes(procs)
            shutil.rmtree(tmp, ignore_errors=True)


def parse_args():
    """The journeys' arguments (--app, --identifier, --web-dir, --out) and unittest's own."""
    return parse_journey_args('--app', '--identifier', '--web-dir', '--out', paths=('out',))


def main():
    global ARGS
    ARGS, rest = parse_args()
    run_journeys(rest)


if __name__ == '__main__':
    main()
