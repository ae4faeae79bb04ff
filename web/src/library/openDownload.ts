// Hands a download address to the system's browser. The host's opener would take plain http
// (and more) too, so only an https address leaves the page.

import { httpsOnly } from '../services/httpsOnly';
import { openExternal } from '../signin/external';

export const REFUSED_LINK = 'Refused to open a non-https link.';

/** Fails with `REFUSED_LINK` for anything but https, without calling the shell. */
export async function openDownload(url: string): Promise<void> {
  const safe = httpsOnly(url);
  if (safe === null) throw new Error(REFUSED_LINK);
  await openExternal(safe);
}
