#!/usr/bin/env python3
"""Playback of the single-clip player in a real window against a bare <video> element playing
the same file in the same run: painted frames per second (frames the element presents, counted
by its frame callback, over the wall time of one pass through the file) of

  - a <video> element with nothing else on the page (the baseline);
  - the player with the diagnostics trace off (its frame loop traces to in-page listeners only);
  - the player with the diagnostics trace on (each painted frame also goes to the core's file);

printed as ratios to the baseline (the goal is 0.95 or more). Both play muted: without a click the
web view starts only muted elements. Not a test: it prints figures and never fails on them.

    python3 benchmarks/single_clip_playback.py --app build/velkora [--size 640x360] [--runs 3]

On this machine's software decoding, 720p grain already stalls the web view's own playback (every
pass, the bare element's too), so the default is smaller.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'desktop'))
from desktop_session import DesktopSession  # noqa: E402
from journey_support import null_sink_env, start_null_sink, stop_null_sink  # noqa: E402
from media_page import asset_url  # noqa: E402
from single_clip_journeys import single_clip_script  # noqa: E402

FIXTURE = 'h264-gop-10s'

# Both passes end at the same media time, short of the end of the file (where a fragmented file's
# last fragment may be read late); a pass that stalls is measured over what it showed in 40 s.
END_S = 8.5
LONGEST_MS = 40_000

# In the page: one pass of a bare <video> through the file, its presented frames counted.
BARE_VIDEO = f'const END_S = {END_S}, LONGEST_MS = {LONGEST_MS};\n' + r"""
const [src] = arguments;
const v = document.createElement('video');
v.muted = true;
v.playsInline = true;
v.preload = 'auto';
Object.assign(v.style, {position: 'fixed', inset: '0', width: '100%', height: '100%', zIndex: '2147483001', background: '#000'});
document.body.append(v);
try {
  await window.velkoraSingleClip.setMediaSource(v, src);
  await __t.until(() => v.readyState >= 2 || v.error, 60000);
  if (v.error) throw new Error('video failed: ' + v.error.message);
  let presented = 0;
  let stop = false;
  const count = () => { presented++; if (!stop) v.requestVideoFrameCallback(count); };
  v.requestVideoFrameCallback(count);
  const t0 = performance.now();
  await v.play();
  const stalled = await __t.until(() => v.currentTime >= END_S || v.ended, LONGEST_MS).then(() => false, () => true);
  const wallMs = performance.now() - t0;
  stop = true;
  v.pause();
  return {frames: presented, wallMs, stalled};
} finally {
  v.remove();
}
"""

# In the page: one pass of the player through the same file, its painted frames counted from its
# own frame loop's traces; `traced` runs it with the core's trace file open.
PLAYER = f'const END_S = {END_S}, LONGEST_MS = {LONGEST_MS};\n' + r"""
const [src, traced] = arguments;
const v = window.velkoraSingleClip;
if (traced) await v.trace.startTrace();
const api = await v.mountSingleClip({src});
let painted = 0;
const stop = v.trace.onTraceEvent((c, name) => { if (name === 'frame_painted') painted++; });
try {
  await __t.until(() => api.state().ready.length > 0 || api.state().errors.length > 0, 60000);
  if (api.state().errors.length) throw new Error('player failed: ' + api.state().errors[0]);
  const video = api.video();
  video.muted = true;
  // Whatever the loaded element painted so far is not part of the pass.
  await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
  painted = 0;
  const t0 = performance.now();
  api.play();
  const stalled = await __t.until(() => video.currentTime >= END_S || video.ended, LONGEST_MS).then(() => false, () => true);
  const wallMs = performance.now() - t0;
  const frames = painted;
  api.pause();
  return {frames, wallMs, stalled};
} finally {
  stop();
  api.destroy();
  if (traced) await v.trace.stopTrace();
}
"""


def fps(run):
    return run['frames'] / max(run['wallMs'] / 1000, 1e-9), run['stalled']


def run_passes(app, env, script, src, runs):
    figures = {'<video>': [], 'player, trace off': [], 'player, trace on': []}
    with DesktopSession(app, extra_env=env) as s:
        s.run("await __t.until(() => document.readyState === 'complete', 30000);")
        s.run(script + '\nreturn null;')
        # The first pass of a session also sets up the web view's media pipeline: not counted.
        s.run(BARE_VIDEO, src)
        for _ in range(runs):
            figures['<video>'].append(fps(s.run(BARE_VIDEO, src)))
            figures['player, trace off'].append(fps(s.run(PLAYER, src, False)))
            figures['player, trace on'].append(fps(s.run(PLAYER, src, True)))
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--app', required=True, help='the velkora executable')
    parser.add_argument('--size', default='640x360')
    parser.add_argument('--runs', type=int, default=3)
    args = parser.parse_args()

    web = os.path.join(HERE, '..', 'web')
    tmp = tempfile.mkdtemp(prefix='velkora-single-clip-bench-')
    try:
        made = subprocess.run(['node', os.path.join(web, 'test', 'media', 'fixtures.mjs'),
                               os.path.join(tmp, 'media'), '--size', args.size, '--textured',
                               FIXTURE], capture_output=True, text=True, check=True)
        src = asset_url(json.loads(made.stdout.strip().splitlines()[-1])[FIXTURE])
        script = single_clip_script(web, os.path.join(tmp, 'bundle'))
        print(f'cores: {os.cpu_count()}; fixture: {args.size}, 250 frames at 25 fps; '
              f'{args.runs} passes each, alternating')
        # Without a sound device the web view's pipelines stall: a null sink stands in for one.
        pulse, server = start_null_sink(tmp)
        try:
            figures = run_passes(os.path.abspath(args.app), null_sink_env(server), script, src, args.runs)
        finally:
            stop_null_sink(pulse)
        baseline = max(sum(r for r, _ in figures['<video>']) / len(figures['<video>']), 1e-9)
        for name, runs in figures.items():
            mean = sum(r for r, _ in runs) / len(runs)
            listed = ', '.join(f'{r:.1f}{" (stalled)" if stalled else ""}' for r, stalled in runs)
            print(f'  {name:18s} {mean:6.1f} fps  (runs: {listed});  ratio to <video> {mean / baseline:4.2f}')
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    main()
