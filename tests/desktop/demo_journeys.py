"""Real-window journey of the demo world: tools/demo/demo.py started as `make demo` starts it
(WebKitWebDriver starts it as the browser, so `--automation` reaches the application through
it), a sign-in as the first demo user through the login screen, the vault of the seeded shoot
picked and its layout shown, the session naming that shoot opened from the session gate and its
angles shown and painted, the session's seeded edits in the sidebar (a sequence opened in the
Record with its snip, subclips with their thumbnails, the trash); signed in again, the
production browser, a project's modes and its dailies multiview playing a seeded shoot day; once
the window has closed, no process of the demo is left.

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
from journey_support import SCREEN_POINT, parse_journey_args, run_journeys, xdotool  # noqa: E402
from media_page import PANE_PIXELS  # noqa: E402

ARGS = None
MARK = 'VELKORA_DEMO_JOURNEY_MARK'
ELEMENT = 'element-6066-11e4-a52e-4f735466cecf'
DAILIES_MODE = '.mp-mode[data-pick="dailies"]'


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


def seeded_edits(seed, session_id):
    """The session's edits as the demo writes them into the application's durable file."""
    return seed['appData']['durable-session-edits.json'][session_id]


def shoot_labels(seed, tenant_id, shoot):
    """The channel labels of the shoot's labels document on the vault's carrier."""
    key = f'{tenant_id}/as-velkora-playlists/variant-audiolabels-vault-{shoot}'
    return [entry['label'] for entry in json.loads(seed['store']['objects'][key]['text'])['labels']]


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

    def press(self, *keys):
        """Keys pressed together, as WebDriver's key actions press them."""
        self.session.post('actions', {'actions': [{'type': 'key', 'id': 'keyboard', 'actions':
                                                   [{'type': 'keyDown', 'value': k} for k in keys] +
                                                   [{'type': 'keyUp', 'value': k} for k in reversed(keys)]}]})

    def pointer_to(self, css, dx=0):
        at = self.session.run(SCREEN_POINT, css)
        self.assertIsNotNone(at, css)
        xdotool(self.session, 'mousemove', str(at['x'] + dx), str(at['y']))

    def wait_painted(self, monitor, what):
        """Until the monitor's picture is more than black."""
        def painted():
            pixels = self.session.run(PANE_PIXELS, monitor, 16, 9)
            return pixels is not None and max(pixels[i] + pixels[i + 1] + pixels[i + 2]
                                              for i in range(0, 256, 4)) > 96
        wait_until(painted, what, 120, interval=0.2)

    def open_sidebar_section(self, section):
        head = f'.vsb-subhead[data-section="{section}"]'
        self.wait_for(head)
        expanded = "document.querySelector(arguments[0]).getAttribute('aria-expanded') === 'true'"
        if not self.session.run(f"return {expanded};", head):
            self.session.post(f"element/{self.element(head)}/click")
        self.session.run(f"await __t.until(() => {expanded}, 60000);", head)

    def session_edits_in_the_sidebar(self, seeded):
        """The session's sequences, subclips and trash as the demo seeds them, each row with its
        thumbnail; a double click opens the sequence in the Record with its snip; a subclip's
        thumbnail follows the real pointer."""
        s = self.session
        edits = seeded_edits(self.seed, seeded['id'])
        for section in ('sequences', 'subclips', 'snips', 'trash'):
            self.open_sidebar_section(section)
        shown = s.run("""
const [sequences, subclips, trashed] = arguments;
const rows = (attr) => [...document.querySelectorAll(`.vsb-row[${attr}]`)];
const thumbs = () => [...document.querySelectorAll('.vsb-row .ht-box-image')];
await __t.until(() => rows('data-sequence').length === sequences && rows('data-subclip').length === subclips &&
  rows('data-trash').length === trashed, 60000);
// Each sequence and subclip row shows its clip's first frame.
await __t.until(() => thumbs().length === sequences + subclips && thumbs().every((i) => i.complete && i.naturalWidth > 0),
  120000).catch(() => { throw new Error(`${thumbs().length} of ${sequences + subclips} row thumbnails decoded`); });
return {
  sequences: rows('data-sequence').map((r) => r.querySelector('.vsb-name').textContent.trim()),
  subclips: rows('data-subclip').map((r) => r.querySelector('.vsb-name').textContent.trim()),
  trash: rows('data-trash').map((r) => [r.querySelector('.vsb-trash-name').textContent.trim(),
                                        r.querySelector('.vsb-days').title]),
};
""", len(edits['sequences']), len(edits['subclips']), len(edits['trash']['subclips']))
        self.assertEqual(shown['sequences'], [f"▷ {q['name']}" for q in edits['sequences']])
        self.assertEqual(shown['subclips'], [c['name'] for c in edits['subclips']])
        self.assertEqual([name for name, _ in shown['trash']],
                         [t['item']['name'] for t in edits['trash']['subclips']])
        # Deleted two days before the demo started: a few days are left before the purge.
        for _, purge in shown['trash']:
            self.assertRegex(purge, r'^Purges in [5-7] days$')
        s.settled_screenshot(os.path.join(ARGS.out, 'demo-sidebar-edits.png'))

        # A double click on a sequence's name opens it in the Record; the snip panel lists its
        # snip. A first click alone starts a rename once the wait for a second has passed: on a
        # loaded machine the second may come later, and then the rename is left and the double
        # click made again.
        sequence = edits['sequences'][0]
        name = f'.vsb-row[data-sequence="{sequence["id"]}"] .vsb-name'
        opened = """
const [name, timeout] = arguments;
const panel = () => document.querySelector('.vw-side .snp-name');
const renaming = () => document.querySelector('.vsb-row .rnf-input');
await __t.until(() => (panel() && panel().textContent.trim() === name) || renaming(), timeout).catch(() => null);
return renaming() ? 'renaming' : panel() && panel().textContent.trim() === name ? 'open' : null;
"""
        state = None
        for _ in range(5):
            self.pointer_to(name)
            xdotool(s, 'click', '--repeat', '2', '--delay', '40', '1')
            state = s.run(opened, sequence['name'], 60000)
            if state != 'renaming':
                break
            self.press('\ue00c')
            s.run("await __t.until(() => !document.querySelector('.vsb-row .rnf-input'), 60000);")
        self.assertEqual(state, 'open')
        record = s.run("""
const [count, deadline] = arguments;
const rows = () => document.querySelectorAll('.vw-side .snp-row');
await __t.until(() => rows().length === count, deadline);
return {title: document.querySelector('.vw-record .vw-title').textContent.trim(),
        snips: [...rows()].map((r) => r.querySelector('.snp-times').textContent.trim())};
""", len(sequence['snips']), 60000)
        self.assertEqual(record['title'], f"Record · {sequence['name']}")
        self.assertEqual(len(record['snips']), len(sequence['snips']), record)
        # The sidebar and the workspace's side panel, with the snip panel in each, fit their
        # widths, and no row's thumbnail covers its name.
        layout = s.run("""
const past = [];
for (const panel of document.querySelectorAll('.vsb-body, .vw-side')) {
  const edge = panel.getBoundingClientRect().right;
  for (const e of panel.querySelectorAll('*')) if (e.getBoundingClientRect().right > edge + 0.5) past.push(e.className);
}
const covered = [...document.querySelectorAll('.vsb-row .ht-box')].filter((box) => {
  const name = box.closest('.vsb-row').querySelector('.vsb-name');
  return box.getBoundingClientRect().right > name.getBoundingClientRect().left + 0.5;
}).length;
return {past, covered};
""")
        self.assertEqual(layout, {'past': [], 'covered': 0})

        self.wait_painted('.vw-record', "the sequence's first clip in the Record")
        s.screenshot(os.path.join(ARGS.out, 'demo-sequence-record.png'))

        # Over a subclip's thumbnail the real pointer brings up the larger frame.
        box = f'.vsb-row[data-subclip="{edits["subclips"][0]["id"]}"] .ht-box'
        self.pointer_to(box, -6)
        self.pointer_to(box, 6)
        s.run("""
const image = () => document.querySelector('.ht-popup-image');
await __t.until(() => image() && image().complete && image().naturalWidth > 0, 120000)
  .catch(() => { throw new Error(document.querySelector('.ht-popup') ? 'the pop-up shows no frame' : 'no pop-up'); });
""")
        s.settled_screenshot(os.path.join(ARGS.out, 'demo-subclip-hover.png'))
        # The pointer leaves for the Search button, which comes next.
        self.pointer_to('.vsb-wordmark')
        s.run("await __t.until(() => !document.querySelector('.ht-popup'), 60000);")

    def dailies_multiview(self, user):
        """Signed out everywhere and in again, the vault picker's "Sign out" leaves the broker
        session only: the production browser lists the user's productions; a project opens on
        its mode picker, "Dailies" on the shoot picker of the seeded rushes, and a shoot day
        plays its cameras side by side."""
        s = self.session
        productions = [d for key, d in self.seed['documents']['documents'].items()
                       if key.startswith('productions/') and user['uid'] in d['members']]
        shoots = sorted(next(iter(self.seed['api']['rushes']['productions'].values())))
        s.run("[...document.querySelectorAll('[data-screen=\"vault-layout\"] button')]"
              ".find(b => b.textContent.trim() === 'Sign out').click();")
        self.wait_for('.login-screen')
        # The form may still hold what was typed the first time.
        for field, text in (('input[type=email]', user['email']), ('input[type=password]', user['password'])):
            s.post(f"element/{self.element(field)}/clear")
            s.post(f"element/{self.element(field)}/value", {'text': text})
        s.post(f"element/{self.element('.login-submit')}/click")
        # Once the picker lists the vaults, the sign-in has settled.
        self.wait_for('.vaults-card + .vaults-card')
        s.post(f"element/{self.element('.vaults-signout')}/click")

        self.wait_for('.pb-card')
        s.settled_screenshot(os.path.join(ARGS.out, 'demo-companies.png'))
        # A narrow window starts with the sidebar folded: its mark unfolds it, then "My projects".
        s.run("""
if (!document.querySelector('.pb-tabs')) document.querySelector('.pb-mark').click();
await __t.until(() => document.querySelector('.pb-tabs [role=tab]'), 60000);
[...document.querySelectorAll('.pb-tabs [role=tab]')].find((t) => t.textContent.trim() === 'My projects').click();
""")
        cards = s.run("""
await __t.until(() => document.querySelectorAll('.pb-card').length >= arguments[0], 60000).catch(() => null);
return [...document.querySelectorAll('.pb-card-name')].map((c) => c.textContent.trim());
""", len(productions))
        self.assertEqual(sorted(cards), sorted(p['name'] for p in productions))
        s.settled_screenshot(os.path.join(ARGS.out, 'demo-productions.png'))
        s.run("[...document.querySelectorAll('.pb-card')].find((c) => c.textContent.includes('Tidewater')).click();")
        self.wait_for(DAILIES_MODE)
        s.settled_screenshot(os.path.join(ARGS.out, 'demo-mode-picker.png'))
        s.post(f"element/{self.element(DAILIES_MODE)}/click")

        picker = s.run("""
await __t.until(() => document.querySelectorAll('.mvw-card').length >= arguments[0] &&
  [...document.querySelectorAll('.mvw-card-cameras')].every((c) => !c.textContent.includes('loading')), 60000);
return [document.querySelector('.mvw-picker').textContent, [...document.querySelectorAll('.mvw-card')].map((c) => c.dataset.shoot)];
""", len(shoots))
        self.assertIn(f'{len(shoots)} shoot days available.', picker[0])
        self.assertEqual(picker[1], shoots)
        s.settled_screenshot(os.path.join(ARGS.out, 'demo-shoot-picker.png'))

        card = '.mvw-card[data-shoot="%s"]' % shoots[0]
        s.post(f"element/{self.element(card)}/click")
        cameras = len(next(iter(self.seed['api']['rushes']['productions'].values()))[shoots[0]])
        s.run("""
const count = arguments[0];
const ready = () => [...document.querySelectorAll('.mcg-video')].filter((v) => v.readyState >= 2 && v.videoWidth > 0);
await __t.until(() => ready().length >= count, 120000)
  .catch(() => { throw new Error(`${ready().length} of ${count} camera panes have a picture`); });
""", min(cameras, 4))
        s.settled_screenshot(os.path.join(ARGS.out, 'demo-dailies-multiview.png'))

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

        self.wait_painted('.vw-source', "the first angle's picture in the Source monitor")
        s.screenshot(os.path.join(ARGS.out, 'demo-shoot.png'))

        # The shoot's labels document names a track of each angle; the solo bar's chips are
        # built from those labels.
        chips = s.run("""
const [count, deadline] = arguments;
const chips = () => [...document.querySelectorAll('.solo-bar .solo-chip')];
await __t.until(() => chips().length >= count, deadline).catch(() => null);
return chips().map((c) => c.textContent.trim());
""", len(shoot_labels(self.seed, tenant_id, shoot)), 60000)
        self.assertEqual(chips, shoot_labels(self.seed, tenant_id, shoot))

        self.session_edits_in_the_sidebar(seeded)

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
        self.press('\ue009', '\ue008', 'k')
        self.wait_for('.ask-panel')
        s.settled_screenshot(os.path.join(ARGS.out, 'demo-assistant.png'))

        s.post(f"element/{self.element('.ask-close')}/click")
        try:
            self.dailies_multiview(user)
        except AssertionError:
            s.screenshot(os.path.join(ARGS.out, 'demo-dailies-failed.png'))
            raise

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
