// Bringing back a sequence cut elsewhere: the AAF reader's timeline, the rushes' relink index
// (proxies by the source MobID their sidecars record), each cut matched to its proxy, and the
// texts of the import dialog. Matching is exact text equality of MobIDs: the reader and the
// sidecars both write the SMPTE UMID text, so any normalising could only join different clips.

import { readAaf, scanRelinkIndex, type RelinkScanResult } from '../core';
import { readStoredJson, writeStored } from '../services/storage';
import { frameCountToTimecode } from '../timeline/timecode';

export type RelinkEntry = RelinkScanResult['entries'][number];

/** Another angle of a multicam cut, as the reader lists it. */
export interface AafAlternate {
  src_mob_id?: string;
  [field: string]: unknown;
}

export interface AafRow {
  kind?: string;
  src_mob_id?: string;
  src_start_fr?: number;
  src_name?: string | null;
  length_fr?: number;
  alternates?: AafAlternate[];
  [field: string]: unknown;
}

export interface AafTrack {
  slot_id?: number;
  kind?: string;
  name?: string | null;
  rows?: AafRow[];
  [field: string]: unknown;
}

export interface AafComposition {
  name?: string | null;
  fps?: number;
  fps_den?: number;
  duration_fr?: number;
  tracks?: AafTrack[];
  [field: string]: unknown;
}

/** The reader's timeline; everything it carries is kept and handed on. */
export interface AafTimeline {
  compositions?: AafComposition[];
  mob_id_index?: Record<string, unknown>;
  [field: string]: unknown;
}

export interface ResolvedCut {
  src_mob_id: string;
  src_start_fr: number;
  src_name: string;
  length_fr: number;
  resolved: RelinkEntry | null;
  alternates: { id: AafAlternate; resolved: RelinkEntry | null }[];
}

export interface ResolvedTrack {
  track: AafTrack;
  cuts: ResolvedCut[];
  resolvedCount: number;
  totalClipCount: number;
}

export interface AafImportStats {
  cutsTotal: number;
  cutsResolved: number;
  cutsUnresolved: number;
  mobIdsReferenced: number;
  mobIdsResolved: number;
}

/** What the editor loads: the timeline and scan as read, the index, the cuts and the counts. */
export interface AafImportResult {
  timeline: AafTimeline;
  scan: RelinkScanResult;
  index: Map<string, RelinkEntry>;
  resolvedTracks: ResolvedTrack[];
  stats: AafImportStats;
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === 'object' && !Array.isArray(value);

const listOf = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

/**
 * The reader's answer as a timeline; fails with "AAF reader returned non-JSON: {why}" for text
 * that is not a JSON object, and with "{error} — {hint}" (or the error alone) for the reader's
 * own refusal.
 */
export function parseAafAnswer(text: string): AafTimeline {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (err) {
    throw new Error(`AAF reader returned non-JSON: ${err instanceof Error ? err.message : String(err)}`);
  }
  if (!isRecord(value)) throw new Error('AAF reader returned non-JSON: not a JSON object');
  if ('error' in value && value.error !== undefined && value.error !== null) {
    const error = String(value.error);
    const hint = typeof value.hint === 'string' && value.hint !== '' ? value.hint : null;
    throw new Error(hint === null ? error : `${error} — ${hint}`);
  }
  return value as AafTimeline;
}

/**
 * Proxies by the MobID their sidecar records, in the scan's order: an empty MobID is skipped,
 * and the first proxy of a MobID wins over later ones, each of which is logged.
 */
export function buildRelinkIndex(
  scan: RelinkScanResult,
  log: (line: string) => void = (line) => console.warn(line),
): Map<string, RelinkEntry> {
  const index = new Map<string, RelinkEntry>();
  for (const entry of listOf<RelinkEntry>(scan.entries)) {
    const id = entry?.sidecar?.sourceMobId;
    if (typeof id !== 'string' || id === '') continue;
    const first = index.get(id);
    if (first) {
      log(`[aafRelink] duplicate sourceMobId ${id} — keeping first ${first.proxyPath}, ignoring ${entry.proxyPath}`);
      continue;
    }
    index.set(id, entry);
  }
  return index;
}

function lookUp(index: Map<string, RelinkEntry>, id: unknown): RelinkEntry | null {
  return typeof id === 'string' ? (index.get(id) ?? null) : null;
}

const frames = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

/** The first composition's tracks with their cuts matched against the index, and the counts. */
export function resolveAafImport(
  timeline: AafTimeline,
  scan: RelinkScanResult,
  index: Map<string, RelinkEntry> = buildRelinkIndex(scan),
): AafImportResult {
  const composition = listOf<AafComposition>(timeline.compositions)[0];
  const resolvedTracks: ResolvedTrack[] = listOf<AafTrack>(composition?.tracks).map((track) => {
    const cuts = listOf<AafRow>(track?.rows)
      .filter((row) => row?.kind === 'clip')
      .map(
        (row): ResolvedCut => ({
          src_mob_id: typeof row.src_mob_id === 'string' ? row.src_mob_id : '',
          src_start_fr: frames(row.src_start_fr),
          src_name: typeof row.src_name === 'string' ? row.src_name : '',
          length_fr: frames(row.length_fr),
          resolved: lookUp(index, row.src_mob_id),
          alternates: listOf<AafAlternate>(row.alternates)
            .filter(isRecord)
            .map((id) => ({ id, resolved: lookUp(index, id.src_mob_id) })),
        }),
      );
    const resolvedCount = cuts.filter((cut) => cut.resolved !== null).length;
    return { track, cuts, resolvedCount, totalClipCount: cuts.length };
  });
  const cutsTotal = resolvedTracks.reduce((sum, t) => sum + t.totalClipCount, 0);
  const cutsResolved = resolvedTracks.reduce((sum, t) => sum + t.resolvedCount, 0);
  const referenced = isRecord(timeline.mob_id_index) ? Object.keys(timeline.mob_id_index) : [];
  return {
    timeline,
    scan,
    index,
    resolvedTracks,
    stats: {
      cutsTotal,
      cutsResolved,
      cutsUnresolved: cutsTotal - cutsResolved,
      mobIdsReferenced: referenced.length,
      mobIdsResolved: referenced.filter((id) => index.has(id)).length,
    },
  };
}

/** The core calls an import makes; tests hand in their own. */
export interface AafImportCalls {
  readAaf(aafPath: string): Promise<string>;
  scanRelinkIndex(folder: string): Promise<RelinkScanResult>;
}

/**
 * Reads the AAF and scans the folder at the same time; the first failure of either (a reader
 * answer that does not read as a timeline included) fails the import with its text.
 */
export async function importAaf(
  aafPath: string,
  folder: string,
  calls: AafImportCalls = { readAaf, scanRelinkIndex },
): Promise<AafImportResult> {
  const [timeline, scan] = await Promise.all([
    calls.readAaf(aafPath).then(parseAafAnswer),
    calls.scanRelinkIndex(folder),
  ]);
  return resolveAafImport(timeline, scan);
}

/** The composition's frame rate as its two numbers, 25/1 when it lacks them; never over 0. */
export function compositionRate(composition: AafComposition | undefined): { fps: number; fpsDen: number } {
  const fps = typeof composition?.fps === 'number' && Number.isFinite(composition.fps) ? composition.fps : 25;
  const den = typeof composition?.fps_den === 'number' && Number.isFinite(composition.fps_den) ? composition.fps_den : 1;
  return { fps, fpsDen: Math.max(1, den) };
}

/** Whole frames per second of a timecode at that rate: 30000/1001 counts 30. */
export function timecodeBase(composition: AafComposition | undefined): number {
  const { fps, fpsDen } = compositionRate(composition);
  return Math.max(1, Math.round(fps / fpsDen));
}

/** A frame count as HH:MM:SS:FF at the composition's rate; the sign is dropped. */
export function aafTimecode(frameCount: unknown, composition: AafComposition | undefined): string {
  return frameCountToTimecode(Math.abs(Math.round(frames(frameCount))), timecodeBase(composition));
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** "{fps}/{fps_den} fps · duration {timecode} · {n} composition(s)". */
export function compositionLine(timeline: AafTimeline): string {
  const compositions = listOf<AafComposition>(timeline.compositions);
  const first = compositions[0];
  const { fps, fpsDen } = compositionRate(first);
  const count = plural(compositions.length, 'composition', 'compositions');
  return `${fps}/${fpsDen} fps · duration ${aafTimecode(first?.duration_fr, first)} · ${count}`;
}

export function compositionName(timeline: AafTimeline): string {
  const name = listOf<AafComposition>(timeline.compositions)[0]?.name;
  return typeof name === 'string' && name !== '' ? name : 'Composition';
}

/** The track's name, or "Slot {slot_id}" without one. */
export function trackLabel(track: AafTrack): string {
  return typeof track.name === 'string' && track.name !== '' ? track.name : `Slot ${track.slot_id ?? '?'}`;
}

/** "…" and the last 8 characters of the part after the MobID's last ".". */
export function mobIdTail(id: string): string {
  if (id === '') return '';
  return `…${id.slice(id.lastIndexOf('.') + 1).slice(-8)}`;
}

export function alternatesTitle(n: number): string {
  return plural(n, 'multicam alternate', 'multicam alternates');
}

export const NOTHING_RESOLVED = "No cuts resolved — load won't have anything to play.";
export const LOAD_TITLE = "Load this AAF onto the editor's record monitor.";

/** Where the last successful import's two paths are kept. */
export const PATHS_KEY = 'velkora.aafImport.paths';

export interface AafImportPaths {
  aafPath: string;
  folder: string;
}

/** The last successful import's paths; each one empty when absent or unreadable. */
export function readImportPaths(): AafImportPaths {
  const stored = readStoredJson(PATHS_KEY);
  const text = (value: unknown) => (typeof value === 'string' ? value : '');
  return isRecord(stored) ? { aafPath: text(stored.aafPath), folder: text(stored.folder) } : { aafPath: '', folder: '' };
}

export function saveImportPaths(paths: AafImportPaths): void {
  writeStored(PATHS_KEY, JSON.stringify({ aafPath: paths.aafPath, folder: paths.folder }));
}

/** The last part of a path (either separator). */
export function fileName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1) || path;
}
