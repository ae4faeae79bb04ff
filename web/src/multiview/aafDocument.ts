// The rough-cut document the AAF export script reads: one select per scene, referencing the
// clip of the audio-source camera that the scene starts in. The edit workspace builds the same
// document from its sequences.

import type { Clip, Track } from '../timeline/types';

/** The scene fields the document is made from. */
export interface AafScene {
  id: string;
  name?: string | null;
  inTcMs: number | null;
  outTcMs: number | null;
}

export interface AafSelect {
  trackLabel: string;
  diskLabel: string;
  clipName: string;
  sourceTC: string;
  fps: number;
  /** Seconds from the source clip's start. */
  inTime: number;
  outTime: number;
  note: string;
}

/** What `export_aaf` takes as its `jsonData`, serialised in this key order. */
export interface AafExportDocument {
  name: string;
  fps: number;
  selects: AafSelect[];
}

/** The camera clip a scene's in point falls in. */
export interface SceneSource {
  roll: string;
  clipName: string;
  clipStartMs: number;
}

export interface CoveredScene {
  scene: AafScene;
  source: SceneSource;
}

export interface SceneCoverage {
  /** Scenes with both marks and a span above zero. */
  usable: AafScene[];
  /** The usable scenes the source camera has a clip under, in scene order. */
  covered: CoveredScene[];
  /** The monitored camera's track, when it is among the tracks. */
  sourceTrack: Track | null;
  totalMs: number;
}

export type AafFormat = 'aaf' | 'h264' | 'imf' | 'edl' | 'fcpxml';

export const AAF_FORMATS: readonly { value: AafFormat; label: string; note: string }[] = [
  { value: 'aaf', label: 'AAF', note: 'Avid-compatible cut list with source references' },
  { value: 'h264', label: 'H.264 video', note: 'Coming soon' },
  { value: 'imf', label: 'IMF', note: 'Coming soon' },
  { value: 'edl', label: 'EDL', note: 'Coming soon' },
  { value: 'fcpxml', label: 'FCP XML', note: 'Coming soon' },
];

export const AAF_FILE_FILTER = { name: 'AAF', extensions: ['aaf'] };
const SOURCE_TC = '01:00:00:00';

export function usableScenes<S extends AafScene>(scenes: readonly S[]): S[] {
  return scenes.filter((s) => s.inTcMs !== null && s.outTcMs !== null && s.outTcMs - s.inTcMs > 0);
}

/** The first playable clip of `track` whose timecode span holds `inMs`. */
export function sceneSource(track: Track, inMs: number): SceneSource | null {
  const clip = track.playableClips.find(
    (c: Clip) => c.tc !== null && c.tc.startTcMs <= inMs && inMs < c.tc.startTcMs + c.tc.durationMs,
  );
  if (!clip?.tc) return null;
  return { roll: track.cameraRoll, clipName: clip.name || 'Clip', clipStartMs: clip.tc.startTcMs };
}

export function sceneCoverage(scenes: readonly AafScene[], tracks: readonly Track[], monitorRoll: string | null): SceneCoverage {
  const usable = usableScenes(scenes);
  const sourceTrack = monitorRoll === null ? null : (tracks.find((t) => t.cameraRoll === monitorRoll) ?? null);
  const covered: CoveredScene[] = [];
  if (sourceTrack) {
    for (const scene of usable) {
      const source = sceneSource(sourceTrack, scene.inTcMs as number);
      if (source) covered.push({ scene, source });
    }
  }
  const totalMs = usable.reduce((sum, s) => sum + ((s.outTcMs as number) - (s.inTcMs as number)), 0);
  return { usable, covered, sourceTrack, totalMs };
}

/** The whole frames per second the document carries: at least 1; an unusable rate is 25. */
export function aafFps(fps: number): number {
  return Number.isFinite(fps) ? Math.max(1, Math.round(fps)) : 25;
}

/** The text the export fails with when no scene is covered. */
export function noCoverageText(sourceTrack: Track | null): string {
  return sourceTrack
    ? `No scenes overlap ${sourceTrack.cameraRoll}. Pick a different audio-source camera and try again.`
    : 'Pick an audio-source camera before exporting.';
}

export function aafDocument(name: string, fps: number, covered: readonly CoveredScene[]): AafExportDocument {
  const rate = aafFps(fps);
  return {
    name,
    fps: rate,
    selects: covered.map(({ scene, source }) => ({
      trackLabel: source.roll,
      diskLabel: source.roll,
      clipName: scene.name || source.clipName,
      sourceTC: SOURCE_TC,
      fps: rate,
      inTime: Math.max(0, ((scene.inTcMs as number) - source.clipStartMs) / 1000),
      outTime: Math.max(0, ((scene.outTcMs as number) - source.clipStartMs) / 1000),
      note: '',
    })),
  };
}

/** The sequence name made safe as a file name, ending in ".aaf" in some case. */
export function aafFileName(sequenceName: string): string {
  const safe = sequenceName.replace(/[^A-Za-z0-9_. -]/g, '_');
  return /\.aaf$/i.test(safe) ? safe : `${safe}.aaf`;
}

/** `fileName` in `folder`, joined by exactly one "/". */
export function aafProposedPath(folder: string, fileName: string): string {
  if (folder === '') return fileName;
  return folder.endsWith('/') ? folder + fileName : `${folder}/${fileName}`;
}

export function aafDurationText(totalMs: number): string {
  const whole = Math.max(0, Math.floor(totalMs / 1000));
  const h = Math.floor(whole / 3600);
  const m = Math.floor(whole / 60) % 60;
  const s = whole % 60;
  if (h > 0) return `${h}h ${m}m ${s}s`;
  if (m > 0) return `${m}m ${s}s`;
  return `${s}s`;
}

export const sceneCountText = (n: number) => `${n} ${n === 1 ? 'scene' : 'scenes'}`;

export const skippedScenesText = (n: number) => `${sceneCountText(n)} skipped — not covered by the source camera.`;

/** "Rough cut " and the day's date in UTC. */
export function defaultSequenceName(now: Date): string {
  return `Rough cut ${now.toISOString().slice(0, 10)}`;
}

export const exportButtonText = (format: AafFormat, busy: boolean) => (busy ? 'Building…' : `Export ${format.toUpperCase()}`);
