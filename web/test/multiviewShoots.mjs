// Shoot days for the multiview workspace's journeys.
//
// Remote: a production whose rushes listing (the stand-in platform's API v1 routes) holds two
// shoot days of the rolls "A", "B", "C", "Sound" and "External Audio", and a second production
// whose only day has no cameras; the camera proxies and the recorders' WAV files are objects of the stand-in's store,
// so every URL is on its HTTPS origin.
//
// Local: a shoot-day folder of fragmented camera files made by ffmpeg, with the core's
// preparation commands over it (`fragment_mp4`, `ffprobe_file` reading the real files), one
// file carrying no start timecode. And the framework's windows: every created window is kept,
// and a test closes one by sending `window://destroyed` for its label.

import { spawnSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { makeProxy } from './media/proxies.mjs';

export const MULTIVIEW_PRODUCTION = 'prod-tide';
export const MULTIVIEW_DAYS = ['2026-03-14', '2026-03-15'];
/** A production whose only shoot day lists no cameras. */
export const EMPTY_PRODUCTION = 'prod-empty';
export const EMPTY_DAY = '2026-03-16';
export const MULTIVIEW_ROLLS = ['A', 'B', 'C', 'Sound', 'External Audio'];
/** Two 2-second clips back to back on every camera, from 10:00:00:00. */
export const CLIP_KEYS = ['10-00-00-00_10-00-02-00_25', '10-00-02-00_10-00-04-00_25'];
/** "C" also shot an hour later, so the day is long enough to shuttle through at any rate. */
export const LATE_CLIP_KEY = '11-00-00-00_11-00-02-00_25';
/** @param {string} roll */
const keysOf = (roll) => (roll === 'External Audio' ? EXTERNAL_AUDIO_KEYS : roll === 'C' ? [...CLIP_KEYS, LATE_CLIP_KEY] : CLIP_KEYS);
/** The external recorder's two files, from the day's start. */
export const EXTERNAL_AUDIO_KEYS = ['10-00-00-00_10-00-04-00_25', '10-00-00-00_10-00-03-00_25'];

/**
 * A 16-bit PCM WAV of `seconds` of a quiet tone per channel.
 * @param {string} path
 * @param {{ seconds?: number, channels?: number, sampleRate?: number }} [options]
 */
export function makeWav(path, { seconds = 4, channels = 2, sampleRate = 48_000 } = {}) {
  const frames = Math.round(seconds * sampleRate);
  const data = Buffer.alloc(frames * channels * 2);
  for (let i = 0; i < frames; i++) {
    for (let ch = 0; ch < channels; ch++) {
      const sample = Math.round(Math.sin((2 * Math.PI * (440 + 110 * ch) * i) / sampleRate) * 3000);
      data.writeInt16LE(sample, (i * channels + ch) * 2);
    }
  }
  const header = Buffer.alloc(44);
  header.write('RIFF', 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write('WAVE', 8);
  header.write('fmt ', 12);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(channels, 22);
  header.writeUInt32LE(sampleRate, 24);
  header.writeUInt32LE(sampleRate * channels * 2, 28);
  header.writeUInt16LE(channels * 2, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36);
  header.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([header, data]));
  return path;
}

/**
 * Seeds the stand-in's store and rushes listing with the production's shoot days; `mediaDir`
 * receives the generated proxy and WAV. Answers the listing as seeded.
 * @param {{ control: (url: string, route: 'state' | 'fault' | 'log', body?: unknown) => Promise<any>, store: string, api: string }} platform
 * @param {string} mediaDir
 */
export async function seedMultiviewRushes(platform, mediaDir) {
  const proxy = makeProxy(join(mediaDir, 'proxy.mp4'));
  const wav = makeWav(join(mediaDir, 'recorder.wav'));
  /** @type {Record<string, { path: string, contentType: string }>} */
  const objects = {};
  for (const day of MULTIVIEW_DAYS) {
    for (const roll of MULTIVIEW_ROLLS) {
      for (const key of keysOf(roll)) {
        const audioOnly = roll === 'Sound' || roll === 'External Audio';
        objects[objectKey(day, roll, key)] = audioOnly ? { path: wav, contentType: 'audio/wav' } : { path: proxy, contentType: 'video/mp4' };
      }
    }
  }
  const { urls } = await platform.control(platform.store, 'state', { objects });
  /** @type {Record<string, Record<string, Record<string, unknown>>>} */
  const days = {};
  for (const day of MULTIVIEW_DAYS) {
    days[day] = Object.fromEntries(
      MULTIVIEW_ROLLS.map((roll) => {
        const audioOnly = roll === 'Sound' || roll === 'External Audio';
        const files = Object.fromEntries(
          keysOf(roll).map((key, i) => {
            const ref = { url: urls[objectKey(day, roll, key)], name: `${roll.replace(/\s+/g, '')}00${i + 1}.${audioOnly ? 'wav' : 'mov'}` };
            return [key, audioOnly ? { audio: [ref] } : { video: [ref] }];
          }),
        );
        return [roll, files];
      }),
    );
  }
  const productions = { [MULTIVIEW_PRODUCTION]: days, [EMPTY_PRODUCTION]: { [EMPTY_DAY]: {} } };
  await platform.control(platform.api, 'state', { rushes: { productions } });
  return productions;
}

/** @param {string} day @param {string} roll @param {string} key */
function objectKey(day, roll, key) {
  return `rushes/${day}/${roll.replace(/\s+/g, '_')}/${key}.${roll === 'Sound' || roll === 'External Audio' ? 'wav' : 'mp4'}`;
}

const DAY_START_MS = 36_000_000;

/**
 * A fragmented camera file of `seconds` at 25 fps, with the start timecode `timecode` (none
 * when null).
 * @param {string} out
 * @param {string | null} timecode
 */
function makeCameraFile(out, timecode, seconds = 2) {
  const result = spawnSync(
    'ffmpeg',
    [
      '-v', 'error', '-y',
      '-f', 'lavfi', '-i', `testsrc2=s=160x90:r=25:d=${seconds}`,
      '-f', 'lavfi', '-i', `sine=f=440:r=48000:d=${seconds}`,
      '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-g', '25', '-bf', '0',
      '-c:a', 'aac', '-ac', '2',
      ...(timecode ? ['-timecode', timecode] : []),
      '-movflags', '+empty_moov+default_base_moof+frag_keyframe',
      '-shortest',
      out,
    ],
    { stdio: ['ignore', 'ignore', 'pipe'] },
  );
  if (result.status !== 0) throw new Error(`ffmpeg could not make ${out}: ${result.stderr}`);
  return out;
}

/**
 * A local shoot-day folder under `dir`: cameras "A" and "B" with one timecoded file each and
 * "Sound" (never prepared as a picture), and `withoutTimecode`'s camera "N" whose file has no
 * timecode. Answers the local shoot as the local multiview hands it to the workspace (the
 * clip's timing as its name would give it), and the camera rolls of each form.
 * @param {string} dir
 */
export function makeLocalShoot(dir) {
  const folderPath = join(dir, MULTIVIEW_DAYS[0]);
  /** @type {Record<string, string>} */
  const pathByAssetId = {};
  /** @param {string} roll @param {string} name @param {string | null} timecode */
  const camera = (roll, name, timecode) => {
    mkdirSync(join(folderPath, roll), { recursive: true });
    const path = makeCameraFile(join(folderPath, roll, name), timecode);
    const assetId = `local:${roll}:${name}`;
    pathByAssetId[assetId] = path;
    const clip = {
      assetId,
      name,
      cameraRoll: roll,
      proxyUrl: `asset://localhost/${encodeURIComponent(path)}`,
      tc: { startTcMs: DAY_START_MS, durationMs: 2000, fps: 25, tcString: '10:00:00:00', dropFrame: false, extractedAt: 0, source: /** @type {'extracted'} */ ('extracted') },
      transcoding: false,
      tcError: null,
      vaultFile: null,
    };
    return {
      cameraRoll: roll,
      clips: [clip],
      playableClips: [clip],
      trackStartMs: DAY_START_MS,
      trackEndMs: DAY_START_MS + 2000,
      withTcCount: 1,
      transcodingCount: 0,
      totalCount: 1,
    };
  };
  const a = camera('A', 'A001.mp4', '10:00:00:00');
  const b = camera('B', 'B001.mp4', '10:00:00:00');
  const n = camera('N', 'N001.mp4', null);
  /** @param {ReturnType<typeof camera>[]} tracks */
  const shoot = (tracks) => ({ shootName: MULTIVIEW_DAYS[0], tracks, pathByAssetId, folderPath });
  return { good: shoot([a, b]), rejected: shoot([a, n]), missingPath: pathByAssetId[n.clips[0].assetId] };
}

/**
 * The core's preparation over real files: the files are fragmented already, so the copy is the
 * file itself (as the core answers then); the probe is ffprobe's own. The player's run audio
 * windows are one generated WAV (written into `dir`) whatever the window.
 * @param {string} dir
 */
export function localPreparationHandlers(dir) {
  const window = makeWav(join(dir, 'run-window.wav'), { seconds: 2 });
  return {
    extract_run_audio_window: () => window,
    /** @param {{ src: string }} args */
    fragment_mp4: ({ src }) => src,
    /** @param {{ path: string }} args */
    ffprobe_file: ({ path }) => {
      const result = spawnSync('ffprobe', ['-v', 'error', '-print_format', 'json', '-show_streams', '-show_format', path], { encoding: 'utf8' });
      if (result.status !== 0) throw `ffprobe exited with status ${result.status}: ${result.stderr}`;
      return JSON.parse(result.stdout);
    },
  };
}

/**
 * The framework's windows: each created window's options are kept; `destroy(page, label)` tells
 * the page that window has been closed.
 */
export function fakeWindows() {
  /** @type {{ label: string, url: string, title: string, width: number, height: number, minWidth?: number, minHeight?: number, resizable?: boolean }[]} */
  const created = [];
  return {
    created,
    handlers: {
      /** @param {typeof created[number]} options */
      'plugin:webview|create_webview_window': (options) => {
        created.push(options);
        return null;
      },
    },
    /**
     * @param {import('playwright-core').Page} page
     * @param {string} label
     */
    async destroy(page, label) {
      await page.evaluate((l) => window.__fakeCore.emit(/** @type {any} */ ('window://destroyed'), { label: l }), label);
    },
  };
}
