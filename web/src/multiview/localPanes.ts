// The local workspace's panes: each ticked camera's files prepared into fragmented copies with
// their start timecodes, all cameras at once through one shared bound on core calls.

import { concurrencyLimiter, type Runner } from '../playback/limiter';
import { MISSING_TIMECODE, prepareLocalClips, type PreparedClips } from '../playback/localClips';
import { errorText } from '../services/errorText';
import { traceEvent } from '../services/trace';
import type { Track } from '../timeline/types';
import { isAudioRoll } from './rolls';

/** One pane's playable sources, as the multicam player takes them. */
export interface LocalPanes {
  sources: string[][];
  startTcMs: number[][];
  paths: string[][];
  durationsMs: number[][];
  labels: string[];
}

export type PreparationOutcome =
  | { kind: 'panes'; panes: LocalPanes }
  /** Nothing is loaded; the files listed (full local paths) carry no start timecode. */
  | { kind: 'missing-timecode'; files: string[] }
  /** Cameras were asked for and none could be prepared. */
  | { kind: 'failed' };

export const MISSING_TIMECODE_TITLE = 'Ingest rejected — missing timecode';
export const MISSING_TIMECODE_EXPLANATION =
  'Every clip must carry a start timecode. The whole ingest was stopped — nothing was loaded. Re-deliver these files with embedded timecode:';

/** The rejection message: a count line, then "• " and the full path of each file. */
export function missingTimecodeMessage(files: readonly string[]): string {
  return [
    `Ingest rejected — ${files.length} file(s) have no timecode. Every clip must carry a start timecode:`,
    ...files.map((file) => `• ${file}`),
  ].join('\n');
}

/** Core calls in flight for one preparation: a few per core, at least four, at most twelve. */
export function preparationLimit(logicalCores: number | undefined): number {
  const cores = logicalCores !== undefined && Number.isFinite(logicalCores) && logicalCores > 0 ? logicalCores : 8;
  return Math.max(4, Math.min(12, cores));
}

/** The ticked cameras that get a picture pane, in pane order: sound recorders have none. */
export function paneTracks<T extends Pick<Track, 'cameraRoll'>>(ordered: readonly T[]): T[] {
  return ordered.filter((track) => !isAudioRoll(track.cameraRoll));
}

/** Names what the panes were built from, so the same cameras and clips are not prepared twice. */
export function paneKey(tracks: readonly Pick<Track, 'cameraRoll' | 'playableClips'>[]): string {
  return tracks.map((track) => `${track.cameraRoll}@0#${track.playableClips.map((clip) => clip.assetId).join(',')}`).join('|');
}

export type Stage = 'fragmenting' | 'building-runs' | 'configuring-video' | 'preparing-audio';

export interface Progress {
  stage: Stage;
  done: number;
  total: number;
}

const STAGE_TEXT: Record<Stage, string> = {
  fragmenting: 'Fragmenting & probing',
  'building-runs': 'Building runs',
  'configuring-video': 'Configuring video',
  'preparing-audio': 'Preparing audio',
};

/** "Fragmenting & probing — 40% (2/5)", or the stage and "…" while there is nothing to count. */
export function progressText(progress: Progress): string {
  const head = STAGE_TEXT[progress.stage];
  if (progress.total <= 0) return `${head}…`;
  const percent = Math.round((progress.done / progress.total) * 100);
  return `${head} — ${percent}% (${progress.done}/${progress.total})`;
}

export interface PaneRequest {
  key: string;
  /** Per camera (sound recorders already left out), the local paths of its playable clips. */
  rolls: { roll: string; paths: string[] }[];
}

/** The request for the ordered ticked tracks; clips the local shoot has no path for are left out. */
export function paneRequest(ordered: readonly Track[], pathByAssetId: Readonly<Record<string, string>>): PaneRequest {
  const tracks = paneTracks(ordered);
  return {
    key: paneKey(tracks),
    rolls: tracks
      .map((track) => ({
        roll: track.cameraRoll,
        paths: track.playableClips.map((clip) => pathByAssetId[clip.assetId]).filter((p): p is string => typeof p === 'string' && p !== ''),
      }))
      .filter((r) => r.paths.length > 0),
  };
}

export interface PreparerOptions {
  /** Called with each outcome; the key is the request's it was built for. */
  onOutcome: (outcome: PreparationOutcome, key: string) => void;
  onProgress?: (progress: Progress) => void;
  /** Bound on core calls; by default from the machine's logical processors. */
  limit?: number;
  prepare?: typeof prepareLocalClips;
}

/**
 * Builds panes for the newest request. A request for panes already built does nothing; one
 * made while a preparation runs waits for it to end and is then built, so the panes always end
 * up showing the cameras ticked last.
 */
export class LocalPanePreparer {
  private builtKey: string | null = null;
  private running = false;
  private waiting: PaneRequest | null = null;
  private closed = false;
  private readonly runner: Runner;
  private readonly prepare: typeof prepareLocalClips;

  constructor(private readonly options: PreparerOptions) {
    const cores = typeof navigator !== 'undefined' ? navigator.hardwareConcurrency : undefined;
    this.runner = concurrencyLimiter(options.limit ?? preparationLimit(cores));
    this.prepare = options.prepare ?? prepareLocalClips;
  }

  get busy(): boolean {
    return this.running;
  }

  /** Asks for panes of `request`; `havePanes` says whether the player holds panes now. */
  request(request: PaneRequest, havePanes: boolean): void {
    if (this.closed) return;
    if (this.running) {
      this.waiting = request;
      return;
    }
    if (request.key === this.builtKey && havePanes) return;
    void this.build(request);
  }

  /** The next request builds again even when it names the same cameras. */
  forget(): void {
    this.builtKey = null;
  }

  close(): void {
    this.closed = true;
    this.waiting = null;
  }

  private async build(request: PaneRequest): Promise<void> {
    this.running = true;
    const files = request.rolls.reduce((n, r) => n + r.paths.length, 0);
    let done = 0;
    traceEvent('prep', 'prep_build_start', { key: request.key, rolls: request.rolls.map((r) => r.roll), files });
    this.options.onProgress?.({ stage: 'fragmenting', done, total: files });
    const onFragmented = () => {
      done++;
      traceEvent('prep', 'prep_build_step', { done, total: files });
      this.options.onProgress?.({ stage: 'fragmenting', done, total: files });
    };
    let outcome: PreparationOutcome | null = null;
    try {
      const results = await Promise.all(
        request.rolls.map(({ roll, paths }) =>
          this.prepare(paths, onFragmented, this.runner).then(
            (prepared): RollResult => ({ roll, prepared }),
            (err: unknown): RollResult => {
              const message = errorText(err);
              if (message.startsWith(MISSING_TIMECODE)) return { roll, missing: missingPaths(paths, message.slice(MISSING_TIMECODE.length)) };
              console.error(`[R6] camera "${roll}" build failed:`, message);
              traceEvent('prep', 'prep_build_error', { roll, message });
              return { roll };
            },
          ),
        ),
      );
      if (!this.closed) {
        this.options.onProgress?.({ stage: 'building-runs', done: 0, total: 0 });
        outcome = outcomeOf(results, request.rolls.length);
        if (outcome.kind === 'panes') this.builtKey = request.key;
        traceEvent('prep', 'prep_build_end', {
          key: request.key,
          outcome: outcome.kind,
          panes: outcome.kind === 'panes' ? outcome.panes.labels.length : 0,
          missing: outcome.kind === 'missing-timecode' ? outcome.files.length : 0,
        });
      }
    } finally {
      this.running = false;
    }
    // Told after the flag is down, so that the owner sees the preparation over.
    if (outcome) this.options.onOutcome(outcome, request.key);
    const next = this.waiting;
    this.waiting = null;
    if (next && !this.closed && next.key !== request.key) void this.build(next);
  }
}

/**
 * The paths a "MISSING_TIMECODE: " list names. It joins them with ", ", which a file name may
 * hold too, so the roll's own paths are looked for in it rather than the text split.
 */
function missingPaths(paths: readonly string[], listed: string): string[] {
  const padded = `, ${listed}, `;
  const found = paths.filter((path) => padded.includes(`, ${path}, `));
  return found.length > 0 ? found : listed.split(', ');
}

interface RollResult {
  roll: string;
  prepared?: PreparedClips;
  missing?: string[];
}

function outcomeOf(results: readonly RollResult[], requested: number): PreparationOutcome {
  const missing = results.flatMap((r) => r.missing ?? []);
  if (missing.length > 0) return { kind: 'missing-timecode', files: missing };
  const ok = results.filter((r): r is RollResult & { prepared: PreparedClips } => r.prepared !== undefined);
  if (requested > 0 && ok.length === 0) return { kind: 'failed' };
  return {
    kind: 'panes',
    panes: {
      sources: ok.map((r) => r.prepared.src),
      startTcMs: ok.map((r) => r.prepared.tc),
      paths: ok.map((r) => r.prepared.orig),
      durationsMs: ok.map((r) => r.prepared.dur),
      labels: ok.map((r) => r.roll),
    },
  };
}
