// The wrangled rushes folder a Flow Capture multiview is built from: picked in the folder dialog
// and checked by the core against the shoot-day layout.

import { dialog, validateRushesStructure } from '../core';
import { errorText } from '../services/errorText';

export type FolderPick = 'cancelled' | { folderPath: string } | { error: string };

/** Ok, or the core's text for the first layout rule the folder breaks. */
export async function validateRushesFolder(folderPath: string): Promise<'ok' | { error: string }> {
  try {
    await validateRushesStructure(folderPath);
    return 'ok';
  } catch (failure) {
    return { error: errorText(failure) };
  }
}

/** One folder from the dialog, checked. */
export async function pickRushesFolder(): Promise<FolderPick> {
  let picked: string | string[] | null;
  try {
    picked = await dialog.open({ directory: true, multiple: false, title: 'Choose wrangled rushes folder' });
  } catch (failure) {
    return { error: errorText(failure) };
  }
  const folderPath = Array.isArray(picked) ? (picked[0] ?? null) : picked;
  if (folderPath === null) return 'cancelled';
  const checked = await validateRushesFolder(folderPath);
  return checked === 'ok' ? { folderPath } : checked;
}
