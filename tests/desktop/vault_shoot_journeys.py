"""Real-window journey of a vault's shoot in the application's own page, the root view as a user
meets it: signed in with a broker token against the stand-in platform (TLS, free ports), a vault
picked among two, and the edit session that the vault's carrier document names opened from the
session gate. The session's shoot loads through the stand-in broker: two angles, the first an
all-intra HEVC proxy, the second an all-intra H.264 one (its asset has no HEVC variant, so the
loader's next choice), both fragmented and served from the stand-in's store. The first angle's
clip is then painted in the Source monitor: its picture's 8 x 8 fingerprint names a frame of the
HEVC fixture (the H.264 angle's frames paint other numbers). Runs under tests/with-keyring.sh:

    with-keyring.sh vault_shoot_journeys.py --app <velkora_test_profile> --web-dir <web>
                                            --out <dir>
"""

import base64
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import wait_until  # noqa: E402
from journey_support import StandInJourneys, parse_journey_args, run_journeys  # noqa: E402
from keyring_journeys import StandInPlatform  # noqa: E402
from media_page import PANE_PIXELS, fingerprint, make_fixtures  # noqa: E402
from player_journeys import frame_of_fingerprint  # noqa: E402

ARGS = None
ELEMENT = 'element-6066-11e4-a52e-4f735466cecf'
# A deadline against a hang only: the machine may be loaded.
DEADLINE_MS = 120000

TENANT = 't-harbour'
SHOOT = 'col-harbour-day2'
SHOOT_NAME = 'Day 2 (2026-05-06)'
SESSION_NAME = 'Harbour day 2 selects'
# The fixtures' frames paint their own numbers: hevc-intra 0 to 79, run-c 100 to 129.
HEVC_FRAMES = range(0, 80)
# Angle, asset id, the one proxy variant the asset has, the fixture behind it.
ANGLES = [
    ('A-cam', 'as-harbour-a', 'variant-h265-intra-fragmented', 'hevc-intra'),
    ('B-cam', 'as-harbour-b', 'variant-h264-intra-fragmented', 'run-c'),
]


def unsigned_jwt(payload):
    def part(value):
        return base64.urlsafe_b64encode(json.dumps(value).encode()).decode().rstrip('=')
    return f"{part({'alg': 'none'})}.{part(payload)}."


def carrier_document(user):
    """The vault's edit-session list as the carrier's side document holds it."""
    now_ms = int(time.time() * 1000)
    return json.dumps({'v': 1, 'updatedAtMs': now_ms, 'sessions': [{
        'id': 's_journey_day2', 'name': SESSION_NAME, 'createdBy': user, 'createdAt': now_ms,
        'lastUsedAt': now_ms, 'visibility': 'public', 'shootCollectionId': SHOOT,
        'shootName': SHOOT_NAME}]})


def vaults_with_session(user):
    """Two vaults the user edits, the second's carrier naming one edit session over the shoot
    SHOOT (empty): the store's objects and the broker's nodes."""
    objects = {f'{TENANT}/as-carrier/variant-editsessions': {
        'text': carrier_document(user), 'contentType': 'application/json'}}
    nodes = [
        {'id': 't-northlight', 'kind': 'base:Tenant', 'name': 'Northlight', 'role': 'editor'},
        {'id': TENANT, 'kind': 'base:Tenant', 'name': 'Harbour', 'role': 'editor'},
        {'id': SHOOT, 'kind': 'base:Collection', 'name': SHOOT_NAME, 'parent': TENANT},
        {'id': 'as-carrier', 'kind': 'qrv:Asset', 'name': '__velkora_playlists__',
         'parent': TENANT, 'variants': [
             {'kind': 'variant-editsessions', 'props': {'content_type': 'application/json'}}]},
    ]
    return objects, nodes


def seed(platform, media, token, user):
    objects, nodes = vaults_with_session(user)
    objects.update({f'{TENANT}/{asset}/{variant}': {'path': media[fixture], 'contentType': 'video/mp4'}
                    for _, asset, variant, fixture in ANGLES})
    platform.control('state', {'objects': objects}, service=platform.urls['store'])
    for angle, asset, variant, fixture in ANGLES:
        nodes.append({'id': asset, 'kind': 'qrv:Asset', 'name': f'{angle} {fixture}.mp4',
                      'parent': SHOOT, 'variants': [{'kind': variant, 'props': {
                          'content_type': 'video/mp4', 'size': os.path.getsize(media[fixture])}}]})
    platform.control('state', {'tokens': [{'token': token, 'user': user}], 'nodes': nodes})


class VaultShootJourneys(StandInJourneys, unittest.TestCase):
    TMP_PREFIX = 'velkora-vault-shoot-'

    @classmethod
    def open_session(cls):
        cls.platform = StandInPlatform(ARGS.web_dir).__enter__()
        cls.user = 'kay@studio.test'
        cls.token = unsigned_jwt({'sub': 'kay', 'exp': int(time.time()) + 7200})
        media = make_fixtures(ARGS.web_dir, os.path.join(cls.tmp, 'media'),
                              sorted({fixture for *_, fixture in ANGLES}))
        seed(cls.platform, media, cls.token, cls.user)
        cls.open_stand_in_session(ARGS.app, ARGS.out)

    def wait_for(self, css):
        self.s.run("await __t.until(() => document.querySelector(arguments[0]), arguments[1]);",
                   css, DEADLINE_MS)

    def click(self, css):
        found = self.s.post('element', {'using': 'css selector', 'value': css})[ELEMENT]
        self.s.post(f'element/{found}/click')

    def test_a_stored_session_opens_its_shoot_and_the_first_angle_paints(self):
        s = self.s
        self.wait_for('.login-screen')
        s.post('url', {'url': f'app://localhost/index.html?k={self.token}'})
        self.wait_for('.vaults-card + .vaults-card')
        s.run("[...document.querySelectorAll('.vaults-card')]"
              ".find((e) => e.textContent.includes('Harbour')).click();")

        # The gate lists the session once the carrier's document has arrived.
        row = '.session-gate-row[data-session="s_journey_day2"] .session-gate-main'
        self.wait_for(row)
        s.settled_screenshot(os.path.join(ARGS.out, 'vault-shoot-gate.png'))
        self.click(row)

        lanes = s.run(r"""
const [deadline] = arguments;
const lanes = () => [...document.querySelectorAll('.vl-angle[data-angle]')];
const failed = () => document.querySelector('.vly-error');
await __t.until(() => lanes().length >= 2 || failed(), deadline);
if (failed()) throw new Error('the shoot did not load: ' + failed().textContent);
return {shoot: document.querySelector('.vw-shoot').textContent.trim(),
        rolls: lanes().map((l) => l.querySelector('.vl-roll').textContent.trim())};
""", DEADLINE_MS)
        self.assertEqual(lanes, {'shoot': SHOOT_NAME, 'rolls': [a[0] for a in ANGLES]})

        frames = []

        def painted():
            pixels = s.run(PANE_PIXELS, '.vw-source', 16, 9)
            frames.append(frame_of_fingerprint(fingerprint(pixels)) if pixels else None)
            return frames[-1] is not None
        try:
            wait_until(painted, 'a fixture frame in the Source monitor', DEADLINE_MS / 1000,
                       interval=0.2)
        finally:
            s.screenshot(os.path.join(ARGS.out, 'vault-shoot-loaded.png'))
        self.assertIn(frames[-1], HEVC_FRAMES, frames[-5:])


if __name__ == '__main__':
    ARGS, rest = parse_journey_args('--app', '--web-dir', '--out', paths=('app', 'web_dir', 'out'))
    run_journeys(rest)
