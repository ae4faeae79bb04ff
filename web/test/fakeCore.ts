// A stand-in for the desktop host in unit tests: answers the page's `ipc` requests from
// per-command handlers and records every call.

import { vi } from 'vitest';

export interface CoreCall {
  cmd: string;
  args: Record<string, unknown>;
}

/** A handler's answer: a JSON value, raw bytes, or a thrown string for a failure text. */
export type Handler = (args: Record<string, unknown>) => unknown | Promise<unknown>;

export interface FakeCore {
  calls: CoreCall[];
  on(cmd: string, handler: Handler): FakeCore;
  names(): string[];
}

export function installFakeCore(handlers: Record<string, Handler> = {}): FakeCore {
  const table = new Map(Object.entries(handlers));
  const core: FakeCore = {
    calls: [],
    on(cmd, handler) {
      table.set(cmd, handler);
      return core;
    },
    names: () => core.calls.map((c) => c.cmd),
  };
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    const cmd = decodeURIComponent(String(url).replace('ipc://localhost/', ''));
    const args = JSON.parse(String(init.body));
    core.calls.push({ cmd, args });
    const handler = table.get(cmd);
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
