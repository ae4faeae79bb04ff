import { shell } from '../core';

/** Opens a URL with the system (the default browser), or with the named application. */
export async function openExternal(url: string, application?: string): Promise<void> {
  await shell.open(url, application);
}
