// How the job panels word and order what the job stores hold.

import { settings } from '../settings';
import type { ExportDestination, Transfer, TransferStage } from './types';

const two = (n: number) => String(n).padStart(2, '0');

/** "Export · " follows it in the progress window's title. */
export function destinationPhrase(destination: ExportDestination | string): string {
  switch (destination) {
    case 'local':
      return 'to local file';
    case 'local_bundle':
      return 'to local Dailies bundle';
    case 'dailies':
      return `to ${settings.dailiesServiceName}`;
    case 'both':
      return `to Flow Capture + ${settings.dailiesServiceName}`;
    default:
      return 'to Flow Capture';
  }
}

/** HH:MM:SS:FF of a scene's length; the frame is cut down, never rounded up into the next second. */
export function sceneTimecode(ms: number, fps = 25): string {
  const whole = Math.max(0, Math.floor(ms));
  const seconds = Math.floor(whole / 1000);
  const frames = Math.min(Math.round(fps) - 1, Math.floor(((whole % 1000) / 1000) * fps));
  return [Math.floor(seconds / 3600), Math.floor(seconds / 60) % 60, seconds % 60, frames].map(two).join(':');
}

/** "<m>m <ss>s", or "<s>s" under a minute. */
function minutesSeconds(totalSeconds: number): string {
  if (totalSeconds < 60) return `${totalSeconds}s`;
  return `${Math.floor(totalSeconds / 60)}m ${two(totalSeconds % 60)}s`;
}

/** The progress window's "Total time": whole seconds, cut down. */
export function totalTime(ms: number): string {
  return minutesSeconds(Math.max(0, Math.floor(ms / 1000)));
}

/** The history's run time: seconds rounded. */
export function runTime(ms: number): string {
  return minutesSeconds(Math.max(0, Math.round(ms / 1000)));
}

/** The history's scene length: "<m>:<ss>", seconds rounded. */
export function sceneLength(ms: number): string {
  const seconds = Math.max(0, Math.round(ms / 1000));
  return `${Math.floor(seconds / 60)}:${two(seconds % 60)}`;
}

export const ERROR_LIMIT = 140;

/** An error cut to 140 characters, with "…" when it was longer. */
export function shortError(text: string): string {
  return text.length > ERROR_LIMIT ? `${text.slice(0, ERROR_LIMIT)}…` : text;
}

/** Today: hour and minute; any other day: short month, day, hour and minute, in the user's locale. */
export function finishedWhen(at: number, now = Date.now()): string {
  const when = new Date(at);
  if (when.toDateString() === new Date(now).toDateString()) {
    return when.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
  }
  return when.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

/** Megabytes with one decimal. */
export function megabytes(bytes: number): string {
  return (bytes / 1_048_576).toFixed(1);
}

export const STAGE_LABELS: Record<TransferStage, string> = {
  rendering: 'Rendering',
  uploading: 'Uploading',
  done: 'Done',
  'render-failed': 'Render failed',
  'upload-failed': 'Upload failed',
};

export const isActiveStage = (stage: TransferStage) => stage === 'rendering' || stage === 'uploading';
export const isFailedStage = (stage: TransferStage) => stage === 'render-failed' || stage === 'upload-failed';

/** Running transfers, then failed ones, then the rest; the newest first within each. */
export function transferOrder(list: readonly Transfer[]): Transfer[] {
  const group = (t: Transfer) => (isActiveStage(t.stage) ? 0 : isFailedStage(t.stage) ? 1 : 2);
  return [...list].sort((a, b) => group(a) - group(b) || b.createdAt - a.createdAt);
}
