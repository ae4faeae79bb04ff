#!/usr/bin/env python3
"""Decode speed of the page's playback engine in a real window, each figure beside a baseline
measured in the same run on the same file:

  - frames per second of the page's FrameDecoder decoding a whole 1080p fixture, with 1 and 4
    decoders at once (aggregate), against `ffmpeg -benchmark` decoding the same file;
  - per-frame latency (one request at a time, the per-frame path) as p50 and p95, against
    ffmpeg's mean time per frame;
  - the time of `probeSource` against `ffprobe` on the same file.

    python3 benchmarks/playback_decode.py --app build/velkora

Fixtures: H.264 all-intra and long-GOP, HEVC 8-bit and 10-bit all-intra, 80 frames of
1920 x 1080 at 25 fps with grain. Not a test: it prints figures and ratios and never fails on
them. Runs where the core reads local byte ranges (read_local_range, local_file_size).
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'desktop'))
from desktop_session import DesktopSession  # noqa: E402
from media_page import asset_url, playback_script  # noqa: E402

FIXTURES = ('h264-intra', 'h264-gop', 'hevc-intra', 'hevc10-intra')

# In the page: `decoders` FrameDecoders decode every frame of `src` at once; answers the
# wall time, and with one decoder on the per-frame path each request's latency.
DECODE_ALL = r"""
const [src, decoders, perFrame] = arguments;
const p = window.velkoraPlayback;
const manifest = await p.probeSource(src);
const take = async (decoder, frame, forcePerFrame) => {
  for (let attempt = 1; ; attempt++) {
    try {
      return await decoder.decodeFrameAt(frame, {forcePerFrame});
    } catch (e) {
      if (!String(e && e.message || e).includes('Superseded') || attempt >= 5) throw e;
    }
  }
};
const run = async () => {
  const decoder = new p.FrameDecoder();
  await decoder.configure(manifest);
  const latencies = [];
  for (let f = 0; f <= decoder.lastRunFrame; f++) {
    const t = performance.now();
    const frame = await take(decoder, f, perFrame);
    latencies.push(performance.now() - t);
    frame.close();
  }
  decoder.close();
  return latencies;
};
const t0 = performance.now();
const runs = await Promise.all(Array.from({length: decoders}, run));
return {elapsedMs: performance.now() - t0, frames: runs.reduce((n, r) => n + r.length, 0),
        latencies: runs[0]};
"""

PROBE_TIMES = r"""
const [src, runs] = arguments;
const times = [];
for (let i = 0; i < runs; i++) {
  const t = performance.now();
  await window.velkoraPlayback.probeSource(src);
  times.push(performance.now() - t);
}
return times;
"""


def ffmpeg_decode_seconds(path):
    """ffmpeg's own wall time decoding the file's video ("rtime" of -benchmark)."""
    out = subprocess.run(['ffmpeg', '-hide_banner', '-nostats', '-benchmark', '-i', path, '-map', '0:v:0',
                          '-f', 'null', '-'], capture_output=True, text=True, check=True).stderr
    return float(re.search(r'rtime=([0-9.]+)s', out).group(1))


def ffprobe_ms(path, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        subprocess.run(['ffprobe', '-v', 'error', '-show_streams', '-show_format', path],
                       capture_output=True, check=True)
        times.append((time.perf_counter() - t) * 1000)
    return statistics.median(times)


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(q * (len(ordered) - 1))))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--app', required=True, help='the velkora executable')
    parser.add_argument('--size', default='1920x1080')
    parser.add_argument('--probe-runs', type=int, default=5)
    args = parser.parse_args()

    web = os.path.join(HERE, '..', 'web')
    tmp = tempfile.mkdtemp(prefix='velkora-decode-bench-')
    try:
        made = subprocess.run(['node', os.path.join(web, 'test', 'media', 'fixtures.mjs'),
                               os.path.join(tmp, 'media'), '--size', args.size, '--textured',
                               *FIXTURES], capture_output=True, text=True, check=True)
        import json
        fixtures = json.loads(made.stdout.strip().splitlines()[-1])
        script = playback_script(web, os.path.join(tmp, 'bundle'))
        print(f'cores: {os.cpu_count()}; fixtures: {args.size}, 80 frames at 25 fps')
        with DesktopSession(os.path.abspath(args.app)) as s:
            s.run("await __t.until(() => document.readyState === 'complete', 30000);")
            s.run(script + '\nreturn null;')
            for name in FIXTURES:
                path = fixtures[name]
                src = asset_url(path)
                native_s = ffmpeg_decode_seconds(path)
                native_fps = 80 / native_s
                one = s.run(DECODE_ALL, src, 1, False)
                four = s.run(DECODE_ALL, src, 4, False)
                steps = s.run(DECODE_ALL, src, 1, True)
                fps1 = one['frames'] / (one['elapsedMs'] / 1000)
                fps4 = four['frames'] / (four['elapsedMs'] / 1000)
                lat = steps['latencies'][1:]  # the first includes the fragment's read
                probe = statistics.median(s.run(PROBE_TIMES, src, args.probe_runs))
                reference = ffprobe_ms(path, args.probe_runs)
                print(f'\n{name} ({os.path.getsize(path) / 1e6:.1f} MB)')
                print(f'  ffmpeg -benchmark        {native_fps:8.1f} fps')
                print(f'  page, 1 decoder          {fps1:8.1f} fps   ratio {fps1 / native_fps:.2f}')
                print(f'  page, 4 decoders (sum)   {fps4:8.1f} fps   ratio {fps4 / native_fps:.2f}'
                      f'   ({fps4 / 4:.1f} fps each; 25 needed per pane)')
                print(f'  per-frame latency        p50 {percentile(lat, 0.5):6.1f} ms   p95 '
                      f'{percentile(lat, 0.95):6.1f} ms   (ffmpeg {1000 * native_s / 80:.1f} ms'
                      f' per frame; ratio p50 {percentile(lat, 0.5) / (1000 * native_s / 80):.1f})')
                print(f'  probeSource              {probe:8.1f} ms   ffprobe {reference:.1f} ms'
                      f'   ratio {probe / reference:.2f}')
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    main()
