// A sprite sheet as the platform makes them, made with ffmpeg at test time: one 100 × 56 still
// per second of the media, ten to a row. Each still is one flat grey whose level names its
// second, so that a test can tell which tile a thumbnail cut out or scrubbed to.
//
//   node test/media/spriteSheet.mjs <out.jpg> [seconds]

import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';

/** The grey level (0–255) of the still of second `k`. */
export function spriteTileLevel(k) {
  return 8 + 4 * k;
}

/**
 * Writes a sheet of `seconds` stills (at most 60: one 10 × 6 sheet) to `out` as a JPEG.
 * @param {string} out
 * @param {number} [seconds]
 */
export function makeSpriteSheet(out, seconds = 60) {
  const level = `${spriteTileLevel(0)}+${spriteTileLevel(1) - spriteTileLevel(0)}*floor(T)`;
  execFileSync('ffmpeg', [
    '-v', 'error', '-y',
    '-f', 'lavfi', '-i', `color=c=black:s=200x112:r=5:d=${seconds},format=rgb24,geq=r='${level}':g='${level}':b='${level}'`,
    '-vf', 'fps=1,scale=100:56,tile=10x6',
    '-frames:v', '1', '-q:v', '2', out,
  ]);
  return out;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [out, seconds] = process.argv.slice(2);
  if (!out) {
    console.error('usage: node test/media/spriteSheet.mjs <out.jpg> [seconds]');
    process.exit(2);
  }
  makeSpriteSheet(out, seconds ? Number(seconds) : undefined);
}
