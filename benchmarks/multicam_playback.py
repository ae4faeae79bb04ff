#!/usr/bin/env python3
"""Playback of the multicam player in a real window with 1, 2, 4 and 9 panes of one file, for
H.264 long-GOP, H.264 all-intra and HEVC 10-bit material, each figure beside baselines measured
in the same run and page session:

  - the minimal loop (benchmarks/minimal_multicam_loop.js): N `VideoDecoder`s fed from their
    output callbacks 8 frames ahead, frames queued per pane, each animation frame painting every
    pane's newest due frame, no audio elements, smoothing "low";
  - a `<video>` element playing and seeking the same file.

For each it prints the painted frames per second (all panes together; the player's from its
playback diagnostics counters, with their dropped frames), the frames never painted, the time
from a seek until every pane has painted the new position (p50 and p95; the player's from its
"frame_painted" traces), and the ratios player/minimal loop.

    python3 benchmarks/multicam_playback.py --app build/velkora [--size 1280x720]
        [--materials h264-gop,h264-intra,hevc10-intra] [--panes 1,2,4,9] [--seeks 10]

Fixtures: 80 frames (3.2 s) at 25 fps with grain, sound included. Not a test: it prints figures
and ratios and never judges them. A configuration that fails or does not finish in time is
reported and the run goes on; the exit status says whether every one finished. The audio
context stays suspended without a click, so the player's show clock runs on the wall clock, as
it does in any automated run.
"""

import argparse
import base64
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'desktop'))
from desktop_session import DesktopSession, WebDriverError  # noqa: E402
from journey_support import null_sink_env, start_null_sink, stop_null_sink  # noqa: E402
from media_page import asset_url, bundled_script, make_fixtures  # noqa: E402

MATERIALS = {'h264-gop': 'H.264 long-GOP', 'h264-intra': 'H.264 all-intra',
             'hevc10-intra': 'HEVC 10-bit all-intra'}
SEEKS = (400, 2400, 800, 2000, 1200, 2800, 200, 1600, 3000, 600)
# Every wait in the page ends well before WebDriver's own script time-out (120 s), so that a
# slow configuration is reported by the page and the session goes on.
STEP_DEADLINE_MS = 60_000

# In the page: N panes of `src` in the player, until every pane has painted. The player stays
# mounted for the play and the seeks, each a call of its own.
PLAYER_MOUNT = r"""
const [src, n, deadlineMs] = arguments;
const P = window.velkoraPlayer;
P.playback.startPlaybackDiagnostics();
const api = await P.mountPlayer({sources: Array(n).fill(src)});
const painted = [];
const stop = P.trace.onTraceEvent((c, name, props) => {
  if (name === 'frame_painted') painted.push([props.paneIdx, props.showTimeMs, performance.now()]);
});
window.__bench = {api, painted, n, close: () => { stop(); api.destroy(); }};
const ready = () => api.state().durationMs > 0 &&
  Array.from({length: n}, (_, i) => api.paneFingerprint(i)).every(Boolean);
await __t.until(ready, deadlineMs).catch(() => {
  throw new Error(`the panes did not paint in ${deadlineMs / 1000} s: ` + JSON.stringify(api.state().errors));
});
return null;
"""

# In the page: the mounted player plays the whole file once.
PLAYER_PLAY = r"""
const [deadlineMs] = arguments;
const diag = window.velkoraPlayer.playback.playbackDiagnostics;
const {api} = window.__bench;
const duration = api.state().durationMs;
const frames0 = diag.paintedFrames, dropped0 = diag.droppedFrames;
const t0 = performance.now();
api.play();
await __t.until(() => api.state().currentTimeMs >= duration - 1, duration + deadlineMs)
  .catch(() => { throw new Error(`playback did not reach the end in ${(duration + deadlineMs) / 1000} s`); })
  .finally(() => api.pause());
const wallMs = performance.now() - t0;
return {wallMs, frames: diag.paintedFrames - frames0, dropped: diag.droppedFrames - dropped0};
"""

# In the page: one seek of the mounted player, timed until every pane has painted it.
PLAYER_SEEK = r"""
const [at, deadlineMs] = arguments;
const {api, painted, n} = window.__bench;
painted.length = 0;
const t = performance.now();
api.seekMs(at);
const at_ = () => painted.filter(([, s]) => s === at);
await __t.until(() => new Set(at_().map(([i]) => i)).size === n, deadlineMs)
  .catch(() => { throw new Error(`a seek was not painted in ${deadlineMs / 1000} s`); });
return Math.max(...at_().map(([, , w]) => w)) - t;
"""

CLOSE = 'if (window.__bench) { const b = window.__bench; window.__bench = null; b.close(); }'

# In the page: the minimal loop's panes of `src`, until every pane has painted. The whole file is
# read over the bridge first, once for all its runs.
MINIMAL_MOUNT = r"""
const [src, track, n, deadlineMs] = arguments;
if (window.__minimalSrc !== src) {
  window.__minimalSrc = null;
  const size = JSON.parse((await __t.invoke('local_file_size', {src})).body);
  const bytes = new Uint8Array(size);
  for (let at = 0; at < size;) {
    const r = await __t.invoke('read_local_range', {src, start: at, length: Math.min(size - at, 32 << 20)});
    if (r.status !== 200 || !r.body.length) throw new Error('read_local_range: ' + r.status);
    bytes.set(r.body, at);
    at += r.body.length;
  }
  window.__minimalBytes = bytes;
  window.__minimalSrc = src;
}
const loop = window.velkoraMinimalLoop.mount(track, window.__minimalBytes, n);
window.__bench = {loop, close: () => loop.close()};
await loop.seek(0, deadlineMs);
return loop.canvasSize;
"""

MINIMAL_PLAY = r"""
const [durationMs, deadlineMs] = arguments;
return await window.__bench.loop.play(0, durationMs, durationMs + deadlineMs);
"""

MINIMAL_SEEK = r"""
const [at, deadlineMs] = arguments;
return await window.__bench.loop.seek(at, deadlineMs);
"""

# In the page: a <video> element playing the same file through the loopback media server,
# then seeking to each position until its next frame is presented.
VIDEO_RUN = r"""
const [src, seeks, deadlineMs] = arguments;
const v = document.createElement('video');
v.muted = true;
v.playsInline = true;
Object.assign(v.style, {position: 'fixed', inset: '0', width: '100%', height: '100%', zIndex: '2147483003'});
document.body.append(v);
// Loading, playing and all the seeks together stay within WebDriver's script time-out.
const loadMs = deadlineMs / 2;
let seeksUntil = 0;
const within = (promise, what) => new Promise((ok, fail) => {
  const timer = setTimeout(() => fail(new Error(what + ': ' + where())), Math.max(0, seeksUntil - performance.now()));
  promise.then((v) => { clearTimeout(timer); ok(v); });
});
const where = () => JSON.stringify({readyState: v.readyState, networkState: v.networkState,
                                     currentTime: v.currentTime, error: v.error && v.error.message});
try {
  v.preload = 'auto';
  await window.velkoraPlayer.setMediaSource(v, src);
  await __t.until(() => v.readyState >= 2 || v.error, loadMs).catch(() => { throw new Error('never loaded: ' + where()); });
  if (v.error) throw new Error('video failed: ' + where());
  // Frames presented, counted as the element presents them (this web view's playback quality
  // counts none); without the callback, the time played at the file's rate.
  let presented = 0;
  const count = () => { presented++; v.requestVideoFrameCallback(count); };
  if (v.requestVideoFrameCallback) v.requestVideoFrameCallback(count);
  const q0 = v.getVideoPlaybackQuality();
  const t0 = performance.now();
  // An element that stalls (or never starts) is measured over what it showed in 20 s.
  v.play().catch(() => {});
  const stalled = await __t.until(() => v.ended, 20000).then(() => false, () => true);
  const wallMs = performance.now() - t0;
  v.pause();
  const q1 = v.getVideoPlaybackQuality();
  const frames = v.requestVideoFrameCallback ? presented : Math.round(v.currentTime * 25);
  const nextFrame = () => new Promise((ok) =>
    v.requestVideoFrameCallback ? v.requestVideoFrameCallback(() => ok()) : v.addEventListener('seeked', ok, {once: true}));
  const seekMs = [];
  seeksUntil = performance.now() + deadlineMs;
  for (const at of seeks) {
    const t = performance.now();
    const shown = nextFrame();
    v.currentTime = at / 1000;
    await within(shown, `the seeks did not show in ${deadlineMs / 1000} s`);
    seekMs.push(performance.now() - t);
  }
  return {wallMs, frames, dropped: q1.droppedVideoFrames - q0.droppedVideoFrames, seekMs, stalled};
} finally {
  v.remove();
}
"""


def mp4_boxes(data, start, end):
    """(type, body start, end) of each box in data[start:end]."""
    while start + 8 <= end:
        size, kind = struct.unpack_from('>I4s', data, start)
        header = 8
        if size == 1:
            size, header = struct.unpack_from('>Q', data, start + 8)[0], 16
        elif size == 0:
            size = end - start
        if size < header or start + size > end:
            return
        yield kind.decode('latin1'), start + header, start + size
        start += size


def child(data, span, kind):
    return next(((s, e) for k, s, e in mp4_boxes(data, *span) if k == kind), None)


def hevc_codec_string(entry, hvcc):
    """The codec string of an HEVC sample entry from its hvcC record (ISO/IEC 14496-15, E.3)."""
    space, tier, profile = hvcc[1] >> 6, (hvcc[1] >> 5) & 1, hvcc[1] & 0x1f
    compatibility = int('{:032b}'.format(struct.unpack_from('>I', hvcc, 2)[0])[::-1], 2)
    constraints = list(hvcc[6:12])
    while constraints and constraints[-1] == 0:
        constraints.pop()
    return '.'.join([entry, ('', 'A', 'B', 'C')[space] + str(profile), f'{compatibility:x}',
                     ('H' if tier else 'L') + str(hvcc[12])] + [f'{c:02x}' for c in constraints])


def sample_table(path):
    """The video track of `path` as the minimal loop takes it: codec string, description (the
    sample entry's configuration record, Base64), size, rate, and [byte offset, size, key,
    timestamp µs] per chunk in decode order (ffprobe's packets)."""
    with open(path, 'rb') as f:
        data = f.read()
    moov = child(data, (0, len(data)), 'moov')
    for kind, s, e in mp4_boxes(data, *moov):
        if kind != 'trak':
            continue
        mdia = child(data, (s, e), 'mdia')
        hdlr = child(data, mdia, 'hdlr')
        if data[hdlr[0] + 8:hdlr[0] + 12] != b'vide':
            continue
        stsd = child(data, child(data, child(data, mdia, 'minf'), 'stbl'), 'stsd')
        entry, es, ee = next(mp4_boxes(data, stsd[0] + 8, stsd[1]))
        # A visual sample entry's own fields take 78 bytes before its boxes.
        config = child(data, (es + 78, ee), 'hvcC' if entry in ('hvc1', 'hev1') else 'avcC')
        record = data[config[0]:config[1]]
        break
    else:
        raise RuntimeError(f'{path}: no video track')
    codec = (hevc_codec_string(entry, record) if entry in ('hvc1', 'hev1')
             else f'{entry}.{record[1]:02x}{record[2]:02x}{record[3]:02x}')
    probe = json.loads(subprocess.run(
        ['ffprobe', '-v', 'error', '-select_streams', 'v:0', '-show_entries',
         'stream=width,height,r_frame_rate:packet=pts,pos,size,flags', '-of', 'json', path],
        capture_output=True, text=True, check=True, timeout=120).stdout)
    stream = probe['streams'][0]
    packets = probe['packets']
    num, den = stream['r_frame_rate'].split('/')
    fps = int(num) / int(den)
    # Frames are numbered in presentation order, each at its place on the file's frame grid.
    rank = {i: r for r, i in enumerate(sorted(range(len(packets)), key=lambda i: int(packets[i]['pts'])))}
    return {'codec': codec, 'description': base64.b64encode(record).decode(),
            'width': stream['width'], 'height': stream['height'], 'fps': fps,
            'samples': [[int(p['pos']), int(p['size']), 'K' in p['flags'], round(rank[i] * 1e6 / fps)]
                        for i, p in enumerate(packets)]}


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


class Page:
    """The window the whole run measures in, with the player and the minimal loop injected. A
    WebDriver failure (its own time-out among them) leaves the page in an unknown state: the
    session is started again and the run goes on."""

    def __init__(self, app, scripts, env):
        self.app, self.scripts, self.env = app, scripts, env
        self.s = None
        self.restarts = 0

    def start(self):
        self.s = DesktopSession(self.app, extra_env=self.env)
        self.s.__enter__()
        # A script sent while the window is still loading its page may be lost with it.
        for attempt in range(3):
            try:
                self.s.run("await __t.until(() => document.readyState === 'complete', 30000);")
                break
            except WebDriverError:
                if attempt == 2:
                    raise
        for script in self.scripts:
            self.s.run(script + '\nreturn null;')

    def restart(self):
        self.stop()
        self.restarts += 1
        self.start()

    def stop(self):
        if self.s is not None:
            self.s.__exit__(None, None, None)
            self.s = None

    def run(self, body, *args):
        return self.s.run(body, *args)

    def attempt(self, what, steps, failures):
        """Runs `steps(page)`. A step the web view broke off (a WebDriver error, its web process
        gone) runs once more in a fresh page session: on a loaded machine that happens to a sound
        step. A second failure, or a failed check, is printed as `what` and counted, and the run
        goes on."""
        for attempt in (1, 2):
            try:
                return steps(self)
            except (AssertionError, WebDriverError, OSError) as failure:
                reason = str(failure).replace('page script failed: ', '').splitlines()[0]
                again = attempt == 1 and not isinstance(failure, AssertionError)
                print(f'    {what} did not finish{" (tried again)" if again else ""}: {reason}', flush=True)
                if not again:
                    failures.append(what)
                # A web process that ended leaves a fresh page without the scripts.
                try:
                    alive = self.run(CLOSE + '\nreturn !!(window.velkoraPlayer && window.velkoraMinimalLoop);')
                except (AssertionError, WebDriverError, OSError):
                    alive = False
                if not alive:
                    print('    (the page session is started again)', flush=True)
                    self.restart()
                if not again:
                    return None
        return None


def measure_player(page, src, n, seeks):
    page.run(PLAYER_MOUNT, src, n, STEP_DEADLINE_MS)
    run = page.run(PLAYER_PLAY, STEP_DEADLINE_MS)
    run['seekMs'] = [page.run(PLAYER_SEEK, at, STEP_DEADLINE_MS) for at in seeks]
    page.run(CLOSE)
    return run


def measure_minimal(page, src, track, n, seeks):
    duration = len(track['samples']) * 1000 / track['fps']
    page.run(MINIMAL_MOUNT, src, track, n, STEP_DEADLINE_MS)
    run = page.run(MINIMAL_PLAY, duration, STEP_DEADLINE_MS)
    run['seekMs'] = [page.run(MINIMAL_SEEK, at, STEP_DEADLINE_MS) for at in seeks]
    page.run(CLOSE)
    return run


def figures(run, played):
    """Frame rate, frames of the `played` (all panes) that were never painted, seek p50 and p95."""
    if not run:
        return None
    seconds = max(run['wallMs'] / 1000, 1e-9)
    note = (f'; {run["animationFrames"] / seconds:.0f} animation frames a second' if 'animationFrames' in run
            else f'; diagnostics: {run["dropped"]} dropped')
    return {'fps': run['frames'] / seconds, 'missed': max(0, played - run['frames']), 'played': played,
            'p50': percentile(run['seekMs'], 0.5), 'p95': percentile(run['seekMs'], 0.95), 'note': note}


def ratio(a, b):
    return f'{a / b:5.2f}' if a is not None and b else '  n/a'


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--app', required=True, help='the velkora executable')
    parser.add_argument('--size', default='1280x720')
    parser.add_argument('--materials', default=','.join(MATERIALS),
                        help='fixtures to play, of ' + ', '.join(MATERIALS))
    parser.add_argument('--panes', default='1,2,4,9', help='pane counts')
    parser.add_argument('--seeks', type=int, default=len(SEEKS), help=f'seeks per run (1 to {len(SEEKS)})')
    args = parser.parse_args()
    materials = args.materials.split(',')
    panes = [int(n) for n in args.panes.split(',')]
    seeks = SEEKS[:max(1, min(args.seeks, len(SEEKS)))]
    if not set(materials) <= set(MATERIALS):
        parser.error('unknown material: ' + ', '.join(set(materials) - set(MATERIALS)))

    web = os.path.join(HERE, '..', 'web')
    tmp = tempfile.mkdtemp(prefix='velkora-multicam-bench-')
    pulse = None
    page = None
    failures = []
    results = {}
    try:
        made = subprocess.run(['node', os.path.join(web, 'test', 'media', 'fixtures.mjs'),
                               os.path.join(tmp, 'media'), '--size', args.size, '--textured',
                               *materials], capture_output=True, text=True, check=True, timeout=600)
        fixtures = json.loads(made.stdout.strip().splitlines()[-1])
        with open(os.path.join(HERE, 'minimal_multicam_loop.js'), encoding='utf-8') as f:
            scripts = [bundled_script(web, 'playerBundle.mjs', os.path.join(tmp, 'bundle')), f.read()]
        pulse, server = start_null_sink(tmp)
        page = Page(os.path.abspath(args.app), scripts, null_sink_env(server))
        page.start()
        window = page.run('return [innerWidth, innerHeight, devicePixelRatio];')
        print(f'cores: {os.cpu_count()}, load average {os.getloadavg()[0]:.1f}; window {window[0]}x{window[1]} '
              f'(device pixel ratio {window[2]}); fixtures {args.size}, 80 frames at 25 fps; '
              f'{len(seeks)} seek{"s" if len(seeks) > 1 else ""} per run', flush=True)
        for name in materials:
            src = asset_url(fixtures[name])
            track = sample_table(fixtures[name])
            print(f'\n{MATERIALS[name]} ({track["codec"]})', flush=True)
            video = page.attempt('<video>', lambda p: p.run(VIDEO_RUN, src, list(seeks), STEP_DEADLINE_MS), failures)
            if video:
                fps = video['frames'] / max(video['wallMs'] / 1000, 1e-9)
                print(f'  <video> {fps:6.1f} fps, {video["dropped"]} dropped'
                      f'{" (stalled)" if video["stalled"] else ""};  seek p50 '
                      f'{percentile(video["seekMs"], 0.5):6.1f} ms  p95 {percentile(video["seekMs"], 0.95):6.1f} ms',
                      flush=True)
            for n in panes:
                label = f'{n} pane{"s" if n > 1 else ""}'
                # Frame 0 is showing when playback starts.
                played = n * (len(track['samples']) - 1)
                minimal = figures(page.attempt(f'{label}, minimal loop',
                                               lambda p: measure_minimal(p, src, track, n, seeks), failures), played)
                player = figures(page.attempt(f'{label}, player',
                                              lambda p: measure_player(p, src, n, seeks), failures), played)
                results[(name, n)] = (player, minimal)
                for who, f in (('player ', player), ('minimal', minimal)):
                    if f:
                        print(f'  {label:8} {who} {f["fps"]:6.1f} fps ({f["fps"] / n:5.1f} a pane), '
                              f'{f["missed"]:4d} of {f["played"]} frames not shown;  seek until every pane painted p50 '
                              f'{f["p50"]:7.1f} ms  p95 {f["p95"]:7.1f} ms{f["note"]}', flush=True)
                if player and minimal:
                    print(f'  {label:8} player/minimal: fps {ratio(player["fps"], minimal["fps"])}, '
                          f'seek p95 {ratio(player["p95"], minimal["p95"])}', flush=True)

        print('\nplayer / minimal loop, measured side by side in this run'
              ' (goals: fps >= 0.9 long-GOP, >= 0.8 all-intra and 9 panes; seek p95 <= 2):')
        for name in materials:
            for n in panes:
                player, minimal = results.get((name, n), (None, None))
                fps = ratio(player and player['fps'], minimal and minimal['fps'])
                line = f'  {MATERIALS[name]:22} {n} pane{"s" if n > 1 else " "}  fps {fps}'
                if n == 4:
                    line += f'   seek p95 {ratio(player and player["p95"], minimal and minimal["p95"])}'
                print(line)
        print(f'load average at the end {os.getloadavg()[0]:.1f}'
              + (f'; the page session was started again {page.restarts} time(s)' if page.restarts else ''))
        if failures:
            print(f'{len(failures)} step(s) did not finish: ' + '; '.join(failures))
    finally:
        if page is not None:
            page.stop()
        stop_null_sink(pulse)
        shutil.rmtree(tmp, ignore_errors=True)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
