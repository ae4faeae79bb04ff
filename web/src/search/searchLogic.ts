// The transcript search's rules without a screen: the utterances a transcript gives the local
// index, the hits grouped and scored per clip, where a hit starts playing, the pieces of a
// highlighted snippet, the speaker chips and filter, and the panel's texts.

import type { Transcript } from '../broker/wire';
import type { TranscriptHit, UtteranceIn } from '../core';

/** Matches drawn per clip; the rest are counted. */
export const SHOWN_MATCHES = 25;
/** What one search asks of the index. */
export const SEARCH_LIMIT = 500;
/** Queries shorter than this never reach the index. */
export const MIN_QUERY_LENGTH = 2;
/** How much quiet after a keystroke starts a search. */
export const SEARCH_DEBOUNCE_MS = 140;
/** The preview loops this long before and after the hit time. */
export const PREVIEW_LEAD_MS = 2000;
/** Playback this far before the preview's window has left its loop. */
export const PREVIEW_EARLY_SLACK_MS = 250;
/** How long a click on a preview waits for a second one before it counts as a single click. */
export const PREVIEW_SINGLE_CLICK_MS = 220;

export const EMPTY_QUERY_TEXT =
  'Type to search every transcript in the vault — find the exact moment someone said something, then jump straight to it.';

export interface SearchMatch {
  start_ms: number;
  end_ms: number;
  snippet: string;
  score: number;
  speaker?: string;
}

export interface SearchResult {
  assetId: string;
  assetName: string;
  cover?: string;
  matches: SearchMatch[];
  score: number;
  kind: 'keyword';
}

export interface SnippetPiece {
  text: string;
  hit: boolean;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

function speakerText(v: unknown): string | null {
  if (typeof v === 'string') return v === '' ? null : v;
  return finite(v) ? String(v) : null;
}

/**
 * The utterances of a transcript as the index takes them. Times and text fall back to the
 * utterance's words; an utterance left without text has nothing to find and is dropped.
 */
export function indexUtterances(transcript: Transcript | null | undefined): UtteranceIn[] {
  const out: UtteranceIn[] = [];
  for (const u of transcript?.utterances ?? []) {
    const words = Array.isArray(u.words) ? u.words : [];
    const start = finite(u.start_ms) ? u.start_ms : finite(words[0]?.start) ? words[0].start : 0;
    const last = words[words.length - 1];
    const end = finite(u.end_ms) ? u.end_ms : finite(last?.end) ? last.end : start;
    const own = typeof u.text === 'string' ? u.text.trim() : '';
    const text = own !== '' ? own : words.map((w) => (typeof w?.text === 'string' ? w.text : '')).join(' ').trim();
    if (text === '') continue;
    out.push({ text, start_ms: start, end_ms: end, speaker: speakerText(u.speaker) });
  }
  return out;
}

/**
 * Hits as clips: hit i (over all hits, best first) scores 1 / (1 + i), a clip the sum of its
 * hits, clips best first (ties keep the order in which each clip first appeared).
 */
export function groupHits(hits: readonly TranscriptHit[]): SearchResult[] {
  const byAsset = new Map<string, SearchResult>();
  hits.forEach((hit, i) => {
    const score = 1 / (1 + i);
    let result = byAsset.get(hit.asset_id);
    if (!result) {
      result = { assetId: hit.asset_id, assetName: hit.asset_name || hit.asset_id, matches: [], score: 0, kind: 'keyword' };
      if (hit.cover) result.cover = hit.cover;
      byAsset.set(hit.asset_id, result);
    }
    const match: SearchMatch = { start_ms: hit.start_ms, end_ms: hit.end_ms, snippet: hit.snippet, score };
    if (hit.speaker) match.speaker = hit.speaker;
    result.matches.push(match);
    result.score += score;
  });
  return [...byAsset.values()].sort((a, b) => b.score - a.score);
}

/** The query's words, each reduced to its letters and digits (any script); empties dropped. */
export function queryTerms(query: string): string[] {
  return query
    .trim()
    .split(/\s+/u)
    .map((t) => t.replace(/[^\p{L}\p{N}]/gu, ''))
    .filter((t) => t !== '');
}

/**
 * Where a hit starts playing: the first place any term occurs in the snippet, as the same share
 * of the utterance's time. Terms are compared without case, as the index matched them.
 */
export function hitTimeMs(match: Pick<SearchMatch, 'start_ms' | 'end_ms' | 'snippet'>, query: string): number {
  const terms = queryTerms(query).map((t) => t.toLowerCase());
  const snippet = match.snippet.toLowerCase();
  let first = -1;
  for (const term of terms) {
    const at = snippet.indexOf(term);
    if (at >= 0 && (first < 0 || at < first)) first = at;
  }
  if (first < 0 || snippet.length === 0) return match.start_ms;
  return Math.round(match.start_ms + (first / snippet.length) * (match.end_ms - match.start_ms));
}

const escapeRegExp = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/** The snippet cut into plain and highlighted pieces: each term and the letters that follow it. */
export function highlightPieces(snippet: string, query: string): SnippetPiece[] {
  const terms = queryTerms(query);
  if (terms.length === 0) return [{ text: snippet, hit: false }];
  const pattern = new RegExp(`(?:${terms.map(escapeRegExp).join('|')})\\p{L}*`, 'giu');
  const pieces: SnippetPiece[] = [];
  let at = 0;
  for (const m of snippet.matchAll(pattern)) {
    const index = m.index ?? 0;
    if (m[0] === '') continue;
    if (index > at) pieces.push({ text: snippet.slice(at, index), hit: false });
    pieces.push({ text: m[0], hit: true });
    at = index + m[0].length;
  }
  if (at < snippet.length || pieces.length === 0) pieces.push({ text: snippet.slice(at), hit: false });
  return pieces;
}

/** A speaker as its chip names it: letters and numbers as the transcription service gives them. */
export function speakerLabel(speaker: string): string {
  if (/^\p{L}$/u.test(speaker)) return `Speaker ${speaker.toUpperCase()}`;
  if (/^\d+$/.test(speaker)) return `Speaker ${Number(speaker) + 1}`;
  return speaker;
}

/** The distinct speakers of all matches, sorted. */
export function speakersOf(results: readonly SearchResult[]): string[] {
  const seen = new Set<string>();
  for (const r of results) for (const m of r.matches) if (m.speaker) seen.add(m.speaker);
  return [...seen].sort((a, b) => a.localeCompare(b));
}

/** The selection without speakers that no longer occur. */
export function keptSelection(selected: ReadonlySet<string>, speakers: readonly string[]): Set<string> {
  return new Set(speakers.filter((s) => selected.has(s)));
}

/** Each clip with only the selected speakers' matches; clips left without any go. */
export function filterBySpeakers(results: readonly SearchResult[], selected: ReadonlySet<string>): SearchResult[] {
  if (selected.size === 0) return [...results];
  return results
    .map((r) => ({ ...r, matches: r.matches.filter((m) => m.speaker !== undefined && selected.has(m.speaker)) }))
    .filter((r) => r.matches.length > 0);
}

/** "M:SS" of the whole seconds. */
export function timeLabel(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

const plural = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

export function summaryText(results: readonly SearchResult[], selectedSpeakers: number): string {
  const matches = results.reduce((n, r) => n + r.matches.length, 0);
  const text = `${plural(matches, 'match', 'matches')} across ${plural(results.length, 'clip', 'clips')}`;
  return selectedSpeakers > 0 ? `${text} · ${plural(selectedSpeakers, 'speaker', 'speakers')}` : text;
}

/** The matches a clip draws, and the text counting the rest (null when none are left out). */
export function shownMatches(matches: readonly SearchMatch[]): { shown: SearchMatch[]; more: string | null } {
  const rest = matches.length - SHOWN_MATCHES;
  return {
    shown: matches.slice(0, SHOWN_MATCHES),
    more: rest > 0 ? `+${rest} more — refine your search to narrow these down` : null,
  };
}

export function noMatchesText(query: string): string {
  return `No matches for “${query}”.`;
}

/** The loop a hit's preview plays: two seconds either side of the hit time, never before 0. */
export function previewWindow(hitMs: number): { startMs: number; endMs: number } {
  return { startMs: Math.max(0, hitMs - PREVIEW_LEAD_MS), endMs: hitMs + PREVIEW_LEAD_MS };
}
