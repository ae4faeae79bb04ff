// Media fixtures made at test time with ffmpeg: fragmented MP4s (with an `mfra` index) whose
// every frame paints its own number as black and white cells of an 8 × 8 grid (the number's
// 16 bits, their complement, then a fixed pattern), so that the 8 × 8 luma fingerprint of a
// decoded frame names the frame. Page tests, page journeys, the real-window journeys and the
// benchmarks all make their files here:
//
//   node test/media/fixtures.mjs <dir> [--size WxH] [--textured] [name ...]
//
// prints {name: path} as JSON. The default size is 256 × 144; benchmarks ask for larger,
// grainier pictures.

import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const FRAME_RATE = 25;

/** The pitch (Hz) of the 'tone-steps' fixture's sound in second `k`. */
export function toneStepHz(k) {
  return 300 + 200 * k;
}

/** The pitch (Hz) of each mono track of the 'tones-4' fixture, track 0 to 3. */
export const TRACK_TONES_HZ = [400, 700, 1000, 1300];

/** The lavfi sources of a fixture's sound: one per audio track. */
function audioSources(spec, seconds) {
  if (spec.audio === 'none') return [];
  if (spec.audio === 'tone-steps') return [`aevalsrc=sin(2*PI*(300+200*floor(t))*t):s=48000:d=${seconds}`];
  if (spec.audio === 'track-tones') return TRACK_TONES_HZ.map((hz) => `sine=f=${hz}:r=48000:d=${seconds}`);
  return [`sine=f=440:r=48000:d=${seconds}`];
}
const FIXED_PATTERN = 0x3c5ac3a5;

/** The 64 cells of frame `n`, row by row: 1 is white. */
export function framePattern(n) {
  const bits = [];
  for (let i = 15; i >= 0; i--) bits.push((n >> i) & 1);
  for (let i = 15; i >= 0; i--) bits.push((~n >> i) & 1);
  for (let i = 31; i >= 0; i--) bits.push((FIXED_PATTERN >>> i) & 1);
  return bits;
}

/** The fingerprint that a decoded picture of frame `n` gives. */
export function expectedFingerprint(n) {
  const hex4 = (v) => (v & 0xffff).toString(16).padStart(4, '0');
  return hex4(n) + hex4(~n) + (FIXED_PATTERN >>> 0).toString(16).padStart(8, '0');
}

/** The frame number a fingerprint names, or null when it is no fixture frame. */
export function frameOfFingerprint(fp) {
  if (typeof fp !== 'string' || fp.length !== 16) return null;
  const n = parseInt(fp.slice(0, 4), 16);
  return expectedFingerprint(n) === fp ? n : null;
}

function paintFrame(n, width, height) {
  const bits = framePattern(n);
  const frame = Buffer.alloc(width * height);
  for (let y = 0; y < height; y++) {
    const row = Math.floor((y * 8) / height) * 8;
    for (let x = 0; x < width; x++) frame[y * width + x] = bits[row + Math.floor((x * 8) / width)] ? 255 : 0;
  }
  return frame;
}

const H264 = ['-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-crf', '18'];
const HEVC = ['-c:v', 'libx265', '-x265-params', 'log-level=error', '-crf', '18'];
const BFRAMES = ['-bf', '2', '-x264-params', 'b-adapt=0:b-pyramid=none:scenecut=0'];
// Intra material is cut into one-second fragments; long-GOP material at each key frame.
const BY_SECOND = ['-movflags', '+empty_moov+default_base_moof', '-frag_duration', '1000000'];
const BY_KEY = ['-movflags', '+frag_keyframe+empty_moov+default_base_moof'];

/**
 * Every fixture: frame count, first painted number, encoder arguments, timecode, and for the
 * byte-patched copies the fixture they start from and the patch.
 */
export const FIXTURES = {
  'h264-intra': { frames: 80, video: [...H264, '-g', '1'], fragments: BY_SECOND, timecode: '10:00:00:00' },
  'h264-gop': { frames: 80, video: [...H264, '-g', '25', '-bf', '0'], fragments: BY_KEY, timecode: '10:00:00:00' },
  // Ten seconds of timecode after h264-gop (a camera that started rolling later); its frames
  // paint 1000 onwards, so that a picture tells which camera it came from.
  'h264-gop-tc10s': { frames: 80, first: 1000, video: [...H264, '-g', '25', '-bf', '0'], fragments: BY_KEY, timecode: '10:00:10:00' },
  // Ten seconds, with a steady tone: for playing in real time, and for the benchmarks.
  'h264-gop-10s': { frames: 250, video: [...H264, '-g', '25', '-bf', '0'], fragments: BY_KEY, timecode: '10:00:00:00' },
  'h264-notc': { frames: 80, video: [...H264, '-g', '25', '-bf', '0'], fragments: BY_KEY, timecode: null },
  'hevc-intra': {
    frames: 80,
    video: [...HEVC, '-pix_fmt', 'yuv420p', '-g', '1'],
    fragments: BY_SECOND,
    timecode: '10:00:00:00',
  },
  'hevc10-intra': {
    frames: 80,
    video: [...HEVC, '-pix_fmt', 'yuv420p10le', '-g', '1'],
    fragments: BY_SECOND,
    timecode: '10:00:00:00',
  },
  // A run: b follows a at once (30 frames = 1 s 5 frames), c after a gap of 40 frames. Each
  // paints its frames' numbers on the run's grid.
  'run-a': { frames: 30, video: [...H264, '-g', '1'], fragments: BY_SECOND, timecode: '10:00:00:00' },
  'run-b': { frames: 30, first: 30, video: [...H264, '-g', '1'], fragments: BY_SECOND, timecode: '10:00:01:05' },
  'run-c': { frames: 30, first: 100, video: [...H264, '-g', '1'], fragments: BY_SECOND, timecode: '10:00:04:00' },
  // Sound whose pitch names the second: 300 Hz in the first, then 200 Hz more each second.
  'tone-steps': { frames: 200, video: [...H264, '-g', '25', '-bf', '0'], fragments: BY_SECOND, timecode: '10:00:00:00', audio: 'tone-steps' },
  // A proxy as a shoot's sound recordist leaves it: four isolated microphones, each a mono
  // track of its own pitch (`TRACK_TONES_HZ`), so that a listener can tell which track it hears.
  'tones-4': { frames: 500, video: [...H264, '-g', '25', '-bf', '0'], fragments: BY_KEY, timecode: '10:00:00:00', audio: 'track-tones' },
  // Two B-frames between references, the pattern fixed (no adaptive B-frames, no pyramid, no
  // scene cuts): decoded as 0 3 1 2 6 4 5 …, shown 0 1 2 3 …. Fragmented at each key frame,
  // and the same stream as a plain MP4 (its index in the header) as cameras write them.
  'h264-bframes': { frames: 80, video: [...H264, '-g', '25', ...BFRAMES], fragments: BY_KEY, timecode: '10:00:00:00' },
  'h264-bframes-plain': { frames: 80, video: [...H264, '-g', '25', ...BFRAMES], fragments: ['-movflags', '+faststart'], timecode: '10:00:00:00' },
  // A second camera's plain MP4, rolling one second after h264-bframes-plain; its frames paint
  // 1000 onwards, so that a picture tells which camera it came from.
  'h264-plain-tc01s': { frames: 80, first: 1000, video: [...H264, '-g', '25', '-bf', '0'], fragments: ['-movflags', '+faststart'], timecode: '10:00:01:00' },
  'video-only': { frames: 50, video: [...H264, '-g', '25', '-bf', '0'], fragments: BY_SECOND, timecode: null, audio: 'none' },
  'moov-late': { from: 'h264-gop', patch: 'free-before-moov' },
  'mfra-16': { from: 'h264-gop', patch: 'bytes-after-mfra' },
  'tfra-twice': { from: 'h264-gop', patch: 'second-video-tfra' },
  'tc-01h': { from: 'h264-gop', patch: 'timecode-one-hour' },
};

/**
 * Runs ffmpeg on the painted frames of `spec`, writing `out`. `textured` adds moving grain, so
 * that the encoder and decoders work as hard as on camera pictures (for benchmarks).
 */
export function encode(spec, out, { width = 256, height = 144, textured = false } = {}) {
  const seconds = spec.frames / FRAME_RATE;
  const sounds = audioSources(spec, seconds);
  // One sound keeps the muxer's default stereo track; several become mono tracks of their own.
  const soundArgs =
    sounds.length > 1
      ? ['-map', '0:v', ...sounds.flatMap((_, i) => ['-map', `${i + 1}:a`]), '-c:a', 'aac', '-ac', '1', '-ar', '48000', '-shortest']
      : sounds.length === 1
        ? ['-c:a', 'aac', '-ac', '2', '-ar', '48000', '-shortest']
        : [];
  const args = [
    '-v', 'error', '-y',
    '-f', 'rawvideo', '-pix_fmt', 'gray', '-s', `${width}x${height}`, '-r', String(FRAME_RATE), '-i', '-',
    ...sounds.flatMap((source) => ['-f', 'lavfi', '-i', source]),
    ...(textured ? ['-vf', 'noise=alls=6:allf=t+u'] : []),
    ...spec.video,
    ...soundArgs,
    ...(spec.timecode ? ['-timecode', spec.timecode] : []),
    ...spec.fragments,
    out,
  ];
  return new Promise((resolve, reject) => {
    const ffmpeg = spawn('ffmpeg', args, { stdio: ['pipe', 'ignore', 'pipe'] });
    let errors = '';
    ffmpeg.stderr.on('data', (chunk) => (errors += chunk));
    ffmpeg.on('error', reject);
    ffmpeg.on('close', (code) => (code === 0 ? resolve(out) : reject(new Error(`ffmpeg failed (${code}): ${errors}`))));
    ffmpeg.stdin.on('error', () => {});
    (async () => {
      for (let i = 0; i < spec.frames; i++) {
        if (!ffmpeg.stdin.write(paintFrame((spec.first ?? 0) + i, width, height))) {
          await new Promise((ok) => ffmpeg.stdin.once('drain', ok));
        }
      }
      ffmpeg.stdin.end();
    })();
  });
}

function box(type, body) {
  const out = Buffer.alloc(8 + body.length);
  out.writeUInt32BE(8 + body.length, 0);
  out.write(type, 4, 'latin1');
  body.copy(out, 8);
  return out;
}

function topBoxes(bytes) {
  const boxes = [];
  for (let at = 0; at + 8 <= bytes.length; ) {
    const size = bytes.readUInt32BE(at);
    if (size < 8) break;
    boxes.push({ type: bytes.toString('latin1', at + 4, at + 8), start: at, size });
    at += size;
  }
  return boxes;
}

/** @param {{ type: string, start: number, size: number }[]} boxes @param {string} type */
function need(boxes, type) {
  const found = boxes.find((b) => b.type === type);
  if (!found) throw new Error(`no ${type} box to patch`);
  return found;
}

/** The patched copies: each shows one way a file may be laid out. */
function patch(bytes, kind) {
  const boxes = topBoxes(bytes);
  if (kind === 'free-before-moov') {
    // The moov then starts beyond the first MiB.
    const moov = need(boxes, 'moov');
    return Buffer.concat([bytes.subarray(0, moov.start), box('free', Buffer.alloc(1_153_434 - 8)), bytes.subarray(moov.start)]);
  }
  if (kind === 'bytes-after-mfra') {
    return Buffer.concat([bytes, box('free', Buffer.alloc(8))]);
  }
  if (kind === 'second-video-tfra') {
    // A version-0 tfra for the video track (id 1) that lists only the first fragment, ahead of
    // the muxer's own: the later table is the one that counts.
    const mfra = need(boxes, 'mfra');
    const children = topBoxes(bytes.subarray(mfra.start + 8, mfra.start + mfra.size));
    const body = (c) => bytes.subarray(mfra.start + 8 + c.start, mfra.start + 8 + c.start + c.size);
    const firstMoof = need(boxes, 'moof').start;
    const early = Buffer.alloc(4 + 4 + 4 + 4 + 11);
    early.writeUInt32BE(0, 0); // version 0, flags 0
    early.writeUInt32BE(1, 4); // track 1
    early.writeUInt32BE(0, 8); // one byte each for traf, trun and sample numbers
    early.writeUInt32BE(1, 12); // one entry
    early.writeUInt32BE(0, 16); // time
    early.writeUInt32BE(firstMoof, 20); // moof offset
    early.fill(1, 24, 27);
    const kept = children.filter((c) => c.type !== 'mfro').map(body);
    const size = 8 + 8 + early.length + kept.reduce((n, b) => n + b.length, 0) + 16;
    const mfro = Buffer.alloc(4);
    mfro.writeUInt32BE(size, 0);
    const rebuilt = box('mfra', Buffer.concat([box('tfra', early), ...kept, box('mfro', Buffer.concat([Buffer.alloc(4), mfro]))]));
    return Buffer.concat([bytes.subarray(0, mfra.start), rebuilt]);
  }
  if (kind === 'timecode-one-hour') {
    // The timecode sample (10:00:00:00, 900000 frames) becomes 90000 frames: 01:00:00:00.
    const tenHours = Buffer.from([0x00, 0x0d, 0xbb, 0xa0]);
    const at = bytes.indexOf(tenHours);
    if (at < 0 || bytes.indexOf(tenHours, at + 1) >= 0) throw new Error('the timecode sample is not unique');
    const out = Buffer.from(bytes);
    out.writeUInt32BE(90_000, at);
    return out;
  }
  throw new Error(`unknown patch ${kind}`);
}

/**
 * Makes the named fixtures (all when none are named) in `dir`, each written under a temporary
 * name and renamed into place, so that test workers making the same file side by side never
 * see half of one. An existing file is kept. Answers {name: path}.
 * @param {string} dir
 * @param {string[]} [names]
 * @param {{ width?: number, height?: number, textured?: boolean }} [look] picture size and grain
 * @returns {Promise<Record<string, string>>}
 */
export async function makeMediaFixtures(dir, names = Object.keys(FIXTURES), look = undefined) {
  mkdirSync(dir, { recursive: true });
  /** @type {Record<string, string>} */
  const made = {};
  const pending = new Map();
  const make = (name) => {
    if (!pending.has(name)) pending.set(name, makeOne(name));
    return pending.get(name);
  };
  const makeOne = async (name) => {
    const spec = FIXTURES[name];
    if (!spec) throw new Error(`no fixture named ${name}`);
    const path = join(dir, `${name}.mp4`);
    if (!existsSync(path)) {
      const temp = join(dir, `.${name}-${process.pid}-${Math.random().toString(36).slice(2)}.mp4`);
      try {
        if (spec.from) writeFileSync(temp, patch(readFileSync(await make(spec.from)), spec.patch));
        else await encode(spec, temp, look);
        renameSync(temp, path);
      } finally {
        rmSync(temp, { force: true });
      }
    }
    return path;
  };
  await Promise.all(names.map(async (name) => (made[name] = await make(name))));
  return made;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const sizeAt = args.indexOf('--size');
  const size = sizeAt >= 0 ? args.splice(sizeAt, 2)[1] : null;
  const texturedAt = args.indexOf('--textured');
  if (texturedAt >= 0) args.splice(texturedAt, 1);
  const [dir, ...names] = args;
  const m = size === null ? null : /^(\d+)x(\d+)$/.exec(size ?? '');
  if (!dir || (size !== null && !m)) {
    console.error('usage: node test/media/fixtures.mjs <dir> [--size WxH] [--textured] [name ...]');
    process.exit(2);
  }
  const look = { ...(m ? { width: Number(m[1]), height: Number(m[2]) } : {}), textured: texturedAt >= 0 };
  console.log(JSON.stringify(await makeMediaFixtures(dir, names.length ? names : undefined, look)));
}
