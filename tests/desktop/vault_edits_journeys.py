"""Real-window journey of the vault's snip list in the application's own page, with the real
core and the desktop's own save dialog, driven by real input (xdotool):

  - a sequence of two clips from different times of day is snipped three times and shown in the
    snip panel (mounted by a bundled script of the page, web/test/vaultEditsBundle.mjs);
  - a real click on "⤓ Avid markers" opens the save dialog on the Desktop folder (a folder of
    its own here, named through XDG user-dirs, with a space in its name) with the suggested file
    name; Return accepts it;
  - the file written there through the core's file scope holds the exact marker list, the
    author's tab turned into a space.

    vault_edits_journeys.py --app <velkora> --web-dir <web> --out <dir>
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import wait_until  # noqa: E402
from journey_support import (SessionJourneys, accept_save_dialog, click_element,  # noqa: E402
                             open_page_session, parse_journey_args, run_journeys, user_desktop)
from media_page import bundled_script  # noqa: E402

ARGS = None
# A deadline against a hang only: a loaded machine maps windows and writes files late.
WAIT_S = 120

# The panel over the page, its sequence made and snipped as the workspace would: the first
# clip's asset starts at 10:00:04:00, the second's (played from 0.5 s in) at 10:00:00:00.
MOUNT = r"""
const target = document.createElement('div');
Object.assign(target.style, {position: 'fixed', left: '0', top: '0', zIndex: '1000'});
document.body.append(target);
const v = window.velkoraVaultEdits;
const desk = v.mountSnipDesk(target, {late: 36004000, early: 36000000}, 'Ann\tB');
window.__desk = desk;
const e = v.sessionEdits;
const id = e.createSequence('s1', {assetId: 'late', name: 'Day 1.mov', url: '', inMs: 0, outMs: 0, durMs: 10000});
e.addSequenceClip('s1', id, {assetId: 'early', name: 'Day 1 b.mov', url: '', inMs: 500, outMs: 20500, durMs: 0});
desk.open('s1', id);
desk.editor.snip(1000, 2000);
desk.editor.snip(10500, 12500);
desk.editor.snip(14540, 13540);
await __t.until(() => document.querySelectorAll('.snp-row').length === 3, 30000);
return [...document.querySelectorAll('.snp-row .snp-times')].map((t) => t.textContent);
"""

EXPECTED = ('Ann B\t10:00:01:00\tV1\tred\tSnip 2 — out 10:00:03:00\t1\n'
            'Ann B\t10:00:04:01\tV1\tred\tSnip 3 — out 10:00:05:01\t1\n'
            'Ann B\t10:00:05:00\tV1\tred\tSnip 1 — out 10:00:06:00\t1\n')


class VaultEditsJourneys(SessionJourneys, unittest.TestCase):
    TMP_PREFIX = 'velkora-vault-edits-'

    @classmethod
    def open_session(cls):
        cls.desktop, env = user_desktop(cls.tmp, 'My Desktop')
        script = bundled_script(ARGS.web_dir, 'vaultEditsBundle.mjs', os.path.join(cls.tmp, 'bundle'))
        open_page_session(cls, ARGS.app, ARGS.out, script + '\nreturn typeof window.velkoraVaultEdits;',
                          extra_env=env)

    def test_the_snip_list_saved_through_the_dialog_has_the_exact_text(self):
        self.assertEqual(self.s.run(MOUNT), ['10:00:05:00 – 10:00:06:00',
                                             '10:00:01:00 – 10:00:03:00',
                                             '10:00:04:01 – 10:00:05:01'])
        click_element(self.s, '.snp-export')
        accept_save_dialog(self.s)
        path = os.path.join(self.desktop, 'Day_1_sniplist.txt')

        def written():
            if not os.path.exists(path):
                return None
            with open(path, 'rb') as f:
                text = f.read().decode('utf-8', 'replace')
            return text if text.count('\n') >= 3 else None
        self.assertEqual(wait_until(written, f'{path} to be written', WAIT_S), EXPECTED)
        self.assertEqual(os.listdir(self.desktop), ['Day_1_sniplist.txt'])
        self.assertEqual(self.s.run('return window.__desk.errors;'), [])


def main():
    global ARGS
    ARGS, rest = parse_journey_args('--app', '--web-dir', '--out', paths=('out', 'web_dir'))
    run_journeys(rest)


if __name__ == '__main__':
    main()
