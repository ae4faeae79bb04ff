// Application shell: capture protection, the blackout shield, developer tools and the
// diagnostics trace.

import { invoke } from '../bridge';
import type { TraceRecord } from '../map/shell';

export type * from '../map/shell';

/** Fails with "no main window"; on this platform `true` fails with the core's own text. */
export function setContentProtection(enabled: boolean) {
  return invoke('set_content_protection', { enabled });
}

/** Fails with "no main window" when true is asked without a main window. */
export function setBlackoutShield(enabled: boolean) {
  return invoke('set_blackout_shield', { enabled });
}

export function openDevtools() {
  return invoke('open_devtools', {});
}

/**
 * The trace file's path. Fails with "Couldn't resolve app data dir: {e}", "Couldn't create
 * traces dir: {e}", "Couldn't open trace file: {e}", "Couldn't write trace header: {e}" or
 * "Trace mutex poisoned: {e}".
 */
export function traceStart() {
  return invoke('trace_start', {});
}

export function traceStop() {
  return invoke('trace_stop', {});
}

export function traceEvent(record: TraceRecord) {
  return invoke('trace_event', { payload: JSON.stringify(record) });
}
