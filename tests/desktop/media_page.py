"""Media for real-window journeys and benchmarks of the page's playback engine: the page tests'
fixtures (made by web/test/media/fixtures.mjs), the playback engine as one script to run in the
application's page, and ffmpeg's own 8 x 8 luma fingerprints of a file's frames to compare the
page's against."""

import json
import os
import subprocess
import urllib.parse

# The page's playback engine, once injected, is window.velkoraPlayback. DECODE_FRAMES runs in
# the page: it probes `src`, decodes `frames` (-1: the last) on the pipelined and the per-frame
# path and answers their fingerprints, retrying a "Superseded" request as the player's next
# tick would.
DECODE_FRAMES = r"""
const [src, frames] = arguments;
const p = window.velkoraPlayback;
const manifest = await p.probeSource(src);
const v = manifest.video;
const video = await VideoDecoder.isConfigSupported({
  codec: v.codec, description: v.codecDescription, codedWidth: v.width, codedHeight: v.height});
const track = manifest.audio;
const audio = track ? await AudioDecoder.isConfigSupported({
  codec: track.codec, sampleRate: track.sampleRate, numberOfChannels: track.numberOfChannels,
  description: track.description}) : null;
const out = {codec: v.codec, audioCodec: track && track.codec, videoSupported: video.supported,
             audioSupported: audio && audio.supported, fps: v.fps, paths: {}};
for (const forcePerFrame of [false, true]) {
  const decoder = new p.FrameDecoder();
  await decoder.configure(manifest);
  const prints = [];
  for (const wanted of frames) {
    const frame = wanted < 0 ? decoder.lastRunFrame : wanted;
    let decoded = null;
    for (let attempt = 1; !decoded; attempt++) {
      try {
        decoded = await decoder.decodeFrameAt(frame, {forcePerFrame});
      } catch (e) {
        if (!String(e && e.message || e).includes('Superseded') || attempt >= 5) throw e;
      }
    }
    prints.push([frame, p.frameFingerprint(decoded)]);
    decoded.close();
  }
  decoder.close();
  out.paths[forcePerFrame ? 'per-frame' : 'pipelined'] = prints;
}
return out;
"""


def make_fixtures(web_dir, out_dir, names):
    """The named fixtures, made in out_dir: {name: path}."""
    made = subprocess.run(['node', os.path.join(web_dir, 'test', 'media', 'fixtures.mjs'),
                           out_dir, *names], capture_output=True, text=True, check=True,
                          timeout=300)
    return json.loads(made.stdout.strip().splitlines()[-1])


def bundled_script(web_dir, bundle, out_dir, *args):
    """The text of the classic script that the page's test/<bundle> builds into `out_dir`
    (it prints the built file's path last); `args` follow the folder on its command line."""
    built = subprocess.run(['node', os.path.join(web_dir, 'test', bundle), out_dir, *args],
                           capture_output=True, text=True, check=True, timeout=300)
    with open(built.stdout.strip().splitlines()[-1], encoding='utf-8') as f:
        return f.read()


def playback_script(web_dir, out_dir):
    """The text of the script that installs window.velkoraPlayback."""
    return bundled_script(web_dir, 'playbackBundle.mjs', out_dir)


def asset_url(path):
    """The web view's asset URL of a local file, as the desktop framework makes it."""
    return 'asset://localhost/' + urllib.parse.quote(path, safe="!*'()")


# In the page: the picture that the first multicam pane under `arguments[0]` letterboxes
# (`arguments[1]` wide to `arguments[2]` high), reduced to 8 x 8; answers its 64 RGBA pixels in
# row order, or null before the pane has a canvas.
PANE_PIXELS = r"""
const [within, aw, ah] = arguments;
const c = document.querySelector(`${within} .mcp-pane[data-pane="0"] canvas`);
if (!c || !c.width || !c.height) return null;
const scale = Math.min(c.width / aw, c.height / ah);
const w = Math.round(aw * scale), h = Math.round(ah * scale);
const x = Math.round((c.width - w) / 2), y = Math.round((c.height - h) / 2);
const small = document.createElement('canvas');
small.width = small.height = 8;
const ctx = small.getContext('2d', {willReadFrequently: true});
ctx.drawImage(c, x, y, w, h, 0, 0, 8, 8);
return [...ctx.getImageData(0, 0, 8, 8).data];
"""


def fingerprint(rgba):
    """The page's fingerprint of 64 RGBA pixels in row order."""
    luma = [0.299 * rgba[i * 4] + 0.587 * rgba[i * 4 + 1] + 0.114 * rgba[i * 4 + 2]
            for i in range(64)]
    mean = sum(luma) / 64
    bits = ''.join('1' if v >= mean else '0' for v in luma)
    return ''.join(f'{int(bits[i:i + 4], 2):x}' for i in range(0, 64, 4))


def frame_of_fingerprint(fp):
    """The fixture frame a fingerprint names, or None (web/test/media/fixtures.mjs)."""
    if not isinstance(fp, str) or len(fp) != 16:
        return None
    n = int(fp[:4], 16)
    return n if int(fp[4:8], 16) == (~n & 0xffff) and fp[8:] == '3c5ac3a5' else None


def ffmpeg_fingerprints(path):
    """The fingerprint of every frame of the file as ffmpeg decodes it, in order."""
    raw = subprocess.run(['ffmpeg', '-v', 'error', '-i', path, '-map', '0:v:0', '-fps_mode',
                          'passthrough', '-vf', 'scale=8:8:flags=area', '-f', 'rawvideo',
                          '-pix_fmt', 'rgba', '-'], capture_output=True, check=True,
                         timeout=300).stdout
    return [fingerprint(raw[i:i + 256]) for i in range(0, len(raw), 256)]
