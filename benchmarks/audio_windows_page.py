#!/usr/bin/env python3
"""Cost of the player's run audio windows in a real window, each figure beside a baseline
measured in the same run:

  - per 30-second window of a two-file run: `extract_run_audio_window` (the first time, and
    again once the core has the window cached), the whole-file read over the bridge
    (`local_file_size` + `read_local_range`) and `decodeAudioData`, as a ratio to the 30 s of
    playback the window lasts (well under 1 keeps ahead of the play position);
  - the 5.76 MB window WAV read over the bridge against a `fetch` of the same bytes from a
    loopback HTTP server.

    python3 benchmarks/audio_windows_page.py --app build/velkora

Not a test: it prints figures and ratios and never fails on them.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'desktop'))
from desktop_session import DesktopSession  # noqa: E402
from bridge_roundtrip import start_server  # noqa: E402

WINDOW_MS = 30_000
FILE_SECONDS = 75
START_TC_MS = 36_000_000  # 10:00:00:00

# In the page: each window fetched twice (the second time from the core's cache), read whole
# and decoded; answers the timings and the window files' paths.
WINDOWS = r"""
const [srcs, startTcMs, durMs, count] = arguments;
const ctx = new AudioContext();
const call = async (cmd, args) => {
  const r = await __t.invoke(cmd, args);
  if (r.status !== 200) throw new Error(cmd + ': ' + r.body);
  return r.body;
};
const once = async (k) => {
  const t0 = performance.now();
  const path = JSON.parse(await call('extract_run_audio_window', {srcs, startTcMs, durMs,
    windowStartMs: k * 30000, windowDurMs: 30000, runAnchorMs: startTcMs[0]}));
  const t1 = performance.now();
  const src = 'asset://localhost/' + encodeURIComponent(path);
  const size = JSON.parse(await call('local_file_size', {src}));
  const bytes = await call('read_local_range', {src, start: 0, length: size});
  const t2 = performance.now();
  const buffer = await ctx.decodeAudioData(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
  const t3 = performance.now();
  return {path, size, extractMs: t1 - t0, readMs: t2 - t1, decodeMs: t3 - t2, seconds: buffer.duration};
};
const out = [];
for (let k = 0; k < count; k++) out.push({first: await once(k), cached: await once(k)});
ctx.close();
return out;
"""

# In the page: the same file read whole over the bridge and fetched from the loopback server.
READS = r"""
const [path, url, runs] = arguments;
const src = 'asset://localhost/' + encodeURIComponent(path);
const time = async (fn) => {
  await fn();
  const each = [];
  for (let i = 0; i < runs; i++) {
    const t = performance.now();
    await fn();
    each.push(performance.now() - t);
  }
  return each;
};
const size = JSON.parse((await __t.invoke('local_file_size', {src})).body);
const bridge = await time(async () => {
  const r = await __t.invoke('read_local_range', {src, start: 0, length: size});
  if (r.body.length !== size) throw new Error('short read');
});
const loopback = await time(async () => {
  const b = await (await fetch(url)).arrayBuffer();
  if (b.byteLength !== size) throw new Error('short fetch');
});
return {size, bridge, loopback};
"""


def make_camera_files(folder):
    os.makedirs(folder, exist_ok=True)
    paths = []
    for i, hz in enumerate((440, 660)):
        path = os.path.join(folder, f'cam{i}.mp4')
        subprocess.run(['ffmpeg', '-v', 'error', '-y', '-f', 'lavfi', '-i',
                        f'color=c=gray:s=160x90:r=25:d={FILE_SECONDS}', '-f', 'lavfi', '-i',
                        f'sine=f={hz}:r=48000:d={FILE_SECONDS}', '-ac', '2', '-c:v', 'libx264',
                        '-c:a', 'aac', '-shortest', path], check=True, timeout=300)
        paths.append(path)
    return paths


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--app', required=True, help='the velkora executable')
    parser.add_argument('--windows', type=int, default=3)
    parser.add_argument('--read-runs', type=int, default=5)
    args = parser.parse_args()

    tmp = tempfile.mkdtemp(prefix='velkora-audio-bench-')
    try:
        srcs = make_camera_files(os.path.join(tmp, 'cams'))
        starts = [START_TC_MS, START_TC_MS + FILE_SECONDS * 1000]
        durs = [FILE_SECONDS * 1000] * 2
        with DesktopSession(os.path.abspath(args.app)) as s:
            s.run("await __t.until(() => document.readyState === 'complete', 30000);")
            windows = s.run(WINDOWS, srcs, starts, durs, args.windows)
            wav = windows[0]['first']['path']
            with open(wav, 'rb') as f:
                body = f.read()
            server = start_server(b'', {len(body): body})
            url = f'http://localhost:{server.server_address[1]}/big/{len(body)}'
            reads = s.run(READS, wav, url, args.read_runs)
            server.shutdown()

        print(f'a run of two {FILE_SECONDS} s camera files; {WINDOW_MS // 1000} s windows, '
              f'48 kHz 16-bit stereo ({windows[0]["first"]["size"] / 1e6:.2f} MB each)')
        print(f'{"window":>6} {"":>7} {"extract":>9} {"read":>8} {"decode":>8} {"total":>9} '
              f'{"ratio to 30 s":>14}')
        for k, w in enumerate(windows):
            for kind in ('first', 'cached'):
                t = w[kind]
                total = t['extractMs'] + t['readMs'] + t['decodeMs']
                print(f'{k:>6} {kind:>7} {t["extractMs"]:7.1f}ms {t["readMs"]:6.1f}ms '
                      f'{t["decodeMs"]:6.1f}ms {total:7.1f}ms {total / WINDOW_MS:14.4f}')
        bridge, loopback = statistics.mean(reads['bridge']), statistics.mean(reads['loopback'])
        mb = reads['size'] / 1e6
        print(f'{mb:.2f} MB window read whole, mean of {args.read_runs}:')
        print(f'  read_local_range over the bridge  {bridge:7.1f} ms  ({mb / (bridge / 1000):7.1f} MB/s)')
        print(f'  fetch from a loopback server      {loopback:7.1f} ms  ({mb / (loopback / 1000):7.1f} MB/s)')
        print(f'  ratio bridge/fetch time {bridge / loopback:.2f}')
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    main()
