// The core's shoot-day folder commands over folders the tests generate: the walk and the layout
// rules of `scan_local_rushes_folder` and `validate_rushes_structure`, with the core's texts for
// the rules a folder breaks, and `probe_audio_file` answered from a table by file name (a name
// not in it fails as an unreadable file does). `makeShootDay` writes such a folder.

import { mkdirSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';

const LAYOUT = 'YYYY-MM-DD / <camera> / [<disc label> /] *.mp4|*.mov';
const CLIP = /\.(mp4|mov)$/i;

/** @param {string} name */
function isShootDate(name) {
  const m = /^\d{4}-(\d{2})-(\d{2})$/.exec(name);
  if (!m) return false;
  const month = Number(m[1]);
  const day = Number(m[2]);
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

/** @param {string} path */
function visible(path) {
  /** @type {string[]} */
  const folders = [];
  /** @type {{ path: string, name: string, size: number }[]} */
  const clips = [];
  for (const entry of readdirSync(path, { withFileTypes: true })) {
    if (entry.name.startsWith('.')) continue;
    const full = join(path, entry.name);
    if (entry.isDirectory()) folders.push(entry.name);
    else if (entry.isFile() && CLIP.test(entry.name)) clips.push({ path: full, name: entry.name, size: statSync(full).size });
  }
  clips.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  return { folders, clips };
}

/**
 * @param {string} folderPath
 * @returns {{ date: string, cameras: { name: string, diskLabel: string | null, files: { path: string, name: string, size: number }[] }[] }}
 */
export function readShootDay(folderPath) {
  if (!statSync(folderPath, { throwIfNoEntry: false })?.isDirectory()) throw `Not a folder: ${folderPath}`;
  const date = basename(folderPath);
  if (!isShootDate(date)) throw `The selected folder must be a shoot date named YYYY-MM-DD (got "${date}"). Expected: ${LAYOUT}`;
  const top = visible(folderPath);
  if (top.folders.length === 0) {
    throw `Shoot date "${date}" has no camera folders. Expected at least one: ${date}/<camera>/[<disc label>/]*.mp4|*.mov`;
  }
  const cameras = top.folders.map((name) => {
    const cameraPath = join(folderPath, name);
    const inside = visible(cameraPath);
    if (inside.folders.length > 1) {
      throw `Camera "${name}" has ${inside.folders.length} subfolders. A camera may contain at most one disc-label folder.`;
    }
    if (inside.folders.length === 0) {
      if (inside.clips.length === 0) throw `Camera "${name}" contains no .mp4 / .mov clips (and no disc-label folder).`;
      return { name, diskLabel: null, files: inside.clips };
    }
    const disc = inside.folders[0];
    if (inside.clips.length > 0) {
      throw `Camera "${name}" mixes a disc-label folder with loose files. Put the clips inside the disc-label folder.`;
    }
    const discFiles = visible(join(cameraPath, disc));
    if (discFiles.folders.length > 0) {
      throw `Disc-label folder "${name}/${disc}" has nested subfolders. The clips must sit directly inside the disc-label folder.`;
    }
    if (discFiles.clips.length === 0) throw `Disc-label folder "${name}/${disc}" contains no .mp4 / .mov clips.`;
    return { name, diskLabel: disc, files: discFiles.clips };
  });
  cameras.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  return { date, cameras };
}

/**
 * @typedef {{ tracks: { trackIndex: number, channels: number }[], durationMs: number, sampleRate: number,
 *   startTcMs: number | null, tcString: string | null, fps: number | null }} Probe
 * @param {{ probes?: Record<string, Probe> }} [options]
 */
export function rushesCommands({ probes = {} } = {}) {
  return {
    /** @param {{ folderPath: string }} args */
    scan_local_rushes_folder: ({ folderPath }) => ({ folderPath, cameras: readShootDay(folderPath).cameras }),
    /** @param {{ folderPath: string }} args */
    validate_rushes_structure: ({ folderPath }) => {
      const { date, cameras } = readShootDay(folderPath);
      return { date, cameras: cameras.map((c) => ({ name: c.name, diskLabel: c.diskLabel, fileCount: c.files.length })) };
    },
    /** @param {{ url: string }} args */
    probe_audio_file: ({ url }) => {
      const name = basename(url);
      const probe = probes[name];
      if (!probe) throw `ffprobe exited with status 1: ${name}`;
      return probe;
    },
  };
}

/**
 * Writes a shoot day under `root`: each camera's files (a few bytes each), inside its disc-label
 * folder when one is given. Answers the shoot day's path.
 * @param {string} root
 * @param {string} date
 * @param {Record<string, string[] | { disc: string, files: string[] }>} cameras
 */
export function makeShootDay(root, date, cameras) {
  const day = join(root, date);
  for (const [camera, spec] of Object.entries(cameras)) {
    const folder = Array.isArray(spec) ? join(day, camera) : join(day, camera, spec.disc);
    mkdirSync(folder, { recursive: true });
    for (const file of Array.isArray(spec) ? spec : spec.files) writeFileSync(join(folder, file), file);
  }
  return day;
}
