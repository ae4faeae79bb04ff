// Privacy mode: the main window's exclusion from screen capture and the black shield
// window behind it. Where the core cannot exclude the window from capture it says so, and
// `contentProtection` reports that instead of promising a protection that is not there.

import { writable, type Readable } from 'svelte/store';
import { setBlackoutShield, setContentProtection } from '../core';

const mode = writable(false);
export const privacyMode: Readable<boolean> = { subscribe: mode.subscribe };

export interface ContentProtectionState {
  /** True only while the core confirms that the window is excluded from capture. */
  active: boolean;
  /** The core's failure text when the last switch failed. */
  error: string | null;
}

const protection = writable<ContentProtectionState>({ active: false, error: null });
export const contentProtection: Readable<ContentProtectionState> = { subscribe: protection.subscribe };

let lastApplied: boolean | null = null;
let generation = 0;

export async function setPrivacyMode(flag: boolean): Promise<void> {
  mode.set(flag);
  if (flag === lastApplied) return;
  lastApplied = flag;
  const mine = ++generation;
  try {
    await setContentProtection(flag);
    if (mine === generation) protection.set({ active: flag, error: null });
  } catch (err) {
    console.error('[privacy] set_content_protection failed:', err);
    if (mine === generation) protection.set({ active: false, error: String(err) });
  }
  try {
    await setBlackoutShield(flag);
  } catch (err) {
    console.error('[privacy] set_blackout_shield failed:', err);
  }
}
