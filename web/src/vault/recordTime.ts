// Times on the vault's Record: a sequence's clips laid end to end from 0, and the time of day a
// Record time shows. Every vault timecode reads at a fixed 25 frames per second, whatever the
// material's own rate, so that the monitors, the snip panel and the exported lists agree.

import { msToTimecode } from '../timeline/timecode';

export const VAULT_FPS = 25;

/** HH:MM:SS:FF at 25 frames per second; hours are not wrapped. */
export function vaultTimecode(ms: number): string {
  return msToTimecode(ms, VAULT_FPS);
}

/** What the Record needs of a sequence clip. */
export interface TimedClip {
  assetId: string;
  inMs: number;
  outMs: number;
  durMs: number;
}

const num = (value: number | undefined | null): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

/** Out − In when Out > In (a marked range), else the stored duration (the whole asset), else 0. */
export function clipDurationMs(clip: Pick<TimedClip, 'inMs' | 'outMs' | 'durMs'>): number {
  const inMs = num(clip.inMs);
  const outMs = num(clip.outMs);
  if (outMs > inMs) return outMs - inMs;
  return Math.max(0, num(clip.durMs));
}

/** Where the clip starts in its asset: In for a marked range, else 0 (the whole asset plays). */
export function clipSourceInMs(clip: Pick<TimedClip, 'inMs' | 'outMs'>): number {
  const inMs = num(clip.inMs);
  return num(clip.outMs) > inMs ? inMs : 0;
}

export function sequenceDurationMs(clips: readonly Pick<TimedClip, 'inMs' | 'outMs' | 'durMs'>[]): number {
  return clips.reduce((sum, clip) => sum + clipDurationMs(clip), 0);
}

/**
 * The clip that holds Record time `t` and where it starts on the Record; the last clip takes
 * every time beyond the end. Null without clips.
 */
export function clipAtRecordTime<C extends Pick<TimedClip, 'inMs' | 'outMs' | 'durMs'>>(
  clips: readonly C[],
  t: number,
): { clip: C; index: number; startMs: number } | null {
  let start = 0;
  for (let index = 0; index < clips.length; index += 1) {
    const clip = clips[index];
    const end = start + clipDurationMs(clip);
    if (t < end || index === clips.length - 1) return { clip, index, startMs: start };
    start = end;
  }
  return null;
}

/**
 * The time of day of Record time `t`: the holding clip's asset start timecode + its source
 * in-point + (t − the clip's start), or `t` itself when that asset's start is unknown; without
 * clips, t + the review's start timecode (0 when unknown).
 */
export function recordTimeOfDay(
  t: number,
  clips: readonly TimedClip[],
  startTcOf: (assetId: string) => number | null | undefined,
  reviewStartTcMs: number | null = null,
): number {
  const held = clipAtRecordTime(clips, t);
  if (held === null) return t + num(reviewStartTcMs);
  const start = startTcOf(held.clip.assetId);
  if (typeof start !== 'number' || !Number.isFinite(start)) return t;
  return start + clipSourceInMs(held.clip) + (t - held.startMs);
}
