#!/usr/bin/env python3
"""Playback of the multicam player in a real window with 1, 2, 4 and 9 panes of one file, for
H.264 all-intra, H.264 long-GOP and HEVC 10-bit material, each figure beside baselines measured
in the same run:

  - painted frames per second (all panes together) and dropped frames, from the page's
    playback diagnostics counters, as a ratio to N x the one-pane figure and to N x a <video>
    element playing the same file;
  - the time from a seek until every pane has painted the new position, p50 and p95, as a
    ratio to the one-pane figure and to a <video> element's seek (until its next frame).

    python3 benchmarks/multicam_playback.py --app build/velkora [--size 1280x720]

Fixtures: 80 frames (3.2 s) at 25 fps with grain. Not a test: it prints figures and ratios and
never fails on them. The audio context stays suspended without a click, so the show clock runs
on the wall clock, as it does in any automated run.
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
from media_page import asset_url  # noqa: E402
from player_journeys import player_script  # noqa: E402

FIXTURES = ('h264-intra', 'h264-gop', 'hevc10-intra')
PANES = (1, 2, 4, 9)
SEEKS = (400, 2400, 800, 2000, 1200, 2800, 200, 1600, 3000, 600)

# In the page: N panes of `src`; plays the whole file once. The player stays mounted for the
# seeks, each timed by a call of its own (nine slow panes can take long over ten seeks).
PLAYER_RUN = r"""
const [src, n] = arguments;
const P = window.velkoraPlayer;
const diag = P.playback.playbackDiagnostics;
P.playback.startPlaybackDiagnostics();
const api = await P.mountPlayer({sources: Array(n).fill(src)});
const painted = [];
const stop = P.trace.onTraceEvent((c, name, props) => {
  if (name === 'frame_painted') painted.push([props.paneIdx, props.showTimeMs, performance.now()]);
});
window.__bench = {api, painted, n, close: () => { stop(); api.destroy(); }};
await __t.until(() => api.state().durationMs > 0, 60000);
await __t.until(() => Array.from({length: n}, (_, i) => api.paneFingerprint(i)).every(Boolean), 60000)
  .catch(() => { throw new Error('the panes never painted'); });
return null;
"""

# In the page: the mounted player plays the whole file once.
PLAYER_PLAY = r"""
const P = window.velkoraPlayer;
const diag = P.playback.playbackDiagnostics;
const {api} = window.__bench;
const duration = api.state().durationMs;
const frames0 = diag.paintedFrames, dropped0 = diag.droppedFrames;
const t0 = performance.now();
api.play();
await __t.until(() => api.state().currentTimeMs >= duration - 1, 120000)
  .catch(() => { api.pause(); throw new Error('playback did not reach the end in 120 s'); });
const wallMs = performance.now() - t0;
api.pause();
return {wallMs, frames: diag.paintedFrames - frames0, dropped: diag.droppedFrames - dropped0, duration};
"""

# In the page: one seek of the mounted player, timed until every pane has painted it.
PLAYER_SEEK = r"""
const [at] = arguments;
const {api, painted, n} = window.__bench;
painted.length = 0;
const t = performance.now();
api.seekMs(at);
const at_ = () => painted.filter(([, s]) => s === at);
await __t.until(() => new Set(at_().map(([i]) => i)).size === n, 120000)
  .catch(() => { throw new Error('a seek was not painted in 120 s'); });
return Math.max(...at_().map(([, , w]) => w)) - t;
"""

# In the page: a <video> element playing the same file through the loopback media server,
# then seeking to each position until its next frame is presented.
VIDEO_RUN = r"""
const [src, seeks] = arguments;
const v = document.createElement('video');
v.muted = true;
v.playsInline = true;
Object.assign(v.style, {position: 'fixed', inset: '0', width: '100%', height: '100%', zIndex: '2147483001'});
document.body.append(v);
try {
  const where = () => JSON.stringify({src: v.currentSrc, readyState: v.readyState, networkState: v.networkState,
                                       currentTime: v.currentTime, error: v.error && v.error.message});
  v.preload = 'auto';
  await window.velkoraPlayer.setMediaSource(v, src);
  await __t.until(() => v.readyState >= 2 || v.error, 60000).catch(() => { throw new Error('never loaded: ' + where()); });
  if (v.error) throw new Error('video failed: ' + where());
  // Frames presented, counted as the element presents them (this web view's playback quality
  // counts none); without the callback, the time played at the file's rate.
  let presented = 0;
  const count = () => { presented++; v.requestVideoFrameCallback(count); };
  if (v.requestVideoFrameCallback) v.requestVideoFrameCallback(count);
  const q0 = v.getVideoPlaybackQuality();
  const t0 = performance.now();
  await v.play();
  // A stalled element is measured over what it showed in 20 s.
  const stalled = await __t.until(() => v.ended, 20000).then(() => false, () => true);
  const wallMs = performance.now() - t0;
  v.pause();
  const q1 = v.getVideoPlaybackQuality();
  const frames = v.requestVideoFrameCallback ? presented : Math.round(v.currentTime * 25);
  const nextFrame = () => new Promise((ok) =>
    v.requestVideoFrameCallback ? v.requestVideoFrameCallback(() => ok()) : v.addEventListener('seeked', ok, {once: true}));
  const seekMs = [];
  for (const at of seeks) {
    const t = performance.now();
    const shown = nextFrame();
    v.currentTime = at / 1000;
    await Promise.race([shown, new Promise((_, fail) => setTimeout(() => fail(new Error('seek never showed: ' + where())), 30000))]);
    seekMs.push(performance.now() - t);
  }
  return {wallMs, frames,
          dropped: q1.droppedVideoFrames - q0.droppedVideoFrames, seekMs, stalled};
} finally {
  v.remove();
}
"""


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--app', required=True, help='the velkora executable')
    parser.add_argument('--size', default='1280x720')
    args = parser.parse_args()

    web = os.path.join(HERE, '..', 'web')
    tmp = tempfile.mkdtemp(prefix='velkora-multicam-bench-')
    try:
        made = subprocess.run(['node', os.path.join(web, 'test', 'media', 'fixtures.mjs'),
                               os.path.join(tmp, 'media'), '--size', args.size, '--textured',
                               *FIXTURES], capture_output=True, text=True, check=True)
        fixtures = json.loads(made.stdout.strip().splitlines()[-1])
        script = player_script(web, os.path.join(tmp, 'bundle'))
        print(f'cores: {os.cpu_count()}; fixtures: {args.size}, 80 frames at 25 fps; '
              f'{len(SEEKS)} seeks per run')
        with DesktopSession(os.path.abspath(args.app)) as s:
            s.run("await __t.until(() => document.readyState === 'complete', 30000);")
            s.run(script + '\nreturn null;')
            for name in FIXTURES:
                src = asset_url(fixtures[name])
                video = s.run(VIDEO_RUN, src, list(SEEKS))
                video_fps = max(video['frames'] / (video['wallMs'] / 1000), 1e-9)
                video_seek = percentile(video['seekMs'], 0.5)
                print(f'\n{name}')
                print(f'  <video>   {video_fps:6.1f} fps, {video["dropped"]} dropped'
                      f'{" (stalled)" if video["stalled"] else ""};'
                      f'  seek p50 {video_seek:6.1f} ms  p95 {percentile(video["seekMs"], 0.95):6.1f} ms')
                one = None
                for n in PANES:
                    try:
                        s.run(PLAYER_RUN, src, n)
                        run = s.run(PLAYER_PLAY)
                        run['seekMs'] = [s.run(PLAYER_SEEK, at) for at in SEEKS]
                    except AssertionError as failure:
                        print(f'  {n} panes   did not finish: {str(failure).splitlines()[0]}')
                        s.run('window.__bench && window.__bench.close();')
                        continue
                    s.run('window.__bench.close();')
                    fps = run['frames'] / (run['wallMs'] / 1000)
                    p50, p95 = percentile(run['seekMs'], 0.5), percentile(run['seekMs'], 0.95)
                    if one is None:
                        one = (max(fps, 1e-9), max(p50, 1e-9))
                    to_video = 'n/a (the element stalled)' if video['stalled'] else f'{fps / (n * video_fps):4.2f}'
                    print(f'  {n} pane{"s" if n > 1 else " "}   {fps:6.1f} fps ({fps / n:5.1f} a pane), '
                          f'{run["dropped"]:4d} dropped;  ratio to {n} x one pane {fps / (n * one[0]):4.2f}, '
                          f'to {n} x <video> {to_video};  seek p50 {p50:6.1f} ms '
                          f'p95 {p95:6.1f} ms, ratio to one pane {p50 / one[1]:4.2f}, '
                          f'to <video> {p50 / video_seek:4.2f}')
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    main()
