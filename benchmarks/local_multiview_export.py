#!/usr/bin/env python3
"""The local multiview's multicam export in a real window, two figures in one run over one
generated shoot-day folder of four cameras (H.264 with AAC and a start timecode, as cameras
write them):

  - a 4-pane local render of the whole take through the page (its `multicam_render_local`
    command and its reading of every progress line, as the export run's render step makes it)
    against `velkora-core invoke multicam_render_local` with the same request; the sides take
    turns going first;
  - the frames the page paints per second while the workspace plays, with the export panel and
    its mock-up open against closed.

    python3 benchmarks/local_multiview_export.py --app build/velkora --core build/velkora-core
        [--seconds 60] [--size 640x360] [--rounds 3] [--window-ms 5000]

Prints each side's median render time and their ratio (goal 1.05 or less), and the painted
frame rates and their ratio (goal 0.9 or more). Not a test: it never fails on the figures.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'desktop'))
from desktop_session import DesktopSession  # noqa: E402
from media_page import bundled_script  # noqa: E402

SHOOT_DATE = '2025-03-04'
ROLLS = ['A', 'B', 'C', 'D']
START_TC = '10:00:00:00'
FPS = 25
# A deadline against a hang only, below the WebDriver client's 150 s wait for an answer; a
# render is waited for in as many such waits as it takes, up to RENDER_DEADLINE_S.
PAGE_DEADLINE_MS = 120_000
RENDER_DEADLINE_S = 1800

OPEN_LOCAL = r"""
const [folder, deadline] = arguments;
await window.velkoraLocalMultiview.showLocal(folder);
await __t.until(() => document.querySelector('.mvw[data-view="playing"] .tb-play') || document.querySelector('.lmv-error, .lmv-empty'), deadline);
const failed = document.querySelector('.lmv-error, .lmv-empty');
if (failed) throw new Error(failed.textContent);
// Playable once every pane has its source.
const loading = () => /Loading source|Preparing content|Configuring video/.test(document.querySelector('.mvw').innerText);
await __t.until(() => !loading(), deadline).catch(() => { throw new Error('the panes never loaded'); });
"""

# Starts playback with the play control `selector`, counts the painted frames over `ms`, and
# pauses again.
PLAYING_FPS = r"""
const [selector, ms, deadline] = arguments;
const play = () => document.querySelector(selector);
const playing = () => play()?.getAttribute('aria-label') === 'Pause' || play()?.title === 'Pause';
await __t.until(() => play() && !play().disabled, deadline);
play().click();
await __t.until(playing, deadline).catch(() => { throw new Error(`${selector} never played`); });
const fps = await window.velkoraLocalMultiview.paintedFps(ms);
play().click();
await __t.until(() => !playing(), deadline);
return fps;
"""

OPEN_PANEL = r"""
const [deadline] = arguments;
await __t.until(() => window.velkoraLocalMultiview.openMulticamExport() && document.querySelector('.mce-mockup'), deadline)
  .catch(() => { throw new Error('no export panel with its mock-up'); });
"""


def make_shoot_day(folder, seconds, size):
    """The shoot-day folder: one clip per camera, each its own test picture and tone."""
    day = os.path.join(folder, SHOOT_DATE)
    paths = []
    for i, roll in enumerate(ROLLS):
        os.makedirs(os.path.join(day, roll))
        path = os.path.join(day, roll, f'{roll}001.mp4')
        subprocess.run(['ffmpeg', '-v', 'error', '-y',
                        '-f', 'lavfi', '-i', f'testsrc2=s={size}:r={FPS}:d={seconds}',
                        '-f', 'lavfi', '-i', f'sine=f={440 + 110 * i}:r=48000:d={seconds}',
                        '-vf', f'hue=h={90 * i}', '-ac', '2',
                        '-c:v', 'libx264', '-preset', 'veryfast',
                        '-g', str(FPS), '-c:a', 'aac', '-timecode', START_TC, '-shortest', path],
                       check=True, timeout=600)
        paths.append(path)
    return day, paths


def render_request(paths, seconds, output, job):
    """What the export run asks of `multicam_render_local` for the whole take, one pane a camera."""
    return {
        'panes': [{'label': roll,
                   'segments': [{'path': path, 'sourceStartSec': 0, 'durationSec': seconds}]}
                  for roll, path in zip(ROLLS, paths)],
        'outputPath': output,
        'outputFps': FPS,
        'burnInCameraNames': True,
        'burnTcStartSec': 36_000,
        'containerTcStartSec': 36_000,
        'cameraCorner': 'top-left',
        'tcCorner': 'bottom-right',
        'videoBitrateKbps': 20_000,
        'audioBitrateKbps': 192,
        'videoEncoder': 'auto',
        'audioMode': 'single-source',
        'audioPaneIndex': 0,
        'jobId': job,
    }


def by_command(core, request):
    start = time.monotonic()
    arguments = json.dumps({'request': json.dumps(request)})
    done = subprocess.run([core, 'invoke', 'multicam_render_local', arguments],
                          capture_output=True, text=True, timeout=RENDER_DEADLINE_S)
    ms = (time.monotonic() - start) * 1000
    answer = json.loads(done.stdout.strip().splitlines()[-1]) if done.stdout.strip() else {}
    if 'ok' not in answer or not os.path.isfile(request['outputPath']):
        raise RuntimeError('multicam_render_local failed: '
                           f'{done.stdout[-2000:]}{done.stderr[-2000:]}')
    return ms


RENDER_DONE = r"""
const [deadline] = arguments;
await __t.until(() => window.__render.done, deadline).catch(() => null);
return window.__render.done;
"""


def in_page(session, request):
    session.run('''window.__render = {done: null};
        window.velkoraLocalMultiview.renderLocal(arguments[0]).then(
          (got) => (window.__render.done = got), (e) => (window.__render.done = {error: String(e)}));''',
                request)
    got = None
    for _ in range(RENDER_DEADLINE_S * 1000 // PAGE_DEADLINE_MS):
        got = session.run(RENDER_DONE, PAGE_DEADLINE_MS)
        if got:
            break
    if not got or not got.get('complete') or not os.path.isfile(request['outputPath']):
        raise RuntimeError(f'the page\'s render did not complete: {got}')
    return got['ms']


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--app', required=True, help='the velkora executable')
    parser.add_argument('--core', required=True, help='the velkora-core executable')
    parser.add_argument('--seconds', type=int, default=60)
    parser.add_argument('--size', default='640x360')
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--window-ms', type=int, default=5000)
    args = parser.parse_args()

    web = os.path.join(HERE, '..', 'web')
    tmp = tempfile.mkdtemp(prefix='velkora-local-export-bench-')
    try:
        day, paths = make_shoot_day(os.path.join(tmp, 'rushes'), args.seconds, args.size)
        script = bundled_script(web, 'localMultiviewBundle.mjs', os.path.join(tmp, 'bundle'))
        core = os.path.abspath(args.core)
        out = os.path.join(tmp, 'renders')
        os.makedirs(out)
        print(f'cores: {os.cpu_count()}; 4 cameras of {args.seconds} s at {args.size}, {FPS} fps; '
              f'{args.rounds} round(s), medians')
        times = {'command': [], 'page': []}
        with DesktopSession(os.path.abspath(args.app)) as s:
            s.post('timeouts', {'script': PAGE_DEADLINE_MS + 20_000})
            s.run("await __t.until(() => document.readyState === 'complete', 30000);")
            s.run(script + '\nreturn null;')
            for r in range(args.rounds):
                for side in (['command', 'page'] if r % 2 == 0 else ['page', 'command']):
                    output = os.path.join(out, f'{side}-{r}.mp4')
                    request = render_request(paths, args.seconds, output, f'bench-{side}-{r}')
                    if side == 'command':
                        times[side].append(by_command(core, request))
                    else:
                        times[side].append(in_page(s, request))

            s.run(OPEN_LOCAL, day, PAGE_DEADLINE_MS)
            closed = s.run(PLAYING_FPS, '.tb-play', args.window_ms, PAGE_DEADLINE_MS)
            s.run(OPEN_PANEL, PAGE_DEADLINE_MS)
            opened = s.run(PLAYING_FPS, '.mce-play', args.window_ms, PAGE_DEADLINE_MS)
        command, page = (statistics.median(times[k]) for k in ('command', 'page'))
        print(f'  velkora-core invoke multicam_render_local   {command:8.0f} ms')
        print(f'  page multicam_render_local                  {page:8.0f} ms')
        print(f'  ratio page / command line                   {page / command:8.2f}'
              '   (goal 1.05 or less)')
        print(f'  painted fps, export panel closed            {closed:8.1f}')
        print(f'  painted fps, export panel and mock-up open  {opened:8.1f}')
        print(f'  ratio open / closed                         {opened / closed:8.2f}'
              '   (goal 0.9 or more)')
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    main()
