import { describe, expect, it } from 'vitest';
import type { TranscriptHit } from '../core';
import {
  filterBySpeakers,
  groupHits,
  highlightPieces,
  hitTimeMs,
  indexUtterances,
  keptSelection,
  previewWindow,
  queryTerms,
  shownMatches,
  speakerLabel,
  speakersOf,
  summaryText,
  timeLabel,
} from './searchLogic';

function hit(asset: string, extra: Partial<TranscriptHit> = {}): TranscriptHit {
  return {
    asset_id: asset,
    asset_name: `${asset}.mp4`,
    cover: null,
    transcript_id: `tr-${asset}`,
    start_ms: 0,
    end_ms: 1000,
    speaker: null,
    snippet: 'x',
    ...extra,
  };
}

describe('utterances for the index', () => {
  it('falls back to the words for times and text, and drops utterances without text', () => {
    const words = [
      { text: 'roll', start: 1200, end: 1500 },
      { text: 'camera ', start: 1500, end: 2100 },
    ];
    expect(
      indexUtterances({
        utterances: [
          { start_ms: 100, end_ms: 900, speaker: 'A', text: '  Quiet on set. ', words },
          { speaker: 0, words },
          { text: 'no times at all' },
          { start_ms: 5000, text: '   ', words: [] },
          { start_ms: 6000, end_ms: 7000, speaker: '', text: 'nobody named' },
        ],
      }),
    ).toEqual([
      { text: 'Quiet on set.', start_ms: 100, end_ms: 900, speaker: 'A' },
      { text: 'roll camera', start_ms: 1200, end_ms: 2100, speaker: '0' },
      { text: 'no times at all', start_ms: 0, end_ms: 0, speaker: null },
      { text: 'nobody named', start_ms: 6000, end_ms: 7000, speaker: null },
    ]);
  });

  it('gives nothing for a transcript without utterances', () => {
    expect(indexUtterances({})).toEqual([]);
    expect(indexUtterances(null)).toEqual([]);
  });
});

describe('scoring', () => {
  it.each([
    ['a clip holding the 1st, 2nd and 4th hits beats the 3rd', ['A', 'A', 'B', 'A'], ['A', 'B'], 1 + 1 / 2 + 1 / 4],
    ['a clip holding only the 1st hit beats the 2nd and 3rd together', ['A', 'B', 'B'], ['A', 'B'], 1],
    ['clips of equal score keep the order they first appeared in', ['B', 'A'], ['B', 'A'], 1],
  ])('%s', (_case, assets, order, firstScore) => {
    const results = groupHits(assets.map((a) => hit(a)));
    expect(results.map((r) => r.assetId)).toEqual(order);
    expect(results[0].score).toBeCloseTo(firstScore, 10);
    expect(results.reduce((n, r) => n + r.matches.length, 0)).toBe(assets.length);
  });

  it('names a clip by its id when the index has no name, and keeps only real covers and speakers', () => {
    const [result] = groupHits([
      hit('as-1', { asset_name: null, cover: '', speaker: '' }),
      hit('as-1', { asset_name: null, cover: null, speaker: 'B', start_ms: 4000, end_ms: 5000, snippet: 'two' }),
    ]);
    expect(result).toEqual({
      assetId: 'as-1',
      assetName: 'as-1',
      kind: 'keyword',
      score: 1.5,
      matches: [
        { start_ms: 0, end_ms: 1000, snippet: 'x', score: 1 },
        { start_ms: 4000, end_ms: 5000, snippet: 'two', score: 0.5, speaker: 'B' },
      ],
    });
  });
});

describe('terms, hit time and highlighting', () => {
  it('reduces each word of the query to its letters and digits in any script', () => {
    expect(queryTerms("  don't   stop! ")).toEqual(['dont', 'stop']);
    expect(queryTerms('Grüße, 東京 -- 42')).toEqual(['Grüße', '東京', '42']);
    expect(queryTerms(' ?! ')).toEqual([]);
  });

  it.each([
    ['the term at the middle of the snippet', 'go to one stop again', 'stop', 1000, 2000, 1500],
    ['a term typed in capitals', 'go to one stop again', 'STOP', 1000, 2000, 1500],
    ['the earliest of several terms', 'one two three four', 'four two', 0, 1800, 400],
    ['no term in the query', 'abcdefghijstopabcdefg', "' -", 1000, 2000, 1000],
    ['a term the snippet lacks', 'abcdefghij', 'stop', 1000, 2000, 1000],
  ])('starts playing at %s', (_case, snippet, query, start, end, expected) => {
    expect(hitTimeMs({ snippet, start_ms: start, end_ms: end }, query)).toBe(expected);
  });

  const marked = (snippet: string, query: string) =>
    highlightPieces(snippet, query)
      .filter((p) => p.hit)
      .map((p) => p.text);

  it.each([
    ["an apostrophised word the query spelt without one", "don't stop, stopped", "don't stop", ['stop', 'stopped']],
    ['words in any case, each with the letters after the term', 'Stopping? STOP. Nonstop', 'stop', ['Stopping', 'STOP', 'stop']],
    ['letters beyond ASCII', 'Schöne Grüße aus Köln', 'grü köl', ['Grüße', 'Köln']],
  ])('marks %s', (_case, snippet, query, expected) => {
    expect(marked(snippet, query)).toEqual(expected);
  });

  it('cuts the snippet into pieces that together are the snippet', () => {
    const pieces = highlightPieces("don't stop, stopped", "don't stop");
    expect(pieces).toEqual([
      { text: "don't ", hit: false },
      { text: 'stop', hit: true },
      { text: ', ', hit: false },
      { text: 'stopped', hit: true },
    ]);
    expect(highlightPieces('nothing here', '  ')).toEqual([{ text: 'nothing here', hit: false }]);
  });

  it('loops the preview two seconds either side of the hit, never before the start', () => {
    expect(previewWindow(65_000)).toEqual({ startMs: 63_000, endMs: 67_000 });
    expect(previewWindow(800)).toEqual({ startMs: 0, endMs: 2800 });
  });
});

describe('speakers', () => {
  it.each([
    ['B', 'Speaker B'],
    ['b', 'Speaker B'],
    ['0', 'Speaker 1'],
    ['12', 'Speaker 13'],
    ['Ann', 'Ann'],
    ['-', '-'],
  ])('%s shows as %s', (speaker, label) => {
    expect(speakerLabel(speaker)).toBe(label);
  });

  const results = groupHits([
    hit('A', { speaker: 'B' }),
    hit('B', { speaker: 'A' }),
    hit('A', { speaker: 'A' }),
    hit('C', { speaker: 'B' }),
    hit('C'),
  ]);

  it('lists each speaker once, sorted', () => {
    expect(speakersOf(results)).toEqual(['A', 'B']);
  });

  it('keeps only the selected speakers’ matches, and the clips that still have one', () => {
    const filtered = filterBySpeakers(results, new Set(['A']));
    expect(filtered.map((r) => [r.assetId, r.matches.map((m) => m.speaker)])).toEqual([
      ['A', ['A']],
      ['B', ['A']],
    ]);
    expect(filterBySpeakers(results, new Set())).toEqual(results);
  });

  it('drops selected speakers that no longer occur', () => {
    expect([...keptSelection(new Set(['A', 'Z']), ['A', 'B'])]).toEqual(['A']);
  });
});

describe('texts', () => {
  it.each([
    [65_000, '1:05'],
    [0, '0:00'],
    [59_999, '0:59'],
    [3_600_000, '60:00'],
  ])('%i ms is labelled %s', (ms, label) => {
    expect(timeLabel(ms)).toBe(label);
  });

  it('draws 25 matches of a clip and counts the rest', () => {
    const many = Array.from({ length: 26 }, (_, i) => ({ start_ms: i, end_ms: i, snippet: 's', score: 1 }));
    const { shown, more } = shownMatches(many);
    expect(shown).toHaveLength(25);
    expect(shown.at(-1)?.start_ms).toBe(24);
    expect(more).toBe('+1 more — refine your search to narrow these down');
    expect(shownMatches(many.slice(0, 25)).more).toBeNull();
  });

  it('counts matches, clips and selected speakers in the summary', () => {
    const one = groupHits([hit('A')]);
    const two = groupHits([hit('A'), hit('B'), hit('B')]);
    expect(summaryText(one, 0)).toBe('1 match across 1 clip');
    expect(summaryText(two, 1)).toBe('3 matches across 2 clips · 1 speaker');
    expect(summaryText(two, 2)).toBe('3 matches across 2 clips · 2 speakers');
  });
});
