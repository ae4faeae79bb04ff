// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';
import { installFakeCore, settle } from '../../test/fakeCore';
import { invoke, invokeWithEvents, listen, reportReady, withId } from './bridge';

const emit = (name: string, payload: unknown) => window.__velkoraEvent!(name, JSON.stringify(payload));

describe('invoke', () => {
  it('posts the JSON arguments to the percent-encoded command URL', async () => {
    const fetchSpy = vi.fn(async () => new Response('null'));
    vi.stubGlobal('fetch', fetchSpy);
    await invoke('plugin:dialog|open', { title: 'x' });
    await invoke('trace_stop', {});
    const headers = {
      'Content-Type': 'application/json',
      Accept: 'application/json, application/octet-stream, text/uri-list',
    };
    expect(fetchSpy.mock.calls).toEqual([
      ['ipc://localhost/plugin%3Adialog%7Copen', { method: 'POST', body: '{"title":"x"}', headers }],
      ['ipc://localhost/trace_stop', { method: 'POST', body: '{}', headers }],
    ]);
  });

  it.each([
    ['a JSON object', new Response('{"b":1,"a":[2]}'), { b: 1, a: [2] }],
    ['an empty body', new Response(''), null],
    ['a JSON null', new Response('null'), null],
    ['a JSON text', new Response('"/tmp/trace.ndjson"'), '/tmp/trace.ndjson'],
  ])('answers %s', async (_, response, expected) => {
    vi.stubGlobal('fetch', async () => response);
    expect(await invoke('trace_start', {})).toEqual(expected);
  });

  it('answers raw bytes as a Uint8Array', async () => {
    const bytes = new Uint8Array([0, 255, 7, 128]);
    vi.stubGlobal(
      'fetch',
      async () => new Response(bytes, { headers: { 'Content-Type': 'application/octet-stream' } }),
    );
    const answer = await invoke('read_local_range', { src: 'asset://localhost/%2Fa', start: 0, length: 4 });
    expect(answer).toBeInstanceOf(Uint8Array);
    expect([...answer]).toEqual([0, 255, 7, 128]);
  });

  it('fetches a large raw answer from the one-time URL it names', async () => {
    const bytes = new Uint8Array([9, 0, 255]);
    const held = 'http://localhost:40123/answer/t/1';
    const fetchSpy = vi.fn(async (url: string) =>
      url === held
        ? new Response(bytes, { headers: { 'Content-Type': 'application/octet-stream' } })
        : new Response(held, { headers: { 'Content-Type': 'text/uri-list' } }),
    );
    vi.stubGlobal('fetch', fetchSpy);
    const answer = await invoke('read_local_range', { src: '/a', start: 0, length: 3 });
    expect([...answer]).toEqual([9, 0, 255]);
    expect(fetchSpy.mock.calls.map((c) => c[0])).toEqual(['ipc://localhost/read_local_range', held]);

    // Fetched twice (or too late), the URL answers 404 with a text: the call rejects with it.
    vi.stubGlobal('fetch', async (url: string) =>
      url === held
        ? new Response('not found', { status: 404 })
        : new Response(held, { headers: { 'Content-Type': 'text/uri-list' } }),
    );
    await expect(invoke('read_local_range', { src: '/a', start: 0, length: 3 })).rejects.toBe(
      'not found',
    );
  });

  it('rejects with the failure text itself, for any non-2xx status', async () => {
    for (const status of [400, 404, 500]) {
      vi.stubGlobal('fetch', async () => new Response('no main window', { status }));
      await expect(invoke('set_blackout_shield', { enabled: true })).rejects.toBe('no main window');
    }
  });

  it('rejects with a text when the request cannot be made', async () => {
    vi.stubGlobal('fetch', async () => {
      throw new TypeError('URL scheme "ipc" is not supported.');
    });
    await expect(invoke('trace_start', {})).rejects.toBe('URL scheme "ipc" is not supported.');
  });
});

describe('events', () => {
  it('delivers parsed payloads to the subscribers of that name until they unsubscribe', () => {
    const seen: unknown[] = [];
    const stop = listen('render-progress', (p) => seen.push(p));
    emit('render-progress', { step: 'starting', segments: 2 });
    emit('other-event', { step: 'x' });
    stop();
    emit('render-progress', { step: 'complete', bytes: 9 });
    expect(seen).toEqual([{ step: 'starting', segments: 2 }]);
  });

  it('keeps delivering when one handler throws', () => {
    const seen: string[] = [];
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const a = listen('e', () => {
      throw new Error('boom');
    });
    const b = listen<string>('e', (p) => seen.push(p));
    emit('e', 'line');
    a();
    b();
    expect(seen).toEqual(['line']);
  });
});

describe('invokeWithEvents', () => {
  it('takes events sent while the command runs, only with its own id, and stops listening once settled', async () => {
    const seen: unknown[] = [];
    let finish!: (parts: { partNumber: number; etag: string }[]) => void;
    installFakeCore({
      s3_put_parts: () =>
        new Promise((resolve) => {
          emit('variant-upload-progress', { id: 'mine', pct: 50 });
          emit('variant-upload-progress', { id: 'theirs', pct: 10 });
          finish = resolve;
        }),
    });
    const call = invokeWithEvents(
      's3_put_parts',
      { request: '{}' },
      'variant-upload-progress',
      (p) => seen.push(p),
      withId<{ id: string }>('id', 'mine'),
    );
    await settle();
    emit('variant-upload-progress', { id: 'mine', pct: 100 });
    finish([]);
    await call;
    emit('variant-upload-progress', { id: 'mine', pct: 100 });
    expect(seen).toEqual([
      { id: 'mine', pct: 50 },
      { id: 'mine', pct: 100 },
    ]);
  });

  it('stops listening when the command fails', async () => {
    const seen: unknown[] = [];
    installFakeCore({
      render_edit: () => {
        throw 'Failed to parse render request: eof';
      },
    });
    await expect(
      invokeWithEvents('render_edit', { request: '{}' }, 'render-progress', (p) => seen.push(p)),
    ).rejects.toBe('Failed to parse render request: eof');
    emit('render-progress', { step: 'starting', segments: 1 });
    expect(seen).toEqual([]);
  });
});

describe('reportReady', () => {
  it('reports once however often it is asked', async () => {
    const core = installFakeCore({ 'plugin:event|ready': () => null });
    await Promise.all([reportReady(), reportReady()]);
    await reportReady();
    expect(core.names()).toEqual(['plugin:event|ready']);
  });
});
