// The commands' arguments and answers of the shell, by name; their wrappers are
// `commands/shell.ts`.

import type { Command, NoArgs } from './command';

export interface TraceRecord {
  source: string;
  category: string;
  name: string;
  props: Record<string, unknown>;
}

export interface ShellCommands {
  set_content_protection: Command<{ enabled: boolean }, null>;
  set_blackout_shield: Command<{ enabled: boolean }, null>;
  open_devtools: Command<NoArgs, null>;
  /** Answers the trace file's path. */
  trace_start: Command<NoArgs, string>;
  trace_stop: Command<NoArgs, null>;
  /** `payload`: the JSON text of a `TraceRecord`. */
  trace_event: Command<{ payload: string }, null>;
}
