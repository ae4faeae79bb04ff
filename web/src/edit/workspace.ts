// Rules of the edit workspace's screen that need no screen: which of its five faces the Source
// monitor shows, what a key press means there, and the texts built from counts.

import type { SourceMode } from '../documents/editStores';
import { workspaceMayTake, type KeyPress } from '../ui/keys';

export type { KeyPress };

/** How the platform's media plays: in a video element, on the canvas player, or not at all. */
export type SourceEngine = 'native' | 'canvas' | 'none';

/** What the Source monitor shows, in the order of choice. */
export type SourceView = 'angle-clip' | 'native' | 'canvas' | 'unplayable' | 'empty';

export function sourceView(hasAngleClip: boolean, platformEngine: SourceEngine | null): SourceView {
  if (hasAngleClip && platformEngine === null) return 'angle-clip';
  if (platformEngine === 'native') return 'native';
  if (platformEngine === 'canvas') return 'canvas';
  if (platformEngine === 'none') return 'unplayable';
  return 'empty';
}

export function unplayableText(kind: string | null): string {
  return `Selected variant (${kind || '—'}) isn't playable in the browser. Use the variants panel to pick an H.264 / H.265 / ProRes proxy, or download the original.`;
}

export function emptySourceText(mode: SourceMode): string {
  return mode === 'local'
    ? 'Add source clips here — load a rushes folder above'
    : 'Add source clips here — pick a clip from the source browser';
}

/** "Loaded <n> angles", with the files skipped and the clips without timecode when there are any. */
export function loadedToast(angles: number, unmatched: number, withoutTc: number): string {
  let text = `Loaded ${angles} ${angles === 1 ? 'angle' : 'angles'}`;
  if (unmatched > 0) text += ` · ${unmatched} unmatched`;
  if (withoutTc > 0) text += ` · ${withoutTc} without TC`;
  return text;
}

export type KeyAction =
  | { kind: 'mark-in' }
  | { kind: 'mark-out' }
  | { kind: 'play' }
  | { kind: 'add' }
  | { kind: 'frame'; direction: -1 | 1 }
  | { kind: 'digit'; digit: string };

/**
 * The workspace's action for a key, or null: a key with Ctrl, Alt or Meta held belongs to the
 * system or the web view, and keys typed into a field belong to the field.
 */
export function keyAction(press: KeyPress): KeyAction | null {
  if (!workspaceMayTake(press)) return null;
  switch (press.key) {
    case 'i':
    case 'I':
      return { kind: 'mark-in' };
    case 'o':
    case 'O':
      return { kind: 'mark-out' };
    case ' ':
      return { kind: 'play' };
    case 'Enter':
      return { kind: 'add' };
    case 'ArrowLeft':
      return { kind: 'frame', direction: -1 };
    case 'ArrowRight':
      return { kind: 'frame', direction: 1 };
  }
  return /^[0-8]$/.test(press.key) ? { kind: 'digit', digit: press.key } : null;
}

/** A platform source as the platform-sources side hands it to the workspace. */
export interface PlatformSourceInput {
  url: string;
  /** The reference cuts record as their source clip. */
  ref: string;
  name: string;
  engine: SourceEngine;
  /** The variant kind loaded, named when it can't be played. */
  kind: string | null;
  assetId: string | null;
  variant: string | null;
}
