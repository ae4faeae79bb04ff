// Timecode arithmetic of the page.

const TIMECODE = /^(\d+):(\d+):(\d+)([:;.])(\d+)$/;

/**
 * Milliseconds of an HH:MM:SS:FF timecode at `fps`; ";" or "." before the frames marks
 * drop-frame counting. Text of any other form gives 0.
 */
export function parseTimecode(text: string, fps: number): number {
  const m = TIMECODE.exec(text.trim());
  if (!m) return 0;
  const [hours, minutes, seconds, frames] = [m[1], m[2], m[3], m[5]].map(Number);
  const base = Math.max(1, Math.round(fps));
  const nominal = (hours * 3600 + minutes * 60 + seconds) * base + frames;
  if (m[4] === ':') return Math.round((nominal / base) * 1000);
  const totalMinutes = hours * 60 + minutes;
  const dropped = (base >= 48 ? 4 : 2) * (totalMinutes - Math.floor(totalMinutes / 10));
  const realRate = (base * 1000) / 1001;
  return Math.round(((nominal - dropped) / realRate) * 1000);
}

/** Frames per second of a rational text such as "30000/1001"; 25 when empty or unusable. */
export function rateFromRational(text: string | null | undefined): number {
  if (!text) return 25;
  const [a, b] = text.split('/');
  const rate = b === undefined ? Number(a) : Number(a) / Number(b);
  return Number.isFinite(rate) && rate > 0 ? rate : 25;
}

/**
 * A frame count as HH:MM:SS:FF at `fps` rounded to whole frames per second: non-drop-frame,
 * hours modulo 24.
 */
export function framesToTimecode(frames: number, fps: number): string {
  const rate = Math.max(1, Math.round(fps));
  const two = (n: number) => String(n).padStart(2, '0');
  const seconds = Math.floor(frames / rate);
  return `${two(Math.floor(seconds / 3600) % 24)}:${two(Math.floor(seconds / 60) % 60)}:${two(seconds % 60)}:${two(frames % rate)}`;
}
