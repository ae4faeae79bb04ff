// @vitest-environment jsdom
import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore, type FakeCore } from '../../test/fakeCore';

async function freshTrace() {
  vi.resetModules();
  return import('./trace');
}

const payloads = (core: FakeCore) =>
  core.calls.filter((c) => c.cmd === 'trace_event').map((c) => JSON.parse(String(c.args.payload)));

describe('trace recorder', () => {
  let core: FakeCore;
  beforeEach(() => {
    core = installFakeCore({
      trace_start: () => '/data/traces/trace.ndjson',
      trace_stop: () => null,
      trace_event: () => null,
    });
  });

  it('starts the core trace once and answers the same path to every start', async () => {
    const { startTrace, tracing } = await freshTrace();
    const [a, b] = await Promise.all([startTrace(), startTrace()]);
    const c = await startTrace();
    expect([a, b, c]).toEqual(Array(3).fill('/data/traces/trace.ndjson'));
    expect(core.names().filter((n) => n === 'trace_start')).toHaveLength(1);
    expect(get(tracing)).toEqual({ active: true, path: '/data/traces/trace.ndjson' });
  });

  it('sends the ready record with the build tag, browser and viewport', async () => {
    const { startTrace } = await freshTrace();
    await startTrace();
    await vi.waitFor(() => expect(payloads(core)).toHaveLength(1));
    const [ready] = payloads(core);
    expect(Object.keys(ready)).toEqual(['source', 'category', 'name', 'props']);
    expect(ready).toMatchObject({ source: 'ui', category: 'trace', name: 'ui_ready' });
    expect(ready.props.buildTag).toMatch(/^[^@]+@\d{4}-\d\d-\d\dT/);
    expect(ready.props.userAgent).toBe(navigator.userAgent);
    expect(ready.props.viewport).toEqual({ w: innerWidth, h: innerHeight, dpr: devicePixelRatio });
  });

  it('answers null and stays inactive when the core cannot start a trace', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    core.on('trace_start', () => {
      throw "Couldn't open trace file: permission denied";
    });
    const { startTrace, tracing } = await freshTrace();
    expect(await startTrace()).toBeNull();
    expect(get(tracing)).toEqual({ active: false, path: null });
    expect(log).toHaveBeenCalledWith('[trace] startTrace failed:', "Couldn't open trace file: permission denied");
  });

  it('does nothing on stop while no trace runs', async () => {
    const { stopTrace } = await freshTrace();
    await stopTrace();
    expect(core.calls).toEqual([]);
  });

  it('sends the stop record before stopping, then goes inactive even when stopping fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { startTrace, stopTrace, tracing } = await freshTrace();
    await startTrace();
    core.calls.length = 0;
    core.on('trace_stop', () => {
      throw 'Trace mutex poisoned: x';
    });
    await stopTrace();
    expect(core.names()).toEqual(['trace_event', 'trace_stop']);
    expect(payloads(core)[0]).toEqual({ source: 'ui', category: 'trace', name: 'ui_stop', props: {} });
    expect(get(tracing)).toEqual({ active: false, path: null });
  });

  it('gives records to listeners always, and to the core only during a trace', async () => {
    const { traceEvent, onTraceEvent, startTrace } = await freshTrace();
    const heard: unknown[][] = [];
    onTraceEvent(() => {
      throw new Error('a broken listener');
    });
    const off = onTraceEvent((...args) => heard.push(args));
    traceEvent('probe', 'started', { src: 'a' });
    traceEvent('probe', 'no_props');
    expect(core.calls).toEqual([]);
    await startTrace();
    core.on('trace_event', () => {
      throw 'ignored';
    });
    traceEvent('probe', 'during');
    off();
    traceEvent('probe', 'after_off');
    expect(heard).toEqual([
      ['probe', 'started', { src: 'a' }],
      ['probe', 'no_props', {}],
      ['trace', 'ui_ready', expect.any(Object)],
      ['probe', 'during', {}],
    ]);
    await vi.waitFor(() =>
      expect(payloads(core).map((p) => p.name)).toEqual(['ui_ready', 'during', 'after_off']),
    );
  });
});
