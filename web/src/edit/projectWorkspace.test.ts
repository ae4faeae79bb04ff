import { describe, expect, it } from 'vitest';
import type { LivelogTag } from '../livelog/api';
import type { SessionRecord } from '../multiview/sessions';
import { localDateText, relativeTime, segmentsMatching, sessionFacts, shootDateOf, visibleSessions } from './projectWorkspace';

const NOW = Date.UTC(2025, 2, 10, 12, 0, 0);
const S = 1000;
const M = 60 * S;
const H = 60 * M;
const D = 24 * H;

describe('relative time', () => {
  it.each([
    [0, 'just now'],
    [59 * S, 'just now'],
    [60 * S, '1m ago'],
    [59 * M + 59 * S, '59m ago'],
    [60 * M, '1h ago'],
    [23 * H + 59 * M, '23h ago'],
    [24 * H, '1d ago'],
    [7 * D - 1, '6d ago'],
    [7 * D, '2025-03-03'],
    [7 * D + 13 * H, '2025-03-02'],
  ])('%i ms ago reads "%s"', (age, text) => {
    expect(relativeTime(NOW - age, NOW)).toBe(text);
  });

  it('builds the row facts', () => {
    expect(sessionFacts({ lastTouchedAt: NOW - 5 * M, shootId: null, selectedRolls: [] }, NOW)).toBe('5m ago');
    expect(sessionFacts({ lastTouchedAt: NOW, shootId: '2025-03-04', selectedRolls: ['A'] }, NOW)).toBe('just now · shoot 2025-03-04 · 1 cam');
    expect(sessionFacts({ lastTouchedAt: NOW, shootId: null, selectedRolls: ['A', 'B'] }, NOW)).toBe('just now · 2 cams');
  });
});

describe('shoot date field', () => {
  it.each([
    ['2024-13-45', '2024-13-45'],
    ['  2025-03-04 ', '2025-03-04'],
    ['2024-1-5', null],
    ['2024-01-05x', null],
    ['', null],
  ])('"%s" gives %s', (text, date) => {
    expect(shootDateOf(text)).toBe(date);
  });

  it("today's date is the user's local one", () => {
    expect(localDateText(new Date(2025, 0, 5, 23, 59))).toBe('2025-01-05');
  });
});

describe('sessions listed', () => {
  const record = (id: string, over: Partial<SessionRecord>) =>
    ({ id, productionId: 'p1', lastTouchedAt: NOW, visibility: 'public', createdByUid: null, ...over }) as SessionRecord;
  const records = [
    record('old-public', { lastTouchedAt: NOW - D, createdByUid: 'other' }),
    record('mine-private', { visibility: 'private', createdByUid: 'me', lastTouchedAt: NOW - H }),
    record('theirs-private', { visibility: 'private', createdByUid: 'other' }),
    record('anon-private', { visibility: 'private', createdByUid: null, lastTouchedAt: NOW - 2 * H }),
    record('new-public', { lastTouchedAt: NOW }),
    record('other-production', { productionId: 'p2' }),
  ];

  it.each([
    ['me', ['new-public', 'mine-private', 'old-public']],
    [null, ['new-public', 'anon-private', 'old-public']],
  ])('for user %s, another user\'s private session is hidden, newest first', (uid, ids) => {
    expect(visibleSessions(records, 'p1', uid).map((s) => s.id)).toEqual(ids);
  });
});

describe('segments under a camera filter', () => {
  const tag = (id: string, category: string): LivelogTag => ({ id, name: id.toUpperCase(), category });
  const camA = tag('a', 'cameras');
  const camB = tag('b', 'cameras');
  const both = { ...tag('both', 'segments'), cameras: ['a', 'b'] };
  const onlyA = { ...tag('only-a', 'segments'), cameras: ['a'] };
  const none = tag('none', 'segments');
  const cams: Record<string, LivelogTag> = { a: camA, b: camB };
  const camerasOf = (s: LivelogTag) => (s.cameras ?? []).map((id) => cams[id]);

  it.each([
    [[], ['both', 'only-a', 'none']],
    [['a'], ['both', 'only-a']],
    [['a', 'b'], ['both']],
  ])('filter %j leaves %j', (filter, ids) => {
    expect(segmentsMatching([both, onlyA, none], new Set(filter), camerasOf).map((s) => s.id)).toEqual(ids);
  });
});
