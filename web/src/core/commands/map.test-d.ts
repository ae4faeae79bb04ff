// Read by the type check only (`npm run check`), never run. Every `@ts-expect-error` must
// meet an error: should `CommandMap` stop catching one of these mistakes, the directive is
// left unused and the check fails.

import { expectTypeOf } from 'vitest';
import { installFakeCore } from '../../../test/fakeCore';
import { invoke, invokeWithEvents } from '../bridge';
import { dialog, fs, readLocalRange, traceStart, type AskState, type EncoderInfo } from '.';

export function wrongCalls() {
  // @ts-expect-error a misspelt command name
  void invoke('trace_strat', {});
  // @ts-expect-error an argument of the wrong type
  void invoke('set_content_protection', { enabled: 'yes' });
  // @ts-expect-error a missing argument
  void invoke('set_content_protection', {});
  // @ts-expect-error an argument the command does not take
  void invoke('trace_stop', { now: true });
  // @ts-expect-error no arguments at all, not even {}
  void invoke('trace_stop');
  // @ts-expect-error a composite record sent as an object instead of its JSON text
  void invoke('transcode_local_file', { request: { id: 't1' } });
  // @ts-expect-error a misspelt framework operation
  void invoke('plugin:fs|read_txt_file', { path: '/a' });
  // @ts-expect-error an event the core does not send
  void invokeWithEvents('render_edit', { request: '{}' }, 'render-progres', undefined);
  // @ts-expect-error a handler for another event's payload
  void invokeWithEvents('render_edit', { request: '{}' }, 'render-progress', (p: { id: string }) => p);
}

export function typedAnswers() {
  expectTypeOf(invoke('trace_start', {})).resolves.toEqualTypeOf<string>();
  expectTypeOf(invoke('available_video_encoders', {})).resolves.toEqualTypeOf<EncoderInfo[]>();
  expectTypeOf(invoke('ask_velkora_state', {})).resolves.toEqualTypeOf<AskState>();
  expectTypeOf(readLocalRange('asset://localhost/%2Fa', 0, 1)).resolves.toEqualTypeOf<Uint8Array>();
  expectTypeOf(fs.readFile('/a')).resolves.toEqualTypeOf<Uint8Array>();
  expectTypeOf(dialog.open()).resolves.toEqualTypeOf<string | string[] | null>();
  // @ts-expect-error the trace path is a text
  const size: Promise<number> = traceStart();
  return size;
}

export function typedFakeCore() {
  installFakeCore({
    // @ts-expect-error a handler for a command that does not exist
    trace_strat: () => null,
  });
  installFakeCore({
    // @ts-expect-error an answer of the wrong shape
    trace_start: () => 42,
  });
  installFakeCore().on('set_content_protection', ({ enabled }) => {
    // @ts-expect-error `enabled` is a boolean
    enabled.toUpperCase();
    return null;
  });
  // @ts-expect-error a byte answer given as JSON
  installFakeCore().on('read_local_range', () => [1, 2, 3]);
}
