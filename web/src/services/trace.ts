// The page's side of the diagnostics trace: the core's trace session, the page's own
// records in it, and in-page listeners for the same records.

import { get, writable, type Readable } from 'svelte/store';
import { traceEvent as sendTraceRecord, traceStart, traceStop } from '../core';
import { BUILD_TAG } from '../settings';

export interface TracingState {
  active: boolean;
  path: string | null;
}

const state = writable<TracingState>({ active: false, path: null });
export const tracing: Readable<TracingState> = { subscribe: state.subscribe };

export type TraceListener = (category: string, name: string, props: Record<string, unknown>) => void;

const listeners = new Set<TraceListener>();

export function onTraceEvent(listener: TraceListener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function record(category: string, name: string, props: Record<string, unknown>): Promise<void> {
  for (const listener of [...listeners]) {
    try {
      listener(category, name, props);
    } catch {
      // a listener's failure is its own
    }
  }
  if (!get(state).active) return Promise.resolve();
  return sendTraceRecord({ source: 'ui', category, name, props }).then(
    () => undefined,
    () => undefined,
  );
}

/** Adds one record: to the in-page listeners always, to the core's trace while one runs. */
export function traceEvent(category: string, name: string, props: Record<string, unknown> = {}): void {
  void record(category, name, props);
}

let starting: Promise<string | null> | null = null;

/** The trace file's path, or null when the core could not start a trace. */
export function startTrace(): Promise<string | null> {
  const current = get(state);
  if (current.active && current.path) return Promise.resolve(current.path);
  starting ??= traceStart()
    .then((path) => {
      state.set({ active: true, path });
      traceEvent('trace', 'ui_ready', {
        buildTag: BUILD_TAG,
        userAgent: navigator.userAgent,
        platform: navigator.platform,
        viewport: { w: window.innerWidth, h: window.innerHeight, dpr: window.devicePixelRatio },
      });
      return path;
    })
    .catch((err) => {
      console.error('[trace] startTrace failed:', err);
      return null;
    })
    .finally(() => {
      starting = null;
    });
  return starting;
}

export async function stopTrace(): Promise<void> {
  if (!get(state).active) return;
  await record('trace', 'ui_stop', {});
  try {
    await traceStop();
  } catch (err) {
    console.error('[trace] stopTrace failed:', err);
  }
  state.set({ active: false, path: null });
}
