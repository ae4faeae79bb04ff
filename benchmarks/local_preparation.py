#!/usr/bin/env python3
"""The local multiview's preparation of a shoot in a real window: the page's `prepareLocalClips`
(the core's fragmented copy of every file through `fragment_mp4`, then every file's start
timecode through `ffprobe_file`, under one limiter of core calls) against `velkora-core invoke
fragment_mp4` run as that many processes at a time over as many files, in the same run. Each
round gives each side fresh copies of one generated camera file (a plain MP4 with a timecode, as
cameras write them), so that neither finds a copy or a probe in the core's caches; the sides take
turns going first.

    python3 benchmarks/local_preparation.py --app build/velkora --core build/velkora-core
        [--files 48] [--parallel 8] [--rounds 3]

Prints each side's median time, the page's time until its last copy was made, the ratio of the
page to the command line (goal 1.2 or less) and that of the page's copies alone, the same work
as the command line's. Not a test: it never fails on the figures.
"""

import argparse
import concurrent.futures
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
from media_page import bundled_script, make_fixtures  # noqa: E402

CAMERA_FILE = 'h264-plain-tc01s'
# Files of each side that are prepared, unmeasured, before the rounds: the web view's and the
# core's first calls set up what later ones reuse.
WARM_UP_FILES = 2

# In the page: one preparation of `paths`, `parallel` core calls at a time; answers its time,
# the time until its last fragmented copy, and what it prepared.
PREPARE = r"""
const [paths, parallel] = arguments;
const v = window.velkoraMultiview;
let copied = 0;
const start = performance.now();
const prepared = await v.prepareLocalClips(paths, () => (copied = performance.now()), v.concurrencyLimiter(parallel));
const end = performance.now();
return {ms: end - start, copiesMs: copied - start, src: prepared.src, tc: prepared.tc};
"""


def fresh_copies(source, folder, count):
    """`count` copies of `source` in a new `folder`: files the core has never seen."""
    os.makedirs(folder)
    paths = [os.path.join(folder, f'cam-{i:03}.mp4') for i in range(count)]
    for path in paths:
        shutil.copyfile(source, path)
    return paths


def fragment_by_command(core, env, path):
    done = subprocess.run([core, 'invoke', 'fragment_mp4', json.dumps({'src': path})], env=env,
                          capture_output=True, text=True, timeout=600)
    answer = json.loads(done.stdout.strip().splitlines()[-1]) if done.stdout.strip() else {}
    if 'ok' not in answer:
        raise RuntimeError(f'fragment_mp4 of {path} failed: {done.stdout}{done.stderr}')
    return answer['ok']


def by_command(core, env, paths, parallel):
    """Wall time (ms) of `velkora-core invoke fragment_mp4` over `paths`, `parallel` at a time."""
    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
        copies = list(pool.map(lambda p: fragment_by_command(core, env, p), paths))
    ms = (time.monotonic() - start) * 1000
    if len(set(copies)) != len(paths) or any(c in paths for c in copies):
        raise RuntimeError(f'the command line made no copy of each file: {copies}')
    return ms


def in_page(session, paths, parallel):
    got = session.run(PREPARE, paths, parallel)
    if len(got['src']) != len(paths) or len(set(got['src'])) != len(paths):
        raise RuntimeError(f'the page prepared {len(got["src"])} of {len(paths)} files')
    if set(got['tc']) != {36_001_000}:
        raise RuntimeError(f'the page read other timecodes: {sorted(set(got["tc"]))}')
    return got


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--app', required=True, help='the velkora executable')
    parser.add_argument('--core', required=True, help='the velkora-core executable')
    parser.add_argument('--files', type=int, default=48)
    parser.add_argument('--parallel', type=int, default=8)
    parser.add_argument('--rounds', type=int, default=3)
    args = parser.parse_args()

    web = os.path.join(HERE, '..', 'web')
    tmp = tempfile.mkdtemp(prefix='velkora-local-prep-bench-')
    try:
        source = make_fixtures(web, os.path.join(tmp, 'media'), [CAMERA_FILE])[CAMERA_FILE]
        script = bundled_script(web, 'multiviewBundle.mjs', os.path.join(tmp, 'bundle'))
        # The command line's copies go to a data folder of its own.
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(tmp, 'command-data'))
        core = os.path.abspath(args.core)
        print(f'cores: {os.cpu_count()}; {args.files} files ({os.path.getsize(source)} bytes each: '
              f'256x144, 80 frames, plain H.264 with a timecode), {args.parallel} at a time; '
              f'{args.rounds} round(s), medians')
        command_ms, page_ms, copies_ms = [], [], []
        with DesktopSession(os.path.abspath(args.app)) as s:
            s.run("await __t.until(() => document.readyState === 'complete', 30000);")
            s.run(script + '\nreturn null;')
            by_command(core, env, fresh_copies(source, os.path.join(tmp, 'warm-command'),
                                               WARM_UP_FILES), args.parallel)
            in_page(s, fresh_copies(source, os.path.join(tmp, 'warm-page'), WARM_UP_FILES),
                    args.parallel)
            for r in range(args.rounds):
                sides = ['command', 'page'] if r % 2 == 0 else ['page', 'command']
                for side in sides:
                    paths = fresh_copies(source, os.path.join(tmp, f'round-{r}-{side}'), args.files)
                    if side == 'command':
                        command_ms.append(by_command(core, env, paths, args.parallel))
                    else:
                        got = in_page(s, paths, args.parallel)
                        page_ms.append(got['ms'])
                        copies_ms.append(got['copiesMs'])
        command, page, copies = (statistics.median(v) for v in (command_ms, page_ms, copies_ms))
        print(f'  velkora-core invoke fragment_mp4   {command:8.0f} ms')
        print(f'  page prepareLocalClips             {page:8.0f} ms   (copies made after '
              f'{copies:.0f} ms, then the timecodes)')
        print(f'  ratio page / command line          {page / command:8.2f}   (goal 1.2 or less)')
        print(f'  ratio page copies / command line   {copies / command:8.2f}   (the same work on each side)')
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    main()
