// The snip list saved as a marker file: the user picks where in a save dialog that opens on the
// Desktop, and the text is written there. One export at a time; a second request while one
// runs is dropped rather than opening a second dialog.

import { dialog, fs, paths } from '../core';
import { errorText } from '../services/errorText';

export type SnipExportResult =
  | { kind: 'busy' }
  | { kind: 'cancelled' }
  | { kind: 'written'; path: string }
  | { kind: 'failed'; message: string };

export const SNIP_LIST_FILTER = { name: 'Avid marker list', extensions: ['txt'] };

let running = false;

async function suggestedPath(fileName: string): Promise<string> {
  try {
    return await paths.join(await paths.desktopDir(), fileName);
  } catch {
    return fileName;
  }
}

/** Asks where to save `text` (suggesting `fileName` on the Desktop) and writes it there. */
export async function exportSnipList(text: string, fileName: string): Promise<SnipExportResult> {
  if (running) return { kind: 'busy' };
  running = true;
  try {
    const path = await dialog.save({ defaultPath: await suggestedPath(fileName), filters: [SNIP_LIST_FILTER] });
    if (path === null) return { kind: 'cancelled' };
    await fs.writeTextFile(path, text);
    return { kind: 'written', path };
  } catch (err) {
    return { kind: 'failed', message: `Snip-list export failed: ${errorText(err)}` };
  } finally {
    running = false;
  }
}
