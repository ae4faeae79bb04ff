// Types of the journeys' fake core (installed by `openContext` in rig.mjs), keyed by the
// page's own `CommandMap` and `CoreEvents`: an answer for a command the core does not have,
// or of the wrong shape, fails the type check.

import type { CommandAnswer, CommandName, CoreEvents } from '../src/core';

/** An event the fake core sends: its name and payload. */
export type FakeEvent = { [E in keyof CoreEvents]: [E, CoreEvents[E]] }[keyof CoreEvents];

/**
 * How the fake core answers one command: the JSON answer (the bytes, for a command that
 * answers bytes) or a failure text, after sending `events`.
 */
export type FakeAnswer<K extends CommandName> = (
  | (CommandAnswer<K> extends Uint8Array ? { bytes: number[] } : { json: CommandAnswer<K> })
  | { fail: string }
) & { events?: FakeEvent[] };

export type FakeAnswers = { [K in CommandName]?: FakeAnswer<K> };

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
  method: string | undefined;
  contentType: string | null;
}

/** The fake core as the page sees it, at `window.__fakeCore`. */
export interface FakeCore {
  calls: FakeCall[];
  answers: FakeAnswers;
  /** True once the page has reported that it receives events. */
  ready: boolean;
  /** Events held back until then: name and JSON text. */
  held: [string, string][];
  emit<E extends keyof CoreEvents>(name: E, payload: CoreEvents[E]): void;
}

declare global {
  interface Window {
    __fakeCore: FakeCore;
  }
}
