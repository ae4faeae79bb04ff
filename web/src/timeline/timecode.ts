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

const two = (n: number) => String(n).padStart(2, '0');

/** Whole frames as HH:MM:SS:FF on an integer frame base; hours run past 24. */
export function frameCountToTimecode(frames: number, base: number): string {
  const seconds = Math.floor(frames / base);
  const hours = Math.floor(seconds / 3600);
  return `${two(hours)}:${two(Math.floor(seconds / 60) % 60)}:${two(seconds % 60)}:${two(frames % base)}`;
}

/** Milliseconds as HH:MM:SS:FF (non-drop-frame); negative or unusable input counts as 0. */
export function msToTimecode(ms: number, fps: number): string {
  const base = Math.max(1, Math.round(fps));
  const safe = Number.isFinite(ms) && ms > 0 ? ms : 0;
  return frameCountToTimecode(Math.round((safe / 1000) * base), base);
}

/** Seconds as HH:MM:SS:FF; an unusable rate counts as 25. */
export function secondsToTimecode(seconds: number, fps: number): string {
  const rate = Number.isFinite(fps) && fps > 0 ? fps : 25;
  const base = Math.max(1, Math.round(rate));
  const frames = Math.max(0, Math.round(seconds * rate));
  return frameCountToTimecode(Number.isFinite(frames) ? frames : 0, base);
}

const RATIONAL = /^\s*(\d+(?:\.\d+)?)\s*\/\s*(\d+(?:\.\d+)?)\s*$/;

/** Frames per second of a number or of a text such as "30000/1001" or "25"; NaN when unusable. */
export function frameRateOf(value: number | string | null | undefined): number {
  if (typeof value === 'number') return Number.isFinite(value) && value > 0 ? value : NaN;
  if (typeof value !== 'string') return NaN;
  const m = RATIONAL.exec(value);
  if (m) {
    const b = Number(m[2]);
    if (b > 0) return Number(m[1]) / b;
  }
  const text = value.trim();
  const n = text === '' ? NaN : Number(text);
  return Number.isFinite(n) && n > 0 ? n : NaN;
}
