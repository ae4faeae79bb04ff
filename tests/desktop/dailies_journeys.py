"""Real-window journey of the dailies upload and of a saved download, in the test profile's page
against the stand-in platform over TLS (free ports), with the real core:

  - signed in with a broker token, a vault picked and its session opened, "Upload dailies" in
    the sidebar opens the dialog; its "Choose folder…" opens the desktop's folder dialog, where
    real keys (xdotool) pick a shoot folder ".../ShowA/Day01" of two HEVC proxies (".MP4" and
    ".mp4") and a ".mov". "Upload all 2" makes Dailies / ShowA / Day01 with one asset per proxy:
    its master the stub, its carrier variant the proxy as the core sent it (one in a single PUT,
    the other in parts), each byte for byte as the broker hands it out again. A second run of
    the same folder sends nothing: "· 2 already done".
  - in a module mounted in the same page (test/jobsBundle.mjs), `saveDownload` of 20 MiB from
    the stand-in's store: the core's file byte for byte, and its row in the activity panel done.

Screenshots of each step go to the out folder. Runs under tests/with-keyring.sh (the broker
session keeps its token in the keyring):

    with-keyring.sh dailies_journeys.py --app <velkora_test_profile> --web-dir <web> --out <dir>
"""

import base64
import hashlib
import json
import os
import ssl
import subprocess
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journey_support import (StandInJourneys, click_element, parse_journey_args,  # noqa: E402
                             pick_folder_in_dialog, run_journeys, user_desktop)
from keyring_journeys import StandInPlatform  # noqa: E402
from media_page import bundled_script  # noqa: E402
from vault_shoot_journeys import (SESSION_NAME, TENANT, unsigned_jwt,  # noqa: E402
                                  vaults_with_session)

ARGS = None
# A deadline against a hang only: a loaded machine maps windows, encodes and uploads late.
# Below the WebDriver client's 150 s wait for an answer, so that a page wait fails with its own
# message.
DEADLINE_MS = 120_000
SCRIPT_TIMEOUT_MS = 240_000

FOLDER_DIALOG = 'Pick a shoot folder of proxies'
# The shoot folder's files: the proxies (name, seconds) and a file the run leaves alone.
PROXIES = [('A001.MP4', 3), ('a002.mp4', 2)]
IGNORED = 'A003.mov'
DOWNLOAD_MIB = 20
DOWNLOAD_KEY = 'downloads/take-20.bin'

# Waits until an element matches `selector` (and, when given, its text is `text`); answers its
# text. A text that never comes fails with the one shown and any alert.
SHOWN = r"""
const [selector, text, deadline] = arguments;
const now = () => document.querySelector(selector)?.innerText.replace(/\s+/g, ' ').trim();
await __t.until(() => now() !== undefined && (text === null || now() === text), deadline).catch(() => {
  const alert = document.querySelector('[role="alert"]')?.textContent ?? 'no alert';
  throw new Error(`${selector} never showed ${JSON.stringify(text)}: ${JSON.stringify(now())} (${alert})`);
});
return now();
"""

# Gives the first element matching `selector` whose text holds `which` a name of its own for a
# real click; answers that name's selector.
TAG = r"""
const [selector, which, deadline] = arguments;
const find = () => [...document.querySelectorAll(selector)].find((e) => e.textContent.includes(which));
const el = await __t.until(find, deadline).catch(() => { throw new Error(`no ${selector} ${which}`); });
el.scrollIntoView({block: 'center'});
el.dataset.journey = `${selector} ${which}`;
return `[data-journey="${CSS.escape(el.dataset.journey)}"]`;
"""

# What the broker holds under the collection path `names` below the tenant: each asset's name,
# variant kinds and signed addresses of its master and carrier; and the stub master's bytes.
HELD = r"""
const [token, tenant, names] = arguments;
const j = window.velkoraJobs;
const client = j.brokerClient(token);
let parent = tenant;
for (const name of names) {
  const found = (await j.graph.childCollections(client, tenant, parent)).filter((c) => c.name === name);
  if (found.length !== 1) throw new Error(`${found.length} collections named ${name} under ${parent}`);
  parent = found[0].id;
}
const assets = [];
for (const a of await j.graph.collectionAssets(client, tenant, parent)) {
  const {variants} = await j.graph.getAsset(client, tenant, a.id);
  const kinds = variants.map((v) => v.kind).sort();
  const url = (kind) => kinds.includes(kind) ? j.graph.assetUrl(client, tenant, a.id, kind) : null;
  assets.push({name: a.name, kinds, master: await url('master'), carrier: await url(j.CARRIER_VARIANT_KIND)});
}
const stub = j.stubMasterBytes();
return {assets: assets.sort((x, y) => x.name.localeCompare(y.name)), carrierKind: j.CARRIER_VARIANT_KIND,
        stub: btoa(Array.from(stub, (b) => String.fromCharCode(b)).join(''))};
"""

# The activity panel over the page, then a download saved through the core as the page saves
# one; answers the core's answer.
SAVE_DOWNLOAD = r"""
const [url, path] = arguments;
const j = window.velkoraJobs;
j.adoptStyles(j.styles);
const layer = document.createElement('div');
Object.assign(layer.style, {position: 'fixed', inset: '0', zIndex: '2147483000', background: '#10121f'});
document.body.append(layer);
// Mounted from a task of the page's own: the views' effects do not run when mounted straight
// from the driver's script in WebKitGTK.
await new Promise((resolve) => setTimeout(resolve, 0));
j.mountActivityPanel(layer);
return await j.activity.saveDownload(url, path);
"""

# The activity rows as the panel shows them: label, state and class.
ACTIVITY_ROWS = r"""
const [deadline] = arguments;
const rows = () => [...document.querySelectorAll('.act-row')].map((r) => ({
  label: r.querySelector('.act-label').textContent.trim(),
  state: r.querySelector('.act-state').textContent.trim(),
  done: r.classList.contains('act-row-done')}));
await __t.until(() => rows().length > 0 && rows().every((r) => r.done), deadline)
  .catch(() => { throw new Error('the activity rows never all finished: ' + JSON.stringify(rows())); });
return rows();
"""


def sha256_of(data):
    return hashlib.sha256(data).hexdigest()


def sha256_file(path):
    with open(path, 'rb') as f:
        return sha256_of(f.read())


def md5_piece(path, start, length):
    """(size, MD5) of `length` bytes of the file from `start` (to its end for None), as the
    store logs a PUT."""
    with open(path, 'rb') as f:
        f.seek(start)
        data = f.read() if length is None else f.read(length)
    return len(data), hashlib.md5(data).hexdigest()


def make_proxies(web_dir, folder):
    """The shoot folder: HEVC proxies of their own lengths (so of their own bytes), made once
    with ffmpeg as the platform's transcoder leaves them, and a QuickTime file beside them."""
    os.makedirs(folder)
    maker = os.path.join(web_dir, 'test', 'media', 'proxies.mjs')
    for name, seconds in PROXIES:
        subprocess.run(['node', maker, os.path.join(folder, name), str(seconds), 'h265-intra-fragmented'],
                       check=True, timeout=300)
    subprocess.run(['node', maker, os.path.join(folder, IGNORED), '1', 'plain'], check=True, timeout=300)


class DailiesJourneys(StandInJourneys, unittest.TestCase):
    TMP_PREFIX = 'velkora-dailies-'

    @classmethod
    def open_session(cls):
        cls.platform = StandInPlatform(ARGS.web_dir).__enter__()
        cls.tls = ssl.create_default_context(cafile=cls.platform.cert)
        cls.folder = os.path.join(cls.tmp, 'shoots', 'ShowA', 'Day01')
        make_proxies(ARGS.web_dir, cls.folder)
        sizes = sorted(os.path.getsize(os.path.join(cls.folder, name)) for name, _ in PROXIES)
        cls.part_size = (sizes[0] + sizes[1]) // 2
        cls.download = os.path.join(cls.tmp, 'take-20.bin')
        with open(cls.download, 'wb') as f:
            f.write(os.urandom(DOWNLOAD_MIB << 20))

        cls.user = 'kay@studio.test'
        cls.token = unsigned_jwt({'sub': 'kay', 'exp': int(time.time()) + 7200})
        # The session's shoot stays empty: the journey needs only the sidebar beside it.
        objects, nodes = vaults_with_session(cls.user)
        objects[DOWNLOAD_KEY] = {'path': cls.download, 'contentType': 'application/octet-stream'}
        stored = cls.platform.control('state', {'objects': objects}, service=cls.platform.urls['store'])
        cls.download_url = stored['urls'][DOWNLOAD_KEY]
        cls.platform.control('state', {
            'tokens': [{'token': cls.token, 'user': cls.user}],
            # Between the proxies' sizes: the smaller goes in one PUT, the larger in parts.
            'partSize': cls.part_size,
            'sagaScripts': {'register_probe_only': {'polls': 1}},
            'nodes': nodes})
        cls.bundle = bundled_script(ARGS.web_dir, 'jobsBundle.mjs', os.path.join(cls.tmp, 'bundle'),
                                    json.dumps(cls.platform.urls['page']))
        _, dialog_env = user_desktop(cls.tmp)
        cls.open_stand_in_session(ARGS.app, ARGS.out, dialog_env)
        cls.s.post('timeouts', {'script': SCRIPT_TIMEOUT_MS})
        cls.s.run("await __t.until(() => document.querySelector('.login-screen'), arguments[0]);", DEADLINE_MS)
        # Signed in by the token the platform opens a window with; the page loads again.
        cls.s.post('url', {'url': f'app://localhost/index.html?k={cls.token}'})

    def shown(self, selector, text=None):
        return self.s.run(SHOWN, selector, text, DEADLINE_MS)

    def tag(self, selector, which):
        return self.s.run(TAG, selector, which, DEADLINE_MS)

    def shot(self, name):
        self.s.settled_screenshot(os.path.join(ARGS.out, name))

    def jobs(self):
        """The jobs bundle in the page, run once: only once the page's own uploads are over,
        since its bridge then takes the core's events."""
        if not self.s.run('return !!window.velkoraJobs;'):
            self.s.run(self.bundle + '\nreturn typeof window.velkoraJobs;')

    def fetch(self, url):
        with urllib.request.urlopen(url, context=self.tls, timeout=60) as res:
            return res.read()

    def held(self):
        self.jobs()
        return self.s.run(HELD, self.token, TENANT, ['Dailies', 'ShowA', 'Day01'])

    def test_1_a_shoot_folder_picked_in_the_folder_dialog_uploads_once(self):
        click_element(self.s, self.tag('.vaults-card', 'Harbour'))
        click_element(self.s, self.tag('.session-gate-row .session-gate-main', SESSION_NAME))
        self.shown('[data-section="uploads"]')
        if self.s.run("return document.querySelector('[data-section=\"uploads\"]').getAttribute('aria-expanded');") != 'true':
            click_element(self.s, '[data-section="uploads"]')
        click_element(self.s, self.tag('.vsb-actions button', 'Upload dailies'))

        self.shown('.du-dialog[data-step="pick"] .du-choose', 'Choose folder…')
        self.shot('dailies-pick.png')
        click_element(self.s, '.du-choose')
        pick_folder_in_dialog(self.s, FOLDER_DIALOG, self.folder)
        self.shown('.du-dialog[data-step="plan"] .du-destination', 'Dailies / ShowA / Day01')
        self.assertEqual(self.shown('.du-folder'), self.folder)
        self.assertEqual(self.shown('.du-clips'), '2 × .mp4 → proxy-first assets')
        self.shot('dailies-plan.png')

        click_element(self.s, self.tag('.du-buttons .btn-primary', 'Upload all 2'))
        self.shown('.du-done', '✓ Uploaded 2 clips')
        self.shot('dailies-done.png')

        store = self.platform.control('log', service=self.platform.urls['store'])
        puts = [e for e in store if e['method'] == 'PUT' and e['status'] == 200]
        # Two stub masters; the smaller proxy in a single PUT, the larger in two parts (the
        # session's own document is stored beside them).
        self.assertEqual(len([e for e in puts if e['key'].startswith('masters/')]), 2, puts)
        small, large = sorted((os.path.join(self.folder, name) for name, _ in PROXIES), key=os.path.getsize)
        part = self.part_size
        wanted = sorted([md5_piece(small, 0, None), md5_piece(large, 0, part), md5_piece(large, part, None)])
        self.assertEqual(sorted((e['size'], e['etag']) for e in puts
                                if e['key'].startswith('uploads/') and (e['size'], e['etag']) in wanted), wanted)

        # The same folder again sends nothing: every clip's asset has its carrier.
        click_element(self.s, self.tag('.du-buttons .btn-secondary', 'Back'))
        click_element(self.s, self.tag('.du-dialog[data-step="plan"] .du-buttons .btn-primary', 'Upload all 2'))
        self.shown('.du-done', '✓ Uploaded 0 clips · 2 already done')
        self.shot('dailies-again.png')
        again = self.platform.control('log', service=self.platform.urls['store'])
        self.assertEqual([e for e in again[len(store):] if e['method'] == 'PUT'], [])

        # What the broker hands out again: the proxies as they are on disk, on stub masters.
        held = self.held()
        stub = base64.b64decode(held['stub'])
        self.assertEqual([(a['name'], a['kinds']) for a in held['assets']],
                         [(name, sorted([held['carrierKind'], 'master'])) for name, _ in PROXIES])
        for asset in held['assets']:
            with self.subTest(asset=asset['name']):
                self.assertEqual(sha256_of(self.fetch(asset['carrier'])),
                                 sha256_file(os.path.join(self.folder, asset['name'])))
                self.assertEqual(self.fetch(asset['master']), stub)

    def test_2_a_download_saved_through_the_core_is_byte_equal_and_done(self):
        self.jobs()
        path = os.path.join(self.tmp, 'downloads', 'take-20.bin')
        self.assertEqual(self.s.run(SAVE_DOWNLOAD, self.download_url, path), path)
        self.assertEqual(sha256_file(path), sha256_file(self.download))
        self.assertEqual(self.s.run(ACTIVITY_ROWS, DEADLINE_MS),
                         [{'label': 'take-20.bin', 'state': 'done', 'done': True}])
        self.shot('activity-download-done.png')


if __name__ == '__main__':
    ARGS, rest = parse_journey_args('--app', '--web-dir', '--out', paths=('app', 'web_dir', 'out'))
    run_journeys(rest)
