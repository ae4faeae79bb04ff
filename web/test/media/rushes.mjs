// A flat rushes folder made at test time with ffmpeg, and the fake core's answers over it: the
// folder's media files (`list_media_files`) and each clip's audio streams and start timecode
// (`probe_audio_file`), as the core would give them. Angle clips carry timecodes and one to four
// audio streams, one is shot at 23.976 fps, one has no timecode, and two names hold no angle.
// Besides, a 25 fps clip with two audio streams of different pitch, for the player's audio
// tracks. A second folder is cut in: two "Main" clips ten seconds apart, an ISO whose four audio
// streams each hold their own tone, an angle clip without timecode and a file of no angle. Its
// first Main clip is a plain MP4 with B-frames, as cameras write them, which the Sequence
// monitor reads through the core's fragmented copy (the fake core answers one made here, beside
// the folder); the others are fragmented already. Each file is listed with the tone of each of
// its audio streams.
//
//   node test/media/rushes.mjs <dir>        prints {folder, twoTrack, files: [{name, path, probe, tonesHz}]}
//   node test/media/rushes.mjs <dir> edit   prints {folder, files: [{name, path, probe, tonesHz}]}

import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, renameSync, rmSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

/**
 * The folder's files: relative path, frame rate, start timecode (null: none), seconds, audio
 * streams. Names that hold no angle are made too, to be skipped.
 */
export const RUSHES = [
  { file: '1.Main.mp4', rate: '25', timecode: '10:00:00:00', seconds: 4, audio: 2 },
  { file: '2.ISO cam.mp4', rate: '24000/1001', timecode: '10:00:01:00', seconds: 3, audio: 4 },
  { file: 'day2/3.iso.mp4', rate: '25', timecode: '10:00:02:00', seconds: 2, audio: 1 },
  { file: '10.ISO.mp4', rate: '25', timecode: null, seconds: 1, audio: 1 },
  { file: '3.ISO_take2.mp4', rate: '25', timecode: '10:00:00:00', seconds: 1, audio: 1 },
  { file: 'notes.mp4', rate: '25', timecode: '10:00:00:00', seconds: 1, audio: 1 },
];

/** The folder cut in the edit workspace; each angle draws its own picture. */
export const EDIT_RUSHES = [
  { file: '1.Main-A001.mp4', rate: '25', timecode: '10:00:00:00', seconds: 6, audio: 2, pattern: 'testsrc2', plain: true },
  { file: '1.Main-A002.mp4', rate: '25', timecode: '10:00:10:00', seconds: 6, audio: 2, pattern: 'testsrc' },
  { file: '2.ISO-B001.mp4', rate: '25', timecode: '10:00:00:00', seconds: 16, audio: 4, pattern: 'smptehdbars' },
  { file: '3.ISO-C001.mp4', rate: '25', timecode: null, seconds: 4, audio: 1, pattern: 'rgbtestsrc' },
  { file: 'slate.mp4', rate: '25', timecode: '10:00:00:00', seconds: 2, audio: 1, pattern: 'testsrc2' },
].map(({ plain, ...spec }) => ({ ...spec, size: '320x180', fragmented: !plain }));

/** The tone of a clip's audio stream `i`: each stream its own pitch. */
export const toneHz = (/** @type {number} */ i) => 330 + 220 * i;

export const TWO_TRACK = { file: 'two-track.mp4', rate: '25', timecode: '10:00:00:00', seconds: 4, audio: 2 };

const rateOf = (text) => {
  const [a, b] = text.split('/').map(Number);
  return b ? a / b : a;
};

/** Milliseconds of a non-drop HH:MM:SS:FF at a rate counted in whole frames. */
function timecodeMs(text, rate) {
  const [h, m, s, f] = text.split(':').map(Number);
  return Math.round((h * 3600 + m * 60 + s) * 1000 + (f * 1000) / Math.round(rate));
}

/** What the core's `probe_audio_file` answers for a clip made from `spec`. */
export function probeOf(spec) {
  const fps = rateOf(spec.rate);
  return {
    tracks: Array.from({ length: spec.audio }, (_, i) => ({ trackIndex: i, channels: 2 })),
    durationMs: spec.seconds * 1000,
    sampleRate: 48000,
    startTcMs: spec.timecode === null ? null : timecodeMs(spec.timecode, fps),
    tcString: spec.timecode,
    fps,
  };
}

/**
 * @param {{ rate: string, seconds: number, audio: number, timecode: string | null, size?: string, pattern?: string, fragmented?: boolean }} spec
 * @param {string} out
 */
function encode(spec, out) {
  const picture = `${spec.pattern ?? 'testsrc2'}=s=${spec.size ?? '160x90'}:r=${spec.rate}:d=${spec.seconds}`;
  const args = ['-v', 'error', '-y', '-f', 'lavfi', '-i', picture];
  for (let i = 0; i < spec.audio; i++) args.push('-f', 'lavfi', '-i', `sine=f=${toneHz(i)}:r=48000:d=${spec.seconds}`);
  args.push('-map', '0:v');
  for (let i = 0; i < spec.audio; i++) args.push('-map', `${i + 1}:a`);
  args.push('-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-g', '12', ...(spec.fragmented ? ['-bf', '0'] : ['-bf', '2']));
  args.push('-c:a', 'aac', '-ac', '2', '-shortest');
  if (spec.timecode) args.push('-timecode', spec.timecode);
  // Fragmented at each key frame, with the index at the end that the canvas player reads. Its
  // empty header can't hold the sound's priming as an edit, so the frames keep their own times
  // rather than all but the first moving by it.
  if (spec.fragmented) args.push('-avoid_negative_ts', 'disabled', '-movflags', '+frag_keyframe+empty_moov+default_base_moof');
  else args.push('-movflags', '+faststart');
  args.push('-f', 'mp4', out);
  return ffmpeg(args, out);
}

/** Runs ffmpeg; settles with `out` once it has written it. @param {string[]} args @param {string} out */
function ffmpeg(args, out) {
  return new Promise((resolve, reject) => {
    const run = spawn('ffmpeg', args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let errors = '';
    run.stderr.on('data', (chunk) => (errors += chunk));
    run.on('error', reject);
    run.on('close', (code) => (code === 0 ? resolve(out) : reject(new Error(`ffmpeg failed (${code}): ${errors}`))));
  });
}

/**
 * Makes `path` unless it exists: written by `make` under a temporary name beside it and renamed
 * into place, so that a half-made file is never taken for one.
 * @param {string} path @param {(temp: string) => Promise<unknown>} make
 */
async function makeOnce(path, make) {
  if (existsSync(path)) return path;
  mkdirSync(dirname(path), { recursive: true });
  const temp = join(dirname(path), `.${process.pid}-${Math.random().toString(36).slice(2)}.mp4`);
  try {
    await make(temp);
    renameSync(temp, path);
  } finally {
    rmSync(temp, { force: true });
  }
  return path;
}

const makeClip = (dir, spec) => makeOnce(join(dir, spec.file), (temp) => encode(spec, temp));

/** @param {string} folder @param {Array<(typeof RUSHES)[number] | (typeof EDIT_RUSHES)[number]>} specs */
const makeFolder = (folder, specs) =>
  Promise.all(
    specs.map(async (spec) => ({
      name: basename(spec.file),
      path: await makeClip(folder, spec),
      probe: probeOf(spec),
      tonesHz: Array.from({ length: spec.audio }, (_, i) => toneHz(i)),
    })),
  );

/**
 * Makes the rushes folder `<dir>/rushes` and the two-track clip beside it.
 * @param {string} dir
 */
export async function makeRushes(dir) {
  const folder = join(dir, 'rushes');
  const [files, twoTrack] = await Promise.all([makeFolder(folder, RUSHES), makeClip(dir, TWO_TRACK)]);
  return { folder, twoTrack, files };
}

/**
 * The fragmented copy of a plain clip, as the core's `fragment_mp4` makes it: the video alone,
 * each fragment from a key frame.
 * @param {string} src @param {string} out
 */
function fragmentCopy(src, out) {
  return makeOnce(out, (temp) => {
    const args = ['-v', 'error', '-y', '-i', src, '-map', '0:v:0', '-an', '-c', 'copy'];
    args.push('-movflags', '+frag_keyframe+empty_moov+default_base_moof', '-min_frag_duration', '1000000', '-f', 'mp4', temp);
    return ffmpeg(args, temp);
  });
}

/**
 * Makes the edit workspace's rushes folder `<dir>/edit-rushes`, and beside it the fragmented
 * copies of its plain clips: `copies` maps a clip's path to its copy's.
 * @param {string} dir
 */
export async function makeEditRushes(dir) {
  const folder = join(dir, 'edit-rushes');
  const files = await makeFolder(folder, EDIT_RUSHES);
  /** @type {Record<string, string>} */
  const copies = {};
  for (const [i, spec] of EDIT_RUSHES.entries()) {
    if (!spec.fragmented) copies[files[i].path] = await fragmentCopy(files[i].path, join(dir, 'edit-copies', basename(spec.file)));
  }
  return { folder, files, copies };
}

/**
 * Node handlers of the rig's fake core over a folder from `makeRushes`: the listing in the
 * core's own order (by path), each clip's probe, and the fragmented copy of a plain clip (a
 * fragmented file is its own, as the core answers it); any other folder is "Not a folder", any
 * other file fails as ffprobe would. `fragmented` lists the paths `fragment_mp4` was asked for.
 * @param {{ folder: string, files: { name: string, path: string, probe: ReturnType<typeof probeOf> }[], copies?: Record<string, string> }} made
 * @param {string[]} [fragmented]
 */
export function rushesCoreHandlers(made, fragmented = []) {
  const byPath = new Map(made.files.map((f) => [f.path, f]));
  return {
    /** @param {{ src: string }} args */
    fragment_mp4: ({ src }) => {
      fragmented.push(src);
      return made.copies?.[src] ?? src;
    },
    /** @param {{ folder: string }} args */
    list_media_files: ({ folder }) => {
      if (folder.replace(/\/+$/, '') !== made.folder) throw `Not a folder: ${folder}`;
      return [...byPath.values()].map(({ name, path }) => ({ name, path })).sort((a, b) => (a.path < b.path ? -1 : 1));
    },
    /** @param {{ url: string }} args */
    probe_audio_file: ({ url }) => {
      const file = byPath.get(url);
      if (!file) throw `ffprobe exited with status exit status: 1: ${url}: No such file or directory`;
      return file.probe;
    },
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [dir, which] = process.argv.slice(2);
  if (!dir || (which !== undefined && which !== 'edit')) {
    console.error('usage: node test/media/rushes.mjs <dir> [edit]');
    process.exit(2);
  }
  console.log(JSON.stringify(which === 'edit' ? await makeEditRushes(dir) : await makeRushes(dir)));
}
