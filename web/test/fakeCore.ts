// A stand-in for the desktop host in unit tests: answers the page's `ipc` requests from
// per-command handlers and records every call. Handlers are typed by `CommandMap`, so a
// handler for a command that does not exist, or one answering the wrong shape, fails the
// type check like a wrong call in the page would.

import { vi } from 'vitest';
import type { CommandAnswer, CommandArgs, CommandName } from '../src/core';

/** One request as it arrived: the decoded command name and the parsed JSON arguments. */
export interface CoreCall {
  cmd: string;
  args: Record<string, unknown>;
}

/** Answers with the command's answer (raw bytes for a byte answer), or throws a failure text. */
export type Handler<K extends CommandName> = (
  args: CommandArgs<K>,
) => CommandAnswer<K> | Promise<CommandAnswer<K>>;

export type Handlers = { [K in CommandName]?: Handler<K> };

export interface FakeCore {
  calls: CoreCall[];
  on<K extends CommandName>(cmd: K, handler: Handler<K>): FakeCore;
  names(): string[];
}

export function installFakeCore(handlers: Handlers = {}): FakeCore {
  const table: Handlers = { ...handlers };
  const core: FakeCore = {
    calls: [],
    on(cmd, handler) {
      table[cmd] = handler as Handlers[typeof cmd];
      return core;
    },
    names: () => core.calls.map((c) => c.cmd),
  };
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    const cmd = decodeURIComponent(String(url).replace('ipc://localhost/', ''));
    const args = JSON.parse(String(init.body));
    core.calls.push({ cmd, args });
    // The name came over the wire: look it up as any text.
    const handler = (table as Record<string, ((args: unknown) => unknown) | undefined>)[cmd];
    if (!handler) return new Response(`unknown command ${cmd}`, { status: 404 });
    try {
      const answer = await handler(args);
      if (answer instanceof Uint8Array) {
        return new Response(answer as BodyInit, { headers: { 'Content-Type': 'application/octet-stream' } });
      }
      return new Response(answer === undefined ? '' : JSON.stringify(answer), {
        headers: { 'Content-Type': 'application/json' },
      });
    } catch (failure) {
      return new Response(String(failure), { status: 500 });
    }
  });
  return core;
}

/** Resolves after pending promise callbacks have run. */
export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
