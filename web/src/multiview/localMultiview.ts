// A shoot-day folder on the local disk as the multiview's camera tracks: each clip's start
// timecode from its file name when the name carries one, else from a probe; and what changed in
// the folder since a session last saw it, or since the tracks were built.

import type { AudioFileProbe, LocalRushScan } from '../core';
import { timingOfProbe } from '../playback/flatRushes';
import { errorText } from '../services/errorText';
import { buildTrack } from '../timeline/placement';
import { msToTimecode, parseTimecode } from '../timeline/timecode';
import type { Clip, ClipTiming, Track } from '../timeline/types';

export type LocalRushCamera = LocalRushScan['cameras'][number];

export const EXTERNAL_AUDIO_ROLL = 'ExternalAudio';
const EXTERNAL_AUDIO_FPS = 25;
const EXTERNAL_AUDIO = /external.?audio/i;
const MEDIA_EXTENSION = /\.(mp4|mov|mxf|wav)$/i;

export function isExternalAudioCamera(name: string): boolean {
  return EXTERNAL_AUDIO.test(name);
}

/**
 * The timing a file name such as "10-00-00-00_10-01-00-00_25.mov" carries, or null. A name
 * giving a start of zero, a rate that is not positive or an end not after its start carries none:
 * such files are probed instead.
 */
export function timingFromName(fileName: string, now: number): ClipTiming | null {
  const parts = fileName.replace(MEDIA_EXTENSION, '').split('_');
  if (parts.length < 3) return null;
  const fps = Number(parts[parts.length - 1]);
  if (!Number.isFinite(fps) || fps <= 0) return null;
  const startText = parts[0].replaceAll('-', ':');
  const start = parseTimecode(startText, fps);
  const end = parseTimecode(parts[1].replaceAll('-', ':'), fps);
  if (start <= 0 || end <= start) return null;
  return {
    startTcMs: start,
    durationMs: end - start,
    fps,
    tcString: startText,
    dropFrame: false,
    extractedAt: now,
    source: 'extracted',
  };
}

export const localAssetId = (roll: string, fileName: string) => `local:${roll}:${fileName}`;

export interface LocalTracks {
  tracks: Track[];
  /** Clip asset id → full local path, for every file looked at (skipped external audio too). */
  pathByAssetId: Record<string, string>;
  /** Track roll → the camera folder it came from (they differ only for external audio). */
  folderByRoll: Record<string, string>;
}

export interface BuildDeps {
  probe: (path: string) => Promise<AudioFileProbe>;
  /** The web view's URL for a local path. */
  assetUrl: (path: string) => string;
  now: () => number;
}

type Probed = { probe: AudioFileProbe } | { failure: unknown };

const fileList = (missing: string[]) => missing.map((m) => `• ${m}`).join('\n');

export function ingestRejectedText(missing: string[]): string {
  return `Ingest rejected — ${missing.length} file(s) have no timecode. Every clip must carry a start timecode:\n${fileList(missing)}`;
}

/**
 * The camera tracks of a scan, external audio last. Every probe runs at once. Fails with the
 * "Ingest rejected" text when any camera file has no timecode.
 */
export async function buildLocalTracks(cameras: readonly LocalRushCamera[], deps: BuildDeps): Promise<LocalTracks> {
  const external = cameras.find((c) => isExternalAudioCamera(c.name)) ?? null;
  const plain = cameras.filter((c) => !isExternalAudioCamera(c.name));
  const now = deps.now();
  const pathByAssetId: Record<string, string> = {};
  const folderByRoll: Record<string, string> = {};

  const probeOf = (path: string): Promise<Probed> =>
    deps.probe(path).then(
      (probe) => ({ probe }),
      (failure: unknown) => ({ failure }),
    );
  const clipOf = (roll: string, file: { name: string; path: string }, tc: ClipTiming): Clip => ({
    assetId: localAssetId(roll, file.name),
    name: file.name,
    cameraRoll: roll,
    proxyUrl: deps.assetUrl(file.path),
    tc,
    transcoding: false,
    tcError: null,
    vaultFile: null,
  });

  const cameraWork = plain.map((camera) =>
    camera.files.map((file) => {
      pathByAssetId[localAssetId(camera.name, file.name)] = file.path;
      const named = timingFromName(file.name, now);
      return named ? Promise.resolve<Probed | ClipTiming>(named) : probeOf(file.path);
    }),
  );
  const externalWork = (external?.files ?? []).map((file) => {
    pathByAssetId[localAssetId(EXTERNAL_AUDIO_ROLL, file.name)] = file.path;
    return probeOf(file.path);
  });
  const [cameraResults, externalResults] = await Promise.all([
    Promise.all(cameraWork.map((work) => Promise.all(work))),
    Promise.all(externalWork),
  ]);

  const missing: string[] = [];
  const tracks: Track[] = plain.map((camera, c) => {
    folderByRoll[camera.name] = camera.name;
    const clips: Clip[] = [];
    camera.files.forEach((file, f) => {
      const result = cameraResults[c][f];
      let tc: ClipTiming | null;
      if ('startTcMs' in result) tc = result;
      else if ('failure' in result) {
        console.warn(`[multiview-local] probe failed for ${file.name}:`, errorText(result.failure));
        tc = null;
      } else tc = timingOfProbe(result.probe, now);
      if (tc) clips.push(clipOf(camera.name, file, tc));
      else missing.push(`${camera.name}/${file.name}`);
    });
    return buildTrack(camera.name, clips, () => true);
  });
  if (missing.length > 0) throw ingestRejectedText(missing);

  if (external && external.files.length > 0) {
    folderByRoll[EXTERNAL_AUDIO_ROLL] = external.name;
    const clips: Clip[] = [];
    external.files.forEach((file, f) => {
      const result = externalResults[f];
      if ('failure' in result) {
        console.warn(`[multiview-local] external-audio probe failed for ${file.name}:`, errorText(result.failure));
        return;
      }
      const timing = timingOfProbe(result.probe, now);
      if (!timing) {
        console.warn(`[multiview-local] external audio ${file.name} — no BWF TC, skipping`);
        return;
      }
      const tcString = result.probe.tcString || msToTimecode(timing.startTcMs, EXTERNAL_AUDIO_FPS);
      clips.push(clipOf(EXTERNAL_AUDIO_ROLL, file, { ...timing, fps: EXTERNAL_AUDIO_FPS, tcString }));
    });
    clips.sort((a, b) => a.tc!.startTcMs - b.tc!.startTcMs);
    tracks.push(buildTrack(EXTERNAL_AUDIO_ROLL, clips, () => true));
  }
  return { tracks, pathByAssetId, folderByRoll };
}

// ---- change reports ---------------------------------------------------------------------------

export interface ChangeReport {
  /** "info" after an opening (it only closes), "interactive" after a rescan (it can apply). */
  mode: 'info' | 'interactive';
  newCameras: string[];
  newFilesByCamera: Record<string, string[]>;
  totalNewFiles: number;
  removedCameras: string[];
  removedFilesByCamera: Record<string, string[]>;
  totalRemovedFiles: number;
  /** The rescan's cameras, built when the report is applied. */
  pendingCameras: LocalRushCamera[];
}

const segmentsOf = (path: string) => path.split('/').filter((s) => s !== '');
const fileNameOf = (path: string) => segmentsOf(path).pop() ?? path;

/** The camera folder an earlier opening's path belongs to. */
export function cameraOfPath(path: string, folderPath: string): string {
  const root = folderPath.replace(/\/+$/, '');
  if (path.startsWith(`${root}/`)) return segmentsOf(path.slice(root.length))[0] ?? '';
  const segments = segmentsOf(path);
  return segments[segments.length - 3] ?? segments[segments.length - 2] ?? '';
}

/** Each track's camera folder name, the name a report shows. */
const cameraOfTrack = (track: Track, built: Pick<LocalTracks, 'folderByRoll'>) =>
  built.folderByRoll[track.cameraRoll] ?? track.cameraRoll;

function addTo(map: Record<string, string[]>, key: string, value: string): void {
  (map[key] ??= []).push(value);
}

const countOf = (map: Record<string, string[]>) => Object.values(map).reduce((n, list) => n + list.length, 0);

function report(
  mode: ChangeReport['mode'],
  parts: Pick<ChangeReport, 'newCameras' | 'newFilesByCamera' | 'removedCameras' | 'removedFilesByCamera'>,
  pendingCameras: LocalRushCamera[],
): ChangeReport {
  return {
    mode,
    ...parts,
    totalNewFiles: countOf(parts.newFilesByCamera),
    totalRemovedFiles: countOf(parts.removedFilesByCamera),
    pendingCameras,
  };
}

export function hasChanges(r: ChangeReport): boolean {
  return r.newCameras.length + r.removedCameras.length + r.totalNewFiles + r.totalRemovedFiles > 0;
}

/**
 * What changed since the session's last opening, or null when it saw nothing before (a first
 * opening) or nothing changed.
 */
export function openingReport(built: LocalTracks, lastSeenPaths: readonly string[] | null | undefined, folderPath: string): ChangeReport | null {
  if (!lastSeenPaths || lastSeenPaths.length === 0) return null;
  const current = new Set(Object.values(built.pathByAssetId));
  const old = new Set(lastSeenPaths);
  const oldCameras = new Set(lastSeenPaths.map((p) => cameraOfPath(p, folderPath)));
  const trackCameras = new Set(built.tracks.map((t) => cameraOfTrack(t, built)));

  const newFilesByCamera: Record<string, string[]> = {};
  for (const track of built.tracks) {
    for (const clip of track.clips) {
      const path = built.pathByAssetId[clip.assetId];
      if (path !== undefined && !old.has(path)) addTo(newFilesByCamera, cameraOfTrack(track, built), clip.name);
    }
  }
  const removedFilesByCamera: Record<string, string[]> = {};
  for (const path of old) {
    const camera = cameraOfPath(path, folderPath);
    if (!current.has(path) && trackCameras.has(camera)) addTo(removedFilesByCamera, camera, fileNameOf(path));
  }
  const r = report(
    'info',
    {
      newCameras: [...trackCameras].filter((c) => !oldCameras.has(c)),
      newFilesByCamera,
      removedCameras: [...oldCameras].filter((c) => !trackCameras.has(c)),
      removedFilesByCamera,
    },
    [],
  );
  return hasChanges(r) ? r : null;
}

/** What a new scan of the folder holds against the tracks on show; applying it builds from the scan. */
export function rescanReport(built: LocalTracks, scanned: readonly LocalRushCamera[]): ChangeReport {
  const known = new Set(Object.values(built.pathByAssetId));
  const scannedPaths = new Set(scanned.flatMap((c) => c.files.map((f) => f.path)));
  const scannedNames = new Set(scanned.map((c) => c.name));
  const trackCameras = new Set(built.tracks.map((t) => cameraOfTrack(t, built)));

  const newFilesByCamera: Record<string, string[]> = {};
  for (const camera of scanned) {
    for (const file of camera.files) if (!known.has(file.path)) addTo(newFilesByCamera, camera.name, file.name);
  }
  const removedFilesByCamera: Record<string, string[]> = {};
  for (const track of built.tracks) {
    const camera = cameraOfTrack(track, built);
    if (!scannedNames.has(camera)) continue;
    for (const clip of track.clips) {
      const path = built.pathByAssetId[clip.assetId];
      if (path !== undefined && !scannedPaths.has(path)) addTo(removedFilesByCamera, camera, clip.name);
    }
  }
  return report(
    'interactive',
    {
      newCameras: scanned.map((c) => c.name).filter((c) => !trackCameras.has(c)),
      newFilesByCamera,
      removedCameras: [...trackCameras].filter((c) => !scannedNames.has(c)),
      removedFilesByCamera,
    },
    [...scanned],
  );
}

/** "+ 1 folder, 3 clips" / "− 2 folders, 1 clip". */
export function countLine(sign: '+' | '−', folders: number, clips: number): string {
  return `${sign} ${folders} ${folders === 1 ? 'folder' : 'folders'}, ${clips} ${clips === 1 ? 'clip' : 'clips'}`;
}

