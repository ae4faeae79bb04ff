// Camera proxies as the platform's transcoder leaves them, made at test time with ffmpeg:
// H.264 at 160 × 90 and 25 frames per second with 8 channels of AAC sound, each channel a sine
// tone of its own pitch (`PROXY_TONES`), so a test can tell which source channel it hears. The
// shoot variants are the same pictures and sound all-intra (HEVC or H.264) in one-second
// fragments, as the vault's players read them.
//
//   node test/media/proxies.mjs <file> [seconds] [plain|h265-intra-fragmented|h264-intra-fragmented]

import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

/** The pitch (Hz) of each source channel, 0 to 7. */
export const PROXY_TONES = [300, 500, 700, 900, 1100, 1300, 1500, 1700];

const FRAGMENTED = ['-g', '1', '-movflags', '+empty_moov+default_base_moof', '-frag_duration', '1000000'];

/** The video encoding and layout of each kind of proxy. */
export const PROXY_KINDS = {
  plain: ['-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-g', '25', '-bf', '0', '-movflags', '+faststart'],
  'h265-intra-fragmented': ['-c:v', 'libx265', '-x265-params', 'log-level=error', '-pix_fmt', 'yuv420p', ...FRAGMENTED],
  'h264-intra-fragmented': ['-c:v', 'libx264', '-pix_fmt', 'yuv420p', ...FRAGMENTED],
};

/** Writes a proxy of `seconds` and of the `kind` in PROXY_KINDS to `out`. */
export function makeProxy(out, seconds = 2, kind = 'plain') {
  const video = PROXY_KINDS[kind];
  if (!video) throw new Error(`no proxy kind ${kind}`);
  const tones = PROXY_TONES.flatMap((hz) => ['-f', 'lavfi', '-i', `sine=f=${hz}:r=48000:d=${seconds}`]);
  const inputs = PROXY_TONES.map((_, i) => `[${i + 1}:a]`).join('');
  const result = spawnSync(
    'ffmpeg',
    [
      '-v', 'error', '-y',
      '-f', 'lavfi', '-i', `testsrc2=s=160x90:r=25:d=${seconds}`,
      ...tones,
      '-filter_complex', `${inputs}amerge=inputs=${PROXY_TONES.length},aformat=channel_layouts=7.1[a]`,
      '-map', '0:v', '-map', '[a]',
      ...video,
      '-c:a', 'aac', '-b:a', '384k', '-shortest',
      out,
    ],
    { stdio: ['ignore', 'ignore', 'pipe'] },
  );
  if (result.status !== 0) throw new Error(`ffmpeg could not make ${out}: ${result.stderr}`);
  return out;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  makeProxy(process.argv[2], Number(process.argv[3] ?? 2), process.argv[4] ?? 'plain');
}
