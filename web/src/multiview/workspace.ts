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
