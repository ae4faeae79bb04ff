// The platform API v1 rushes listing of a production (shoots, cameras, files) and the shoot
// day's tracks built from it. The file key carries the timing: "<start>_<end>_<fps>" with "-"
// for ":" in both timecodes.

import type {
  ListRushesCamerasReply,
  ListRushesFilesReply,
  ListRushesShootsReply,
  RushesFileEntry,
  RushesListEntry,
} from '../services/platformV1Wire';
import { platformPostText } from '../services/platformPost';
import { settings } from '../settings';
import { currentIdToken } from '../signin/firebase';
import { buildTrack } from './placement';
import { parseTimecode } from './timecode';
import type { Clip, Track } from './types';

export interface RushFile {
  id: string;
  startTc: string;
  endTc: string;
  fps: number;
  dropFrame: boolean;
  videoUrl: string | null;
  audioUrl: string | null;
  name: string;
  diskLabel: string;
  thumbnailsUrl: string | null;
}

export interface RushFileUrl {
  id: string;
  name: string;
  url: string;
}

export interface RushClip extends Clip {
  rushFileId: string;
  diskLabel: string;
  thumbnailsUrl: string | null;
}

const DAY_MS = 86_400_000;

/** POST to the platform API v1 with the signed-in user's ID token, as the API expects it: bare. */
export async function apiV1Post<T = unknown>(path: string, body: unknown): Promise<T> {
  const text = await platformPostText(settings.apiV1Base, path, body, {
    idToken: await currentIdToken(),
    failureText: (failed, answer) => `${failed} failed: ${answer.status} ${answer.statusText} ${answer.body}`.trim(),
  });
  return JSON.parse(text) as T;
}

function ids(list: RushesListEntry[] | undefined): string[] {
  if (!Array.isArray(list)) return [];
  return list
    .map((entry) => (typeof entry === 'string' ? entry : entry && typeof entry === 'object' ? String(entry.id ?? '') : ''))
    .filter((id) => id !== '');
}

export async function listRushesShoots(productionId: string): Promise<string[]> {
  return ids((await apiV1Post<ListRushesShootsReply>('/listRushesShoots', { productionId })).shoots);
}

export async function listRushesCameras(productionId: string, shootId: string): Promise<string[]> {
  return ids((await apiV1Post<ListRushesCamerasReply>('/listRushesCameras', { productionId, shootId })).cameras);
}

async function listFiles(productionId: string, shootId: string, cameraId: string): Promise<[string, RushesFileEntry][]> {
  const reply = await apiV1Post<ListRushesFilesReply>('/listRushesFiles', { productionId, shootId, cameraId });
  const files = reply.files;
  return files && typeof files === 'object' ? Object.entries(files) : [];
}

const text = (v: unknown): string | undefined => (typeof v === 'string' && v !== '' ? v : undefined);

export async function listRushesFileUrls(productionId: string, shootId: string, cameraId: string): Promise<RushFileUrl[]> {
  const out: RushFileUrl[] = [];
  for (const [key, entry] of await listFiles(productionId, shootId, cameraId)) {
    const video = entry.video?.[0];
    const audio = entry.audio?.[0];
    const url = text(video?.url) ?? text(audio?.url) ?? text(entry.url);
    if (!url) continue;
    out.push({ id: key, url, name: text(video?.name) ?? text(audio?.name) ?? text(entry.name) ?? key });
  }
  return out;
}

export async function listRushesFiles(productionId: string, shootId: string, cameraId: string): Promise<RushFile[]> {
  const entries = await listFiles(productionId, shootId, cameraId);
  const keys = entries.map(([key]) => key);
  console.log(`[rushes] /listRushesFiles ${productionId}/${shootId}/${cameraId} → ${keys.length} raw key(s):`, keys);
  const kept: RushFile[] = [];
  for (const [key, entry] of entries) {
    const parts = key.split('_');
    if (parts.length < 3) {
      console.warn(`[rushes] SKIP file "${key}" — only ${parts.length} _-parts (need 3)`);
      continue;
    }
    const startTc = parts[0].replaceAll('-', ':');
    const endTc = parts[1].replaceAll('-', ':');
    const fps = Number(parts[2]);
    // An empty part reads as 0: no clip can be placed at a rate that is not positive.
    if (startTc === '' || endTc === '' || !Number.isFinite(fps) || fps <= 0) {
      console.warn(`[rushes] SKIP file "${key}" — invalid TC/fps (startTc=${startTc} endTc=${endTc} fps=${fps})`);
      continue;
    }
    const video = entry.video?.[0];
    kept.push({
      id: key,
      startTc,
      endTc,
      fps,
      dropFrame: startTc.includes(';') || endTc.includes(';'),
      videoUrl: text(video?.url) ?? text(entry.url) ?? null,
      audioUrl: text(entry.audio?.[0]?.url) ?? null,
      name: text(video?.name) ?? text(entry.name) ?? key,
      diskLabel: typeof entry.diskLabel === 'string' ? entry.diskLabel : '',
      thumbnailsUrl: text(entry.thumbnails) ?? null,
    });
  }
  console.log(`[rushes] kept ${kept.length}/${entries.length} file(s) after validation`);
  return kept;
}

function clipOf(productionId: string, shootId: string, cameraId: string, file: RushFile): RushClip {
  const start = parseTimecode(file.startTc, file.fps);
  let end = parseTimecode(file.endTc, file.fps);
  if (end < start) end += DAY_MS;
  return {
    assetId: `rushes:${productionId}:${shootId}:${cameraId}:${encodeURIComponent(file.id)}`,
    name: file.name,
    cameraRoll: cameraId,
    proxyUrl: file.videoUrl,
    tc: {
      startTcMs: start,
      fps: file.fps,
      tcString: file.startTc,
      durationMs: Math.max(0, end - start),
      dropFrame: file.dropFrame,
      extractedAt: Date.now(),
      source: 'extracted',
    },
    transcoding: false,
    tcError: null,
    vaultFile: null,
    rushFileId: file.id,
    diskLabel: file.diskLabel !== '' && file.diskLabel !== file.name ? file.diskLabel : cameraId,
    thumbnailsUrl: file.thumbnailsUrl,
  };
}

/** The shoot day: one track per camera, cameras listed one after another. */
export async function loadShootTracks(productionId: string, shootId: string): Promise<Track<RushClip>[]> {
  const tracks: Track<RushClip>[] = [];
  for (const cameraId of await listRushesCameras(productionId, shootId)) {
    const clips = (await listRushesFiles(productionId, shootId, cameraId)).map((file) => {
      const clip = clipOf(productionId, shootId, cameraId, file);
      console.log(
        `[rushes] clip: assetId="${clip.assetId}" rushFileId="${file.id}" name="${clip.name}" startTc="${file.startTc}" fps=${file.fps} disk="${clip.diskLabel}"`,
      );
      return clip;
    });
    clips.sort((a, b) => a.tc!.startTcMs - b.tc!.startTcMs);
    tracks.push(buildTrack(cameraId, clips, (c) => c.proxyUrl !== null));
  }
  return tracks.sort((a, b) => a.cameraRoll.localeCompare(b.cameraRoll));
}

export function rushFileKey(startTc: string, endTc: string, fps: number | string): string {
  return [startTc.replaceAll(':', '-'), endTc.replaceAll(':', '-'), String(fps)].join('_');
}

/** The keys the platform already has for a shoot, by camera; every camera listed at once. */
export async function existingRushKeys(productionId: string, shootId: string): Promise<Map<string, Set<string>>> {
  let cameras: string[];
  try {
    cameras = await listRushesCameras(productionId, shootId);
  } catch {
    console.warn('[rushes/diff] listRushesCameras failed; pre-check is empty');
    return new Map();
  }
  const sets = await Promise.all(
    cameras.map(async (cameraId) => {
      try {
        const files = await listRushesFiles(productionId, shootId, cameraId);
        return new Set(files.map((f) => rushFileKey(f.startTc, f.endTc, f.fps)));
      } catch {
        console.warn(`[rushes/diff] listRushesFiles ${cameraId} failed; treating as empty`);
        return new Set<string>();
      }
    }),
  );
  return new Map(cameras.map((cameraId, i) => [cameraId, sets[i]]));
}
