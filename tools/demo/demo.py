#!/usr/bin/env python3
"""The demo world: the application's test profile against the stand-in platform, seeded with
demo users, vaults, productions and media (`make demo` builds what it needs and runs this):

    tools/demo/demo.py [--build-dir build] [application arguments...]

Starts the stand-in platform (build/demo/stand-in) on ports chosen at start, gives each of its
services its part of seed.json, prints the demo accounts, and runs velkora_test_profile under
tests/with-keyring.sh (a home, an unlocked keyring and a session bus of its own) with the
stand-in's certificate and addresses. When the window closes, or on Ctrl-C, everything it
started stops. Any other argument goes to the application. Python standard library only.

seed.json holds, per stand-in service, the very state its `/__test/state` takes, with two
references resolved here: a store object's `path` names a file of build/demo/media, and a text
"store:<key>" anywhere else becomes the store's signed address of that object. Its `appData`
is no service's: each of its members is a file written into the application's data folder of the
run before the application starts (the session edits' durable file), where a text "days-ago:<n>"
becomes the time n days before the demo started, in epoch milliseconds, so that what it dates
(trash waiting to be purged) is as old on every run.
"""

import argparse
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
STORE_REF = 'store:'
DAYS_AGO = 'days-ago:'
APP_DATA = 'appData'
DAY_MS = 86_400_000


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--build-dir', default=os.path.join(REPO, 'build'))
    args, app_args = parser.parse_known_args(argv)
    args.build_dir = os.path.abspath(args.build_dir)
    return args, app_args


class StandIn:
    """The stand-in platform's built file run with node; it stops when its standard input
    closes, so it never outlives this process."""

    def __init__(self, bundle):
        self.proc = subprocess.Popen(['node', bundle, '--any-port'], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        line = self.proc.stdout.readline()
        if not line:
            self.stop()
            raise RuntimeError('the stand-in platform did not start')
        self.ready = json.loads(line)
        self.tls = ssl.create_default_context(cafile=self.ready['cert'])

    def control(self, service, route, body):
        base = self.ready[service]
        req = urllib.request.Request(f'{base}/__test/{route}', data=json.dumps(body).encode(),
                                     method='POST', headers={'Content-Type': 'application/json'})
        tls = self.tls if base.startswith('https:') else None
        with urllib.request.urlopen(req, context=tls, timeout=60) as res:
            return json.loads(res.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def resolve_store_refs(value, urls):
    if isinstance(value, str) and value.startswith(STORE_REF):
        key = value[len(STORE_REF):]
        if key not in urls:
            raise KeyError(f'the seed names the store object {key}, which it does not hold')
        return urls[key]
    if isinstance(value, list):
        return [resolve_store_refs(v, urls) for v in value]
    if isinstance(value, dict):
        return {k: resolve_store_refs(v, urls) for k, v in value.items()}
    return value


def resolve_days_ago(value, now_ms):
    if isinstance(value, str) and value.startswith(DAYS_AGO):
        return now_ms - int(value[len(DAYS_AGO):]) * DAY_MS
    if isinstance(value, list):
        return [resolve_days_ago(v, now_ms) for v in value]
    if isinstance(value, dict):
        return {k: resolve_days_ago(v, now_ms) for k, v in value.items()}
    return value


def write_app_data(files, folder, now_ms):
    for name, value in files.items():
        with open(os.path.join(folder, name), 'w', encoding='utf-8') as f:
            json.dump(resolve_days_ago(value, now_ms), f)


# with-keyring.sh gives the application a home of its own, made as it starts; this puts the seeded
# files into that home's data folder of the application, then runs the application.
WITH_APP_DATA = ('d="$XDG_DATA_HOME/$1" && mkdir -p "$d" && chmod 700 "$d" && cp -R "$2"/. "$d"/ && '
                 'shift 2 && exec "$@"')


def seed_platform(stand_in, seed, media_dir):
    """Gives every service its state: the store first, since the others name its addresses."""
    store = dict(seed.get('store', {}))
    store['objects'] = {
        key: dict(o, path=os.path.join(media_dir, o['path'])) if 'path' in o else o
        for key, o in store.get('objects', {}).items()}
    urls = stand_in.control('store', 'state', store)['urls']
    for service, state in seed.items():
        if service not in ('store', APP_DATA):
            stand_in.control(service, 'state', resolve_store_refs(state, urls))


def accounts_text(seed):
    code = seed.get('api', {}).get('mfaCode', '123456')
    lines = ['Demo accounts (sign in on the login screen):']
    for user in seed['identity']['users']:
        factor = f'  (second factor: e-mail code {code})' if user.get('mfa') == 'email' else ''
        lines.append(f"  {user['email']}  password {user['password']}{factor}")
    return '\n'.join(lines)


def main(argv):
    args, app_args = parse_args(argv)
    app = os.path.join(args.build_dir, 'velkora_test_profile')
    bundle = os.path.join(args.build_dir, 'demo', 'stand-in', 'platform.mjs')
    media_dir = os.path.join(args.build_dir, 'demo', 'media')
    app_json = os.path.join(args.build_dir, 'demo', 'app.json')
    with open(os.path.join(HERE, 'seed.json'), encoding='utf-8') as f:
        seed = json.load(f)
    with open(os.path.join(HERE, 'media.json'), encoding='utf-8') as f:
        media = json.load(f)
    missing = [p for p in [app, bundle, app_json] + [os.path.join(media_dir, m) for m in media]
               if not os.path.exists(p)]
    if missing:
        sys.exit('not built yet (run `make demo`): ' + ', '.join(missing))
    with open(app_json, encoding='utf-8') as f:
        identifier = json.load(f)['identifier']

    # A flat rushes folder of camera angles for the edit workspace, made once beside the proxies.
    demo_dir = os.path.join(args.build_dir, 'demo')
    subprocess.run(['node', os.path.join(REPO, 'web', 'test', 'media', 'rushes.mjs'), demo_dir, 'edit'],
                   check=True, stdout=subprocess.DEVNULL)
    rushes = os.path.join(demo_dir, 'edit-rushes')

    stand_in = StandIn(bundle)
    app_proc = None
    app_data = tempfile.mkdtemp(prefix='velkora-demo-app-data.')

    def stop(signum, _frame):
        # The application's own process group: with-keyring.sh, its bus and keyring, the
        # application. The stand-in stops below, once the application has gone.
        if app_proc is not None and app_proc.poll() is None:
            os.killpg(app_proc.pid, signal.SIGTERM)
        else:
            raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        seed_platform(stand_in, seed, media_dir)
        print(accounts_text(seed), flush=True)
        print(f'Rushes to cut in the edit workspace (Source "Local", then "Load rushes folder"): {rushes}',
              flush=True)
        write_app_data(seed.get(APP_DATA, {}), app_data, int(time.time() * 1000))
        env = dict(os.environ,
                   VELKORA_TEST_TLS_CERT=stand_in.ready['cert'],
                   VELKORA_TEST_PAGE_SETTINGS=json.dumps(stand_in.ready['page']))
        app_proc = subprocess.Popen([os.path.join(REPO, 'tests', 'with-keyring.sh'), 'sh', '-c',
                                     WITH_APP_DATA, 'with-app-data', identifier, app_data,
                                     app] + app_args,
                                    env=env, start_new_session=True)
        while True:
            try:
                status = app_proc.wait()
                break
            except InterruptedError:
                continue
        return status
    finally:
        if app_proc is not None and app_proc.poll() is None:
            os.killpg(app_proc.pid, signal.SIGTERM)
            app_proc.wait()
        stand_in.stop()
        shutil.rmtree(app_data, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
