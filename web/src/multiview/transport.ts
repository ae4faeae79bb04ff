// What the transport bar computes from what its owner passes (the typed timecode's position,
// the frame rate's label), and how the workspace's transport and keys move the playhead.

import type { Corner } from '../playback/multicam';
import { frameCountToTimecode } from '../timeline/timecode';
import { workspaceMayTake, type KeyPress } from '../ui/keys';

/**
 * Milliseconds of a typed timecode: only its digits count, the last eight of them, padded with
 * leading zeros and read as HH MM SS FF, the frames at `fps`. "1:2:3" is 00:00:01:23.
 */
export function parseJumpTimecode(text: string, fps: number): number {
  const digits = text.replace(/\D/g, '').slice(-8).padStart(8, '0');
  const [hh, mm, ss, ff] = [0, 2, 4, 6].map((at) => Number(digits.slice(at, at + 2)));
  return (hh * 3600 + mm * 60 + ss) * 1000 + Math.round((ff / Math.max(1, fps)) * 1000);
}

/** "25 fps", "29.97 fps": no decimals for a whole rate, else two. */
export function frameRateLabel(fps: number): string {
  return `${Number.isInteger(fps) ? String(fps) : fps.toFixed(2)} fps`;
}

export type { Corner };

export const CORNERS: readonly { id: Corner; label: string }[] = [
  { id: 'tl', label: 'Top left' },
  { id: 'tr', label: 'Top right' },
  { id: 'bl', label: 'Bottom left' },
  { id: 'br', label: 'Bottom right' },
];

export const PLAYBACK_SPEEDS: readonly number[] = [0.5, 1, 1.5, 2];

// What the workspace's transport does to the playhead. Times are timecode milliseconds of the
// shoot day; `DayRange` is the span the playhead may take.

export interface DayRange {
  startMs: number;
  endMs: number;
}

/** After a seek the workspace made, the player's own time is not taken back for this long. */
export const SCRUB_HOLD_MS = 350;
/** The rate the shuttle's first press and every reversal start from, and the rate it tops out at. */
export const SHUTTLE_START_RATE = 2;
export const SHUTTLE_TOP_RATE = 8;
/** The first display frame of a shuttle has no previous frame to measure from. */
export const SHUTTLE_FIRST_FRAME_MS = 16;

export type Direction = -1 | 0 | 1;

export interface Shuttle {
  direction: Direction;
  rate: number;
}

export const SHUTTLE_STOPPED: Shuttle = { direction: 0, rate: SHUTTLE_START_RATE };

export function clampToRange(ms: number, range: DayRange): number {
  return Math.min(range.endMs, Math.max(range.startMs, ms));
}

/** J (−1) or L (+1): again the same way doubles the rate up to ×8, the other way starts over at ×2. */
export function pressShuttle(shuttle: Shuttle, direction: -1 | 1): Shuttle {
  if (shuttle.direction === direction) return { direction, rate: Math.min(SHUTTLE_TOP_RATE, shuttle.rate * 2) };
  return { direction, rate: SHUTTLE_START_RATE };
}

/** "▶▶ ×4", "◀◀ ×2"; empty while the shuttle is stopped. */
export function shuttleText(shuttle: Shuttle): string {
  if (shuttle.direction === 0) return '';
  return `${shuttle.direction > 0 ? '▶▶' : '◀◀'} ×${shuttle.rate}`;
}

/**
 * One display frame of shuttling: `elapsedMs` since the previous frame, null on the first. At
 * either end of the range the playhead stays there and the shuttle stops.
 */
export function shuttleFrame(
  playhead: number,
  shuttle: Shuttle,
  elapsedMs: number | null,
  range: DayRange,
): { playhead: number; shuttle: Shuttle } {
  if (shuttle.direction === 0) return { playhead, shuttle };
  const moved = playhead + shuttle.direction * shuttle.rate * (elapsedMs ?? SHUTTLE_FIRST_FRAME_MS);
  const next = clampToRange(moved, range);
  const atEnd = shuttle.direction > 0 ? next >= range.endMs : next <= range.startMs;
  return { playhead: next, shuttle: atEnd ? SHUTTLE_STOPPED : shuttle };
}

/** One frame of `fps` on from the nearest frame to the playhead (−1 back), kept in the range. */
export function frameStep(playhead: number, fps: number, direction: -1 | 1, range: DayRange): number {
  const frame = 1000 / (fps > 0 ? fps : 25);
  return clampToRange((Math.round(playhead / frame) + direction) * frame, range);
}

/** The 5- and 10-second jumps. */
export function jumpBy(playhead: number, deltaMs: number, range: DayRange): number {
  return clampToRange(playhead + deltaMs, range);
}

interface TimedClip {
  tc: { startTcMs: number; durationMs: number } | null;
}

function timed<C extends TimedClip>(clips: readonly C[]): (C & { tc: NonNullable<C['tc']> })[] {
  return clips.filter((c): c is C & { tc: NonNullable<C['tc']> } => c.tc !== null).sort((a, b) => a.tc.startTcMs - b.tc.startTcMs);
}

/** The start of the first clip that begins more than 1 ms after the playhead, or null. */
export function nextClipStart(clips: readonly TimedClip[], playhead: number): number | null {
  return timed(clips).find((c) => c.tc.startTcMs > playhead + 1)?.tc.startTcMs ?? null;
}

/** The next-clip key: the next clip's start, else just before the last clip's end. */
export function nextClipTarget(clips: readonly TimedClip[], playhead: number): number | null {
  const next = nextClipStart(clips, playhead);
  if (next !== null) return next;
  const last = timed(clips).at(-1);
  return last ? last.tc.startTcMs + last.tc.durationMs - 1 : null;
}

/** Within this much of a clip's start, the previous-clip key goes on to the clip before. */
export const PREVIOUS_CLIP_GRACE_MS = 250;

/** The previous-clip key: this clip's start, or the one before when the playhead has barely left it. */
export function previousClipTarget(clips: readonly TimedClip[], playhead: number): number | null {
  const list = timed(clips);
  if (list.length === 0) return null;
  const limit = playhead - PREVIOUS_CLIP_GRACE_MS;
  const under = list.find((c) => c.tc.startTcMs <= playhead && playhead < c.tc.startTcMs + c.tc.durationMs);
  if (under && under.tc.startTcMs < limit) return under.tc.startTcMs;
  const earlier = list.filter((c) => c.tc.startTcMs < limit).at(-1);
  return (earlier ?? list[0]).tc.startTcMs;
}

/**
 * Where a click at `t` in a roll's bars puts the playhead: there when a clip covers it, else the
 * next clip's start, else the last clip's start; null for a roll with no timed clip.
 */
export function barClickTarget(clips: readonly TimedClip[], t: number): number | null {
  const list = timed(clips);
  if (list.some((c) => c.tc.startTcMs <= t && t < c.tc.startTcMs + c.tc.durationMs)) return t;
  const after = list.find((c) => c.tc.startTcMs > t);
  if (after) return after.tc.startTcMs;
  return list.at(-1)?.tc.startTcMs ?? null;
}

/** The in and out marks: the playhead on the nearest frame of `fps`. */
export function markAt(playhead: number, fps: number): number {
  const frame = 1000 / (fps > 0 ? fps : 25);
  return Math.round(playhead / frame) * frame;
}

interface RatedClip extends TimedClip {
  tc: { startTcMs: number; durationMs: number; fps: number } | null;
}

/** The transport's frame rate: the shown roll's clip under the playhead, else its first playable clip, else 25. */
export function displayFps(playableClips: readonly RatedClip[] | null, playhead: number): number {
  const clips = playableClips ?? [];
  const under = clips.find((c) => c.tc !== null && c.tc.startTcMs <= playhead && playhead < c.tc.startTcMs + c.tc.durationMs);
  const fps = (under ?? clips.find((c) => c.tc !== null))?.tc?.fps;
  return fps !== undefined && fps > 0 ? fps : 25;
}

/**
 * The transport's timecode: whole seconds as HH:MM:SS, and the frames the rest of the second
 * holds at `fps`, never past the last frame number of the second.
 */
export function transportTimecode(ms: number, fps: number): string {
  const rate = fps > 0 ? fps : 25;
  const base = Math.max(1, Math.round(rate));
  // The frame keys put the playhead on multiples of 1000 / fps, which binary fractions land a
  // hair short of (24 frames at 24 fps make 999.99…), so both cuts are nudged past that error.
  const safe = (Number.isFinite(ms) && ms > 0 ? ms : 0) + 1e-6;
  const seconds = Math.floor(safe / 1000);
  const frames = Math.min(Math.floor(((safe - seconds * 1000) * rate) / 1000 + 1e-6), base - 1);
  return frameCountToTimecode(seconds * base + frames, base);
}

// The local player runs in real time while timecode counts at the nominal rate, so at 23.976 a
// second of timecode takes 1.001 seconds to play.

/** The playhead for the local player's time (seconds) from its start timecode. */
export function playheadFromPlayer(startTcMs: number, playerSec: number, fps: number): number {
  const rate = fps > 0 ? fps : 25;
  return startTcMs + ((playerSec * 1000 * rate) / Math.round(rate));
}

/** The local player's time (seconds) to seek to for a playhead. */
export function playerTimeFor(playhead: number, startTcMs: number, fps: number): number {
  const rate = fps > 0 ? fps : 25;
  return ((playhead - startTcMs) / 1000) * (Math.round(rate) / rate);
}

export type TransportKey =
  | { kind: 'play' }
  | { kind: 'shuttle'; direction: -1 | 1 }
  | { kind: 'frame'; direction: -1 | 1 }
  | { kind: 'jump'; deltaMs: number }
  | { kind: 'mark-in' }
  | { kind: 'mark-out' };

/** Shift with an arrow key jumps this far. */
export const SHIFT_JUMP_MS = 10_000;

/**
 * The workspace's action for a key, or null. Space and K stop a shuttle or toggle play; keys
 * with Ctrl, Alt or Meta, and keys typed into a field, are not the workspace's.
 */
export function transportKey(press: KeyPress & { shiftKey: boolean }): TransportKey | null {
  if (!workspaceMayTake(press)) return null;
  switch (press.key) {
    case ' ':
    case 'k':
    case 'K':
      return { kind: 'play' };
    case 'j':
    case 'J':
      return { kind: 'shuttle', direction: -1 };
    case 'l':
    case 'L':
      return { kind: 'shuttle', direction: 1 };
    case 'ArrowLeft':
      return press.shiftKey ? { kind: 'jump', deltaMs: -SHIFT_JUMP_MS } : { kind: 'frame', direction: -1 };
    case 'ArrowRight':
      return press.shiftKey ? { kind: 'jump', deltaMs: SHIFT_JUMP_MS } : { kind: 'frame', direction: 1 };
    case 'i':
    case 'I':
      return { kind: 'mark-in' };
    case 'o':
    case 'O':
      return { kind: 'mark-out' };
  }
  return null;
}
