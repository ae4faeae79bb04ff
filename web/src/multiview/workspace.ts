// Rules of the multiview workspace's screen that need no screen.

import { safeFileName } from '../services/fileNames';

/**
 * The name the save dialog proposes for a clip's download: the clip's name made safe ("clip"
 * without one) and the extension of the file the URL names, in lower case ("mp4" without one).
 * The extension is read from the URL's last path segment, so a host name's dot never passes
 * for one.
 */
export function downloadFileName(clipName: string | null | undefined, url: string): string {
  const path = url.split(/[?#]/, 1)[0];
  const segment = path.slice(path.lastIndexOf('/') + 1);
  const dot = segment.lastIndexOf('.');
  const extension = dot >= 0 ? segment.slice(dot + 1).toLowerCase() : '';
  return `${safeFileName(clipName || 'clip')}.${extension || 'mp4'}`;
}

/** The picker's count line. */
export function shootCountText(count: number): string {
  if (count === 0) return 'No rushes have been uploaded for this production yet.';
  return `${count} shoot ${count === 1 ? 'day' : 'days'} available.`;
}

/** A shoot card's camera line: still loading, none, or the cameras. */
export function cameraListText(cameras: readonly string[] | undefined): string {
  if (cameras === undefined) return 'loading cameras…';
  return cameras.length === 0 ? 'no cameras' : cameras.join(', ');
}

export interface PopOutWindow {
  label: string;
  url: string;
  title: string;
  width: number;
  height: number;
  minWidth?: number;
  minHeight?: number;
  resizable: boolean;
}

/** The whole multiviewer of a local folder in a window of its own. */
export function multiviewPopOut(nowMs: number, folderPath: string, productionId: string, productionName: string): PopOutWindow {
  const query = new URLSearchParams({ popout: 'multiview', folder: folderPath, prod: productionId, name: productionName });
  return {
    label: `popout-${nowMs}`,
    url: `/?${query.toString()}`,
    title: `${productionName || 'Multiviewer'} — Velkora`,
    width: 1280,
    height: 800,
    minWidth: 1024,
    minHeight: 600,
    resizable: true,
  };
}

/**
 * One clip's proxy in a player window; null unless the proxy is an `https:` address, so a
 * window is never pointed at a plain-text or local address taken from a listing.
 */
export function playerPopOut(nowMs: number, proxyUrl: string, clipName: string | null | undefined): PopOutWindow | null {
  let parsed: URL;
  try {
    parsed = new URL(proxyUrl);
  } catch {
    return null;
  }
  if (parsed.protocol !== 'https:') return null;
  return {
    label: `popout-${nowMs}`,
    url: `/?popout=1&src=${encodeURIComponent(proxyUrl)}&title=${encodeURIComponent(clipName ?? '')}`,
    title: `${clipName || 'Player'} — Velkora`,
    width: 960,
    height: 540,
    resizable: true,
  };
}

/** Upload batches that still count on the queue's badge. */
export function activeBatchCount(batches: readonly { status: string; files: readonly { status: string }[] }[]): number {
  return batches.filter((b) => b.status === 'running' || b.status === 'paused' || b.files.some((f) => f.status === 'completing')).length;
}
