import { describe, expect, it } from 'vitest';
import type { AskVelkoraEvent } from '../core';
import { adoptedEntries, applyEvent, hasThinking, NO_TOTALS, sessionLine, shownEntries, type Entry } from './entries';

const event = (e: Record<string, unknown>) => e as unknown as AskVelkoraEvent;

describe('assistant events as log entries', () => {
  it.each([
    ['status', { kind: 'status', text: 'Connecting…' }, { role: 'status', text: 'Connecting…' }],
    ['assistant', { kind: 'assistant', text: 'Two tenants.' }, { role: 'assistant', text: 'Two tenants.' }],
    ['tool_call without input', { kind: 'tool_call', name: 'n' }, { role: 'tool', title: '→ n', text: '{}' }],
    [
      'tool_call with input',
      { kind: 'tool_call', name: 'list', input: { depth: 2 } },
      { role: 'tool', title: '→ list', text: '{\n  "depth": 2\n}' },
    ],
    ['tool_result error, not text', { kind: 'tool_result', name: 'n', is_error: true, text: { a: 1 } }, { role: 'tool', title: '⚠ n', text: '{"a":1}' }],
    ['tool_result text', { kind: 'tool_result', name: 'n', is_error: false, text: 'done' }, { role: 'tool', title: '✓ n', text: 'done' }],
    ['ready', { kind: 'ready', gateway: 'g', version: '1', tools: [] }, null],
    ['final', { kind: 'final', text: 'x' }, null],
    ['host_call', { kind: 'host_call', call_id: 'hc_1', tool: 'get_audio_layout', args: {} }, null],
  ])('%s', (_case, given, entry) => {
    const totals = { tokens: 5, cost: 0.1 };
    expect(applyEvent(event(given), totals, 'en-GB')).toEqual({ entry, totals });
  });

  it('a usage event without session totals keeps them and reads its own total and cost', () => {
    const totals = { tokens: 900, cost: 0.02 };
    const out = applyEvent(event({ kind: 'usage', total: 12345, gbp: 0.004 }), totals, 'en-GB');
    expect(out.entry).toEqual({ role: 'meta', text: '12,345 tok · ≈ £0.0040' });
    expect(out.totals).toEqual(totals);
  });

  it('a usage event with session totals replaces them, each on its own', () => {
    const both = applyEvent(event({ kind: 'usage', total: 10, gbp: 0.25, session_total: 2000, session_gbp: 0.5 }), NO_TOTALS, 'en-GB');
    expect(both.entry?.text).toBe('10 tok · ≈ £0.25');
    expect(both.totals).toEqual({ tokens: 2000, cost: 0.5 });
    const tokensOnly = applyEvent(event({ kind: 'usage', total: 1, gbp: 0, session_total: 3000 }), both.totals, 'en-GB');
    expect(tokensOnly.totals).toEqual({ tokens: 3000, cost: 0.5 });
    expect(sessionLine(tokensOnly.totals, 'Claude', 'claude-opus-4-8', 'en-GB')).toBe('Session: 3,000 tok · ≈ £0.50 Claude · claude-opus-4-8');
  });

  it('hides tool and status entries unless thinking is shown', () => {
    const log: Entry[] = [
      { role: 'user', text: 'q' },
      { role: 'status', text: 's' },
      { role: 'tool', title: '→ t', text: '{}' },
      { role: 'assistant', text: 'a' },
      { role: 'meta', text: 'm' },
      { role: 'error', text: 'e' },
    ];
    expect(shownEntries(log, false).map((e) => e.role)).toEqual(['user', 'assistant', 'meta', 'error']);
    expect(shownEntries(log, true)).toEqual(log);
    expect(hasThinking(log)).toBe(true);
    expect(hasThinking(shownEntries(log, false))).toBe(false);
  });

  it('adopts the core transcript with its titles', () => {
    expect(adoptedEntries([{ role: 'user', text: 'q' }, { role: 'tool', title: '→ t', text: '{}' }])).toEqual([
      { role: 'user', text: 'q' },
      { role: 'tool', title: '→ t', text: '{}' },
    ]);
  });
});
