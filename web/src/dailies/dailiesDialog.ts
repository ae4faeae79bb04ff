// The dailies upload dialog's rules and texts without a screen: the show and shoot a folder
// path names, and the lines that follow a run in the store.

import { REVIEW_SHOW, type DailiesUploadState } from '../uploads/dailies';

export type DialogStep = 'pick' | 'plan' | 'uploading' | 'done';

export const TEXTS = {
  label: 'Upload Dailies to vault',
  dailiesTitle: 'Upload Dailies → vault',
  reviewTitle: 'Upload Review → vault',
  folderDialogTitle: 'Pick a shoot folder of proxies',
  pickNote: 'Pick a shoot folder of pre-made proxy clips. The vault structure Dailies / show / shoot is derived from the folder path.',
  chooseFolder: 'Choose folder…',
  noClips: 'No .mp4 files in that folder.',
  warning: '⚠ These upload as proxy variants on dummy originals — disposable (no delete on this broker). Use a throwaway collection.',
  testOne: 'Test 1 clip',
  preparing: 'Preparing…',
  closeNote: 'You can close this — the upload keeps running and shows in the sidebar.',
  keepUploading: 'Close (keep uploading)',
  failedOrRunning: 'Upload failed (or already running).',
} as const;

/** The show and shoot of a folder path: its last two pieces, trailing "/" ignored. */
export function folderNames(folder: string): { show: string; shoot: string } {
  const pieces = folder.replace(/\/+$/, '').split('/');
  const shoot = pieces.at(-1) || 'shoot';
  const show = (pieces.length > 1 ? pieces.at(-2) : '') || 'show';
  return { show, shoot };
}

export function destinationText(show: string, shoot: string): string {
  return `Dailies / ${show} / ${shoot}`;
}

export function isMp4(name: string): boolean {
  return name.toLowerCase().endsWith('.mp4');
}

export function isReviewRun(state: Pick<DailiesUploadState, 'show'>): boolean {
  return state.show === REVIEW_SHOW;
}

/** What the spinner says: the file under way and its phase, once the run knows its total. */
export function progressLines(state: DailiesUploadState): { clip: string; phase: string } | null {
  if (state.total <= 0) return null;
  const pct = state.pct > 0 ? ` · ${Math.round(state.pct)}%` : '';
  return { clip: `Clip ${state.index + 1}/${state.total} — ${state.name}`, phase: `${state.phase}${pct}` };
}

/** The finished run's headline. */
export function doneText(state: DailiesUploadState): string {
  const n = state.uploaded;
  const what = isReviewRun(state) ? 'review file' : 'clip';
  let text = `✓ Uploaded ${n} ${what}${n === 1 ? '' : 's'}`;
  if (state.skipped > 0) text += ` · ${state.skipped} already done`;
  if (state.failed > 0) text += ` · ${state.failed} failed`;
  return text;
}
