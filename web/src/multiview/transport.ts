// What the transport bar computes from what its owner passes: the typed timecode's position
// and the frame rate's label.

import type { Corner } from '../playback/multicam';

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
