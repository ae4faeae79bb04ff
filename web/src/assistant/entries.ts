// The assistant's log: what each of the core's assistant events adds to it, the running totals
// of the session, and which entries the user sees.

import type { AskTranscriptEntry, AskVelkoraEvent } from '../core';
import { costText, groupedCount } from './vendors';

export type EntryRole = 'user' | 'assistant' | 'tool' | 'status' | 'meta' | 'error';

export interface Entry {
  role: EntryRole;
  title?: string;
  text: string;
}

export interface Totals {
  tokens: number;
  cost: number;
}

export const GREETING =
  "Hi — I can help you explore and manage your media. Ask me about your tenants, projects, uploads, or a clip's transcript.";

export const NO_TOTALS: Totals = { tokens: 0, cost: 0 };

function num(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

/** JSON text of any value; undefined (which has none) reads as nothing. */
function jsonText(value: unknown, indent?: number): string {
  return JSON.stringify(value, null, indent) ?? '';
}

/**
 * The entry an event adds (null for none) and the totals after it. Host calls add nothing here:
 * they are answered elsewhere, whether or not a log is shown.
 */
export function applyEvent(event: AskVelkoraEvent, totals: Totals, locale?: string): { entry: Entry | null; totals: Totals } {
  const e = event as Record<string, unknown> & { kind: string };
  switch (e.kind) {
    case 'status':
      return { entry: { role: 'status', text: String(e.text ?? '') }, totals };
    case 'assistant':
      return { entry: { role: 'assistant', text: String(e.text ?? '') }, totals };
    case 'tool_call':
      return { entry: { role: 'tool', title: `→ ${String(e.name)}`, text: jsonText(e.input ?? {}, 2) }, totals };
    case 'tool_result':
      return {
        entry: {
          role: 'tool',
          title: `${e.is_error ? '⚠' : '✓'} ${String(e.name)}`,
          text: typeof e.text === 'string' ? e.text : jsonText(e.text),
        },
        totals,
      };
    case 'usage': {
      const next = { tokens: num(e.session_total) ?? totals.tokens, cost: num(e.session_gbp) ?? totals.cost };
      const text = `${groupedCount(num(e.total) ?? 0, locale)} tok · ≈ ${costText(num(e.gbp) ?? 0)}`;
      return { entry: { role: 'meta', text }, totals: next };
    }
    default:
      return { entry: null, totals };
  }
}

/** The core's transcript of a running session, as log entries. */
export function adoptedEntries(transcript: AskTranscriptEntry[]): Entry[] {
  return transcript.map((t) => ({ role: t.role, ...(t.title !== undefined ? { title: t.title } : {}), text: String(t.text ?? '') }));
}

const ALWAYS_SHOWN: ReadonlySet<EntryRole> = new Set(['user', 'assistant', 'error', 'meta']);

export function shownEntries(entries: Entry[], showThinking: boolean): Entry[] {
  return showThinking ? entries : entries.filter((e) => ALWAYS_SHOWN.has(e.role));
}

/** Whether there is anything the thinking toggle would show or hide. */
export function hasThinking(entries: Entry[]): boolean {
  return entries.some((e) => e.role === 'tool' || e.role === 'status');
}

export function sessionLine(totals: Totals, vendorLabel: string, model: string, locale?: string): string {
  return `Session: ${groupedCount(totals.tokens, locale)} tok · ≈ ${costText(totals.cost)} ${vendorLabel} · ${model}`;
}
