"""Real-window journey of the demo world: tools/demo/demo.py started as `make demo` starts it
(WebKitWebDriver starts it as the browser, so `--automation` reaches the application through
it), a sign-in as the first demo user through the login screen, the vault of the seeded shoot
picked and its layout shown, the session naming that shoot opened from the session gate and its
angles shown and painted; once the window has closed, no process of the demo is left.

    demo_journeys.py --demo <tools/demo/demo.py> --build-dir <build> --seed <seed.json>
                     --out <dir>
"""

import json
import os
import signal
import sys
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import DesktopSession, wait_until  # noqa: E402
from journey_support import parse_journey_args, run_journeys  # noqa: E402
from media_page import PANE_PIXELS  # noqa: E402

ARGS = None
MARK = 'VELKORA_DEMO_JOURNEY_MARK'
ELEMENT = 'element-6066-11e4-a52e-4f735466cecf'


def shoot_session(seed):
    """(tenant id, session record) of the first seeded edit session that names a shoot, read
    from its vault's carrier document in the store."""
    suffix = '/as-velkora-playlists/variant-editsessions'
    for key, stored in seed['store']['objects'].items():
        if key.endswith(suffix):
            for record in json.loads(stored['text'])['sessions']:
                if record.get('shootCollectionId'):
                    return key[:-len(suffix)], record
    raise AssertionError('the seed holds no edit session with a shoot')


def marked_processes(mark):
    """{pid: command name} of the live processes whose environment carries `mark`: everything
    the demo started inherits it. Zombies have ended; their parent just has not reaped them."""
    needle = f'{MARK}={mark}'.encode() + b'\0'
    found = {}
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        try:
            with open(f'/proc/{name}/environ', 'rb') as f:
                if needle not in f.read() + b'\0':
                    continue
            with open(f'/proc/{name}/stat') as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index('(') + 1:stat.rindex(')')]
        if stat[stat.rindex(')') + 2] != 'Z':
            found[int(name)] = comm
    return found


class DemoJourney(unittest.TestCase):
    def setUp(self):
        os.makedirs(ARGS.out, exist_ok=True)
        with open(ARGS.seed, encoding='utf-8') as f:
            self.seed = json.load(f)
        self.mark = uuid.uuid4().hex
        self.session = DesktopSession(ARGS.demo, workdir=ARGS.out,
                                      args=['--build-dir', ARGS.build_dir],
                                      extra_env={MARK: self.mark})

    def tearDown(self):
        self.session.close()
        # Whatever a failed journey left behind.
        for pid in marked_processes(self.mark):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def element(self, css):
        return self.session.post('element', {'using': 'css selector', 'value': css})[ELEMENT]

    def wait_for(self, css):
        self.session.run("await __t.until(() => document.querySelector(arguments[0]), 60000);", css)

    def test_the_first_demo_user_signs_in_and_opens_a_vault(self):
        user = self.seed['identity']['users'][0]
        tenants = [n for n in self.seed['broker']['nodes'] if n['kind'] == 'base:Tenant']
        s = self.session.__enter__()
        driver = s.procs[-1].pid

        self.wait_for('.login-screen')
        s.post(f"element/{self.element('input[type=email]')}/value", {'text': user['email']})
        s.post(f"element/{self.element('input[type=password]')}/value", {'text': user['password']})
        s.post(f"element/{self.element('.login-submit')}/click")

        self.wait_for('.vaults-card + .vaults-card')
        names = s.run("return [...document.querySelectorAll('.vaults-card')]"
                      ".map(e => e.textContent);")
        self.assertEqual(len(names), len(tenants), names)
        for tenant in tenants:
            self.assertTrue(any(tenant['name'] in n for n in names), (tenant['name'], names))
        tenant_id, seeded = shoot_session(self.seed)
        tenant_name = next(t['name'] for t in tenants if t['id'] == tenant_id)
        cards = s.post('elements', {'using': 'css selector', 'value': '.vaults-card'})
        card = next(c for c, n in zip(cards, names) if tenant_name in n)
        s.post(f"element/{card[ELEMENT]}/click")

        self.wait_for('[data-screen="vault-layout"]')
        shown = s.run("return document.querySelector('[data-screen=\"vault-layout\"]').dataset.tenant;")
        self.assertEqual(shown, tenant_id)
        s.settled_screenshot(os.path.join(ARGS.out, 'demo-vault-layout.png'))

        # The vault's edit sessions arrive from the side document on its carrier, fetched by the
        # core from the stand-in's store, and the gate lists them.
        s.run("await __t.until(() => (localStorage.getItem('velkora-edit-sessions') || '')"
              ".includes(arguments[0]), 60000);", seeded['name'])
        row = f'.session-gate-row[data-session="{seeded["id"]}"] .session-gate-main'
        self.wait_for(row)
        s.settled_screenshot(os.path.join(ARGS.out, 'demo-session-gate.png'))

        # The session opens its shoot: an angle lane for each camera of the shoot collection, and
        # the first angle's picture in the Source monitor.
        s.post(f"element/{self.element(row)}/click")
        shoot = seeded['shootCollectionId']
        cameras = sum(1 for n in self.seed['broker']['nodes']
                      if n['kind'] == 'qrv:Asset' and n.get('parent') == shoot)
        lanes = s.run("""
const [count, deadline] = arguments;
const lanes = () => document.querySelectorAll('.vl-angle[data-angle]');
const failed = () => document.querySelector('.vly-error');
await __t.until(() => lanes().length >= count || failed(), deadline);
if (failed()) throw new Error('the shoot did not load: ' + failed().textContent);
return {shoot: document.querySelector('.vw-shoot').textContent.trim(), lanes: lanes().length};
""", cameras, 120000)
        self.assertEqual(lanes, {'shoot': seeded['shootName'], 'lanes': cameras})

        def painted():
            pixels = s.run(PANE_PIXELS, '.vw-source', 16, 9)
            return pixels is not None and max(pixels[i] + pixels[i + 1] + pixels[i + 2]
                                              for i in range(0, 256, 4)) > 96
        wait_until(painted, "the first angle's picture in the Source monitor", 120, interval=0.2)
        s.screenshot(os.path.join(ARGS.out, 'demo-shoot.png'))

        # The vault layout's Search finds what the seeded transcripts say, through the real
        # core's index.
        s.run("[...document.querySelectorAll('[data-screen=\"vault-layout\"] button')]"
              ".find(b => b.textContent.trim() === 'Search').click();")
        self.wait_for('.sp-field')
        s.post(f"element/{self.element('.sp-field')}/value", {'text': 'tide'})
        s.run("await __t.until(() => document.querySelectorAll('.sp-hit').length >= 1, 120000);")
        # The hits' looping previews hold still for the picture once each has its first frame.
        s.run("const v = () => [...document.querySelectorAll('.sp-panel video')];"
              "await __t.until(() => v().every((e) => e.readyState >= 2 || e.error), 120000);"
              "v().forEach((e) => e.pause());")
        # The previews' pictures may still change (a late frame, a restart), so the picture is
        # taken as it is rather than waited still.
        s.screenshot(os.path.join(ARGS.out, 'demo-search.png'))
        s.post(f"element/{self.element('.sp-close')}/click")

        # Ctrl+Shift+K opens the assistant panel on its set-up view (the demo has no model).
        keys = ['\ue009', '\ue008', 'k']
        s.post('actions', {'actions': [{'type': 'key', 'id': 'keyboard', 'actions':
                                        [{'type': 'keyDown', 'value': k} for k in keys] +
                                        [{'type': 'keyUp', 'value': k} for k in reversed(keys)]}]})
        self.wait_for('.ask-panel')
        s.settled_screenshot(os.path.join(ARGS.out, 'demo-assistant.png'))

        started = {pid: comm for pid, comm in marked_processes(self.mark).items() if pid != driver}
        for comm in ('node', 'gnome-keyring-d', 'dbus-daemon', 'velkora_test_pr'):
            self.assertIn(comm, started.values(), started)

        # The window closes as its close button would close it; the demo then ends on its own.
        s.delete('window')
        wait_until(lambda: not set(started) & set(marked_processes(self.mark)),
                   'every process of the demo to end', 90, interval=0.2)


if __name__ == '__main__':
    ARGS, rest = parse_journey_args('--demo', '--build-dir', '--seed', '--out',
                                    paths=('demo', 'build_dir', 'seed', 'out'))
    run_journeys(rest)
