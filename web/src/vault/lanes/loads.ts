// What the vault workspace loads into its Source, and when: switching angles, subclips (with
// their window snapped to a key frame on long-GOP proxies), requests from the sidebar, the
// review picker and the transcript search, and reviews resolved to URLs, the latest winning.

import type { Writable } from 'svelte/store';
import { fragmentIndexAt } from '../../playback/frameDecoder';
import type { SourceManifest } from '../../playback/probe';
import { NO_WINDOW, type SubclipWindow, type VaultAngle } from '../workspaceModel';

export interface ClipPosition {
  angle: number;
  clip: number;
}

/**
 * Another angle keeps the clip index and the Source's time, so the picture cuts to the same
 * moment; an angle without that clip starts over at its first clip.
 */
export function switchAngle(
  tracks: readonly VaultAngle[],
  toAngle: number,
  clipIndex: number,
  sourceTimeMs: number,
): ClipPosition & { pendingStartMs: number } {
  const clips = tracks[toAngle]?.playableClips.length ?? 0;
  if (clips < clipIndex + 1) return { angle: toAngle, clip: 0, pendingStartMs: 0 };
  return { angle: toAngle, clip: clipIndex, pendingStartMs: sourceTimeMs };
}

/** The first clip of the shoot with this asset. */
export function findShootClip(tracks: readonly VaultAngle[], assetId: string): ClipPosition | null {
  if (!assetId) return null;
  for (let angle = 0; angle < tracks.length; angle++) {
    const clip = tracks[angle].playableClips.findIndex((c) => c.assetId === assetId);
    if (clip >= 0) return { angle, clip };
  }
  return null;
}

/** Proxies encoded with long GOPs carry this in their name. */
export function isLongGopProxy(url: string): boolean {
  return url.includes('-gop-');
}

/**
 * A subclip's In on a long-GOP proxy moves back to the key frame that starts its fragment, so
 * its first frame shows at once instead of after decoding from the previous key frame.
 */
export function snapSubclipIn(url: string, manifest: SourceManifest | undefined, inMs: number): number {
  if (!isLongGopProxy(url) || !manifest?.video || manifest.fragments.length === 0) return inMs;
  const fps = manifest.video.fps > 0 ? manifest.video.fps : 25;
  const frame = Math.round((inMs / 1000) * fps);
  const fragment = manifest.fragments[fragmentIndexAt(manifest.fragments, frame)];
  if (fragment.startFrame > frame) return inMs;
  return (fragment.startFrame / fps) * 1000;
}

/** In at 0 or later; an Out only when it lies after the In. */
export function subclipRange(inMs: number, outMs: number | null | undefined): { inMs: number; outMs: number | null } {
  const start = Math.max(0, Number.isFinite(inMs) ? inMs : 0);
  return { inMs: start, outMs: outMs != null && Number.isFinite(outMs) && outMs > start ? outMs : null };
}

export function subclipWindow(range: { inMs: number; outMs: number | null }, pending: boolean): SubclipWindow {
  return { startMs: range.inMs, durationMs: range.outMs === null ? 0 : range.outMs - range.inMs, pending };
}

/** The Source's content: when it changes, a window set for the old content goes. */
export function sourceContentKey(mode: string, angle: number, clip: number, url: string): string {
  return `${mode}|${angle}|${clip}|${url}`;
}

/** A window marked pending survives one change of content (the load it was set up for). */
export function windowAfterContentChange(window: SubclipWindow): SubclipWindow {
  return window.pending ? { ...window, pending: false } : NO_WINDOW;
}

/** The choices of "Add clip to Record": inserting and appending need a Record with content. */
export function addClipChoices(recordHasContent: boolean): { preselected: 'new' | 'insert'; insertEnabled: boolean; appendEnabled: boolean } {
  return { preselected: recordHasContent ? 'insert' : 'new', insertEnabled: recordHasContent, appendEnabled: recordHasContent };
}

/** The session's newest sequence, whose review is loaded when the workspace opens on it. */
export function newestSequence<T extends { createdAt: number }>(sequences: readonly T[]): T | null {
  let newest: T | null = null;
  for (const s of sequences) if (!newest || s.createdAt > newest.createdAt) newest = s;
  return newest;
}

// ---- requests ----------------------------------------------------------------------------

/**
 * Takes the store's request when `accept` says it is this workspace's: the store is emptied
 * before `act` runs, so a request that `act` itself causes is not lost.
 */
export function consumeRequest<T>(store: Writable<T | null>, value: T | null, accept: (request: T) => boolean, act: (request: T) => void): boolean {
  if (value === null || !accept(value)) return false;
  store.set(null);
  act(value);
  return true;
}

/**
 * Review loads: only the latest request may change the review, else a slow resolution would
 * replace the review the user has just chosen. `cancel` drops every one under way (leaving).
 */
export class LatestRequest {
  private generation = 0;

  /** A test that stays true until a newer request begins or all are cancelled. */
  begin(): () => boolean {
    const mine = ++this.generation;
    return () => mine === this.generation;
  }

  cancel(): void {
    this.generation++;
  }
}

/** The URL of a resolution still wanted; null when it failed, came back empty or was overtaken. */
export async function resolveLatest(latest: LatestRequest, resolve: () => Promise<string>): Promise<string | null> {
  const current = latest.begin();
  let url: string;
  try {
    url = await resolve();
  } catch {
    return null;
  }
  return current() && typeof url === 'string' && url !== '' ? url : null;
}
