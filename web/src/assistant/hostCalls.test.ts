// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore } from '../../test/fakeCore';
import { pageHostDeps, startHostCalls, stopHostCalls } from './hostCalls';

const deliver = (payload: unknown) => window.__velkoraEvent!('ask-velkora-event', JSON.stringify(payload));

afterEach(() => {
  stopHostCalls();
  vi.unstubAllGlobals();
});

describe('the page answering host calls', () => {
  it('answers each call by its id, even when the core no longer waits, and stops when told', async () => {
    const core = installFakeCore({
      ask_velkora_host_result: ({ callId }) => {
        if (callId === 'hc_2') throw 'no pending host call hc_2';
        return null;
      },
    });
    const results = () => core.calls.filter((c) => c.cmd === 'ask_velkora_host_result').map((c) => c.args);
    startHostCalls({ ...pageHostDeps, session: () => null });
    startHostCalls();
    deliver({ kind: 'host_call', call_id: 'hc_1', tool: 'get_audio_layout' });
    deliver({ kind: 'host_call', call_id: 'hc_2', tool: 'create_word_playlist', args: { word: 'x' } });
    deliver({ kind: 'assistant', text: 'not a call' });
    await vi.waitFor(() => expect(results()).toHaveLength(2));
    expect(results()).toEqual([
      { callId: 'hc_1', result: { ok: true, folder: null, angles: [] } },
      { callId: 'hc_2', result: { ok: false, error: 'Not signed in to QRV 2.0.' } },
    ]);

    stopHostCalls();
    deliver({ kind: 'host_call', call_id: 'hc_3', tool: 'get_audio_layout' });
    startHostCalls();
    deliver({ kind: 'host_call', call_id: 'hc_4', tool: 'nope' });
    await vi.waitFor(() => expect(results()).toHaveLength(3));
    expect(results()[2]).toEqual({ callId: 'hc_4', result: { ok: false, error: 'unknown host tool: nope' } });
  });
});
