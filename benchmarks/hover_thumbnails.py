#!/usr/bin/env python3
"""Speed of the hover thumbnails' frame grabs in a real window: `FrameThumbnailer.grab` (a
per-frame decode, drawn at 240 pixels wide and kept as a JPEG) against the bare
`FrameDecoder.decodeFrameAt` on the per-frame path, on the same frames of the same file, in the
same page session. Each frame is asked for once, one at a time, in a scattered order (a pointer
sweeping over a clip asks far and near), so the thumbnailer's cache never answers.

    python3 benchmarks/hover_thumbnails.py --app build/velkora [--size 640x360] [--rounds 3]

Prints grabs per second, decodes per second and their ratio (goal 0.8 or more). Not a test: it
never fails on the figures. Runs where the core reads local byte ranges.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'desktop'))
from desktop_session import DesktopSession  # noqa: E402
from media_page import asset_url, bundled_script  # noqa: E402

FIXTURES = ('h264-gop', 'h264-intra')
FRAMES = 80
# Frames asked for in a pass: each costs a decode from its key frame on long-GOP material.
ASKED = 24

# In the page: the frames' order, then one pass of each way over them; answers the wall times.
MEASURE = r"""
const [src, frames, asked] = arguments;
const v = window.velkoraThumbs;
// A fixed scatter over 0..frames-1: a step coprime with the count never asks a frame twice.
const order = Array.from({length: asked}, (_, i) => (i * 37) % frames);
const decoder = new v.FrameDecoder();
await decoder.configure(await v.probeSource(src));
const take = async (frame) => {
  for (let attempt = 1; ; attempt++) {
    try {
      return await decoder.decodeFrameAt(frame, {forcePerFrame: true});
    } catch (e) {
      if (!String(e && e.message || e).includes('Superseded') || attempt >= 5) throw e;
    }
  }
};
// Each way first decodes the last frame, which the order never asks: the web view's decoder is
// set up before the clock starts.
(await take(frames - 1)).close();
let t = performance.now();
for (const frame of order) (await take(frame)).close();
const decodeMs = performance.now() - t;
decoder.close();

const thumbnailer = new v.FrameThumbnailer(src, 240);
await thumbnailer.grab(((frames - 1) * 1000) / thumbnailer.fps);
let missing = 0;
t = performance.now();
for (const frame of order) {
  if ((await thumbnailer.grab((frame * 1000) / thumbnailer.fps)) === null) missing++;
}
const grabMs = performance.now() - t;
thumbnailer.destroy();
return {decodeMs, grabMs, missing};
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--app', required=True, help='the velkora executable')
    parser.add_argument('--size', default='640x360')
    parser.add_argument('--rounds', type=int, default=3)
    args = parser.parse_args()

    web = os.path.join(HERE, '..', 'web')
    tmp = tempfile.mkdtemp(prefix='velkora-thumbs-bench-')
    try:
        made = subprocess.run(['node', os.path.join(web, 'test', 'media', 'fixtures.mjs'),
                               os.path.join(tmp, 'media'), '--size', args.size, '--textured',
                               *FIXTURES], capture_output=True, text=True, check=True)
        fixtures = json.loads(made.stdout.strip().splitlines()[-1])
        script = bundled_script(web, 'thumbsBundle.mjs', os.path.join(tmp, 'bundle'))
        print(f'cores: {os.cpu_count()}; fixtures: {args.size}, {FRAMES} frames at 25 fps, {ASKED} '
              f'asked; {args.rounds} round(s), medians')
        with DesktopSession(os.path.abspath(args.app)) as s:
            s.run("await __t.until(() => document.readyState === 'complete', 30000);")
            s.run(script + '\nreturn null;')
            for name in FIXTURES:
                runs = [s.run(MEASURE, asset_url(fixtures[name]), FRAMES, ASKED) for _ in range(args.rounds)]
                decodes = statistics.median(ASKED / (r['decodeMs'] / 1000) for r in runs)
                grabs = statistics.median(ASKED / (r['grabMs'] / 1000) for r in runs)
                missing = sum(r['missing'] for r in runs)
                print(f'\n{name}')
                print(f'  decodeFrameAt (per-frame)   {decodes:8.1f} frames/s')
                print(f'  FrameThumbnailer.grab       {grabs:8.1f} grabs/s   ratio {grabs / decodes:.2f}'
                      f' (goal 0.8){f"   {missing} grab(s) answered null" if missing else ""}')
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == '__main__':
    main()
