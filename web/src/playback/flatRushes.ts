// The flat rushes loader: a folder of multicam rushes whose file names begin with the angle
// ("1.Main…", "3.ISO…") becomes angle tracks on the time-of-day axis, placed by the start
// timecodes the core reads from the clips.

import { convertFileSrc, listMediaFiles, probeAudioFile, type AudioFileProbe } from '../core';
import { tracksFromClips } from '../timeline/placement';
import { msToTimecode } from '../timeline/timecode';
import type { Clip, ClipTiming, Track } from '../timeline/types';

export const NO_TIMECODE = 'no embedded timecode';
const DEFAULT_FPS = 25;

// "ISO" must end as a word: "3.ISO_take2" names no angle, "3.ISO take2" does.
const ANGLE_PREFIX = /^\s*(\d+)\.(main|iso)\b/i;

export interface AngleOfName {
  angle: string;
  /** Main sorts first (−1), then ISO n by n. */
  order: number;
}

/** The angle a rushes file name begins with, or null. */
export function angleOfFileName(name: string): AngleOfName | null {
  const m = ANGLE_PREFIX.exec(name);
  if (!m) return null;
  if (m[2].toLowerCase() === 'main') return { angle: 'Main', order: -1 };
  const n = Number(m[1]);
  return { angle: `ISO ${n}`, order: n };
}

/** Main first, then by the first number in the name, names without one last. */
export function angleSortKey(angle: string): number {
  if (angle === 'Main') return 0;
  const digits = /\d+/.exec(angle);
  return digits ? Number(digits[0]) : 999;
}

export interface FlatRushes {
  tracks: Track<Clip>[];
  pathByAssetId: Map<string, string>;
  skipped: string[];
  noTc: string[];
  audioTrackCountByRoll: Map<string, number>;
}

/** The timing of a clip from its probe, or null without a start timecode. */
export function timingOfProbe(probe: AudioFileProbe | null, now: number): ClipTiming | null {
  if (!probe || probe.startTcMs === null || !Number.isFinite(probe.startTcMs)) return null;
  const fps = probe.fps !== null && probe.fps > 0 ? probe.fps : DEFAULT_FPS;
  return {
    startTcMs: probe.startTcMs,
    durationMs: probe.durationMs,
    fps,
    tcString: probe.tcString || msToTimecode(probe.startTcMs, fps),
    dropFrame: false,
    extractedAt: now,
    source: 'extracted',
  };
}

const byName = (a: { name: string; path: string }, b: { name: string; path: string }) =>
  a.name < b.name ? -1 : a.name > b.name ? 1 : a.path < b.path ? -1 : a.path > b.path ? 1 : 0;

/**
 * Reads `folder` (and its subfolders). A failed listing fails the load; a failed probe only
 * leaves its clip without a timecode. `onProgress` hears (files done, file count) per file.
 */
export async function loadFlatRushes(folder: string, onProgress?: (done: number, total: number) => void): Promise<FlatRushes> {
  const files = [...(await listMediaFiles(folder))].sort(byName);
  const skipped: string[] = [];
  const noTc: string[] = [];
  const pathByAssetId = new Map<string, string>();
  const audioTrackCountByRoll = new Map<string, number>();
  const orderOf = new Map<string, number>();
  const clips: Clip[] = [];

  for (const [i, file] of files.entries()) {
    const found = angleOfFileName(file.name);
    if (!found) {
      skipped.push(file.name);
      onProgress?.(i + 1, files.length);
      continue;
    }
    const probe = await probeAudioFile(file.path).catch((failure: unknown) => {
      console.warn('[flat-rushes] probe failed for', file.name, String(failure));
      return null;
    });
    orderOf.set(found.angle, found.order);
    const count = probe?.tracks.length ?? 0;
    audioTrackCountByRoll.set(found.angle, Math.max(count, audioTrackCountByRoll.get(found.angle) ?? 0));
    const tc = timingOfProbe(probe, Date.now());
    if (!tc) noTc.push(file.name);
    const assetId = `local:${found.angle}:${file.name}`;
    pathByAssetId.set(assetId, file.path);
    clips.push({
      assetId,
      name: file.name,
      cameraRoll: found.angle,
      proxyUrl: convertFileSrc(file.path),
      tc,
      transcoding: false,
      tcError: tc ? null : NO_TIMECODE,
      vaultFile: null,
    });
    onProgress?.(i + 1, files.length);
  }

  const angles = [...orderOf].sort((a, b) => a[1] - b[1]).map(([angle]) => angle);
  const tracks = tracksFromClips(angles, clips).sort((a, b) => angleSortKey(a.cameraRoll) - angleSortKey(b.cameraRoll));
  return { tracks, pathByAssetId, skipped, noTc, audioTrackCountByRoll };
}
