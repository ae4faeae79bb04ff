#!/usr/bin/env python3
"""Playback of the single-clip player in a real window against a bare <video> element playing
the same file in the same run: painted frames per second (frames the element presents, counted
by its frame callback, over the wall time of one pass through the file) of

  - a <video> element with nothing else on the page (the baseline);
  - the player with the diagnostics trace off (its frame loop traces to in-page listeners only);
  - the player with the diagnostics trace on (each painted frame also goes to the core's file);

printed as ratios to the baseline (the goal is 0.95 or more). Not a test: it prints figures and
never fails on them.

    python3 benchmarks/single_clip_playback.py --app build/velkora [--size 1920x1080] [--runs 3]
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

# In the page: one pass of a bare <video> through the file, its presented frames counted.
BARE_VIDEO = r"""
const [src] = arguments;
const v = document.createElement('video');
v.playsInline = true;
v.preload = 'auto';
Object.assign(v.style, {position: 'fixed', inset: '0', width: '100%', height: '100%', zIndex: '2147483001', background: '#000'});
document.body.append(v);
try {
  await window.velkoraSingleClip.setMediaSource(v, src);
  await __t.until(() => v.readyState >= 2 || v.error, 60000);
  if (v.error) throw new Error('video failed: ' + v.error.message);
  let presented = 0;
  const count = () => { presented++; if (!v.ended) v.requestVideoFrameCallback(count); };
  v.requestVideoFrameCallback(count);
  const t0 = performance.now();
  await v.play();
  await __t.until(() => v.ended, 120000);
  return {frames: presented, wallMs: performance.now() - t0};
} finally {
  v.remove();
}
"""

# In the page: one pass of the player through the same file, its painted frames counted from its
# own frame loop's traces; `traced` runs it with the core's trace file open.
PLAYER = r"""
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
  // Whatever the loaded element painted so far is not part of the pass.
  await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
  painted = 0;
  const t0 = performance.now();
  api.play();
  await __t.until(() => video.ended || !api.state().playing && api.state().currentTimeMs > 0, 120000);
  return {frames: painted, wallMs: performance.now() - t0};
} finally {
  stop();
  api.destroy();
  if (traced) await v.trace.stopTrace();
}
"""


def fps(run):
    return run['frames'] / max(run['wallMs'] / 1000, 1e-9)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--app', required=True, help='the velkora executable')
    parser.add_argument('--size', default='1920x1080')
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
        figures = {'<video>': [], 'player, trace off': [], 'player, trace on': []}
        # Both play their sound, into a null sink.
        pulse, server = start_null_sink(tmp)
        with DesktopSession(os.path.abspath(args.app), extra_env=null_sink_env(server)) as s:
            s.run("await __t.until(() => document.readyState === 'complete', 30000);")
            s.run(script + '\nreturn null;')
            for _ in range(args.runs):
                figures['<video>'].append(fps(s.run(BARE_VIDEO, src)))
                figures['player, trace off'].append(fps(s.run(PLAYER, src, False)))
                figures['player, trace on'].append(fps(s.run(PLAYER, src, True)))
        stop_null_sink(pulse)
        baseline = max(sum(figures['<video>']) / len(figures['<video>']), 1e-9)
        for name, runs in figures.items():
            mean = sum(runs) / len(runs)
            print(f'  {name:18s} {mean:6.1f} fps  (runs: {", ".join(f"{r:.1f}" for r in runs)});'
                  f'  ratio to <video> {mean / baseline:4.2f}')
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    main()
