import { describe, expect, it } from 'vitest';
import type { LivelogEntry, LivelogSession, LivelogTag } from './api';
import { finderIndex, finderResults, noResultText, resultCountText, usedTagGroups } from './finder';

const tag = (id: string, category: string, name = id): LivelogTag => ({ id, name, category });
const session = (id: string, date: string, name = id): LivelogSession => ({ id, name, scene: '', date, createdAt: 0 });
const entry = (id: string, sessionId: string, timestamp: string, more: Partial<LivelogEntry> = {}): LivelogEntry => ({
  id,
  sessionId,
  createdAt: 0,
  timestamp,
  take: '',
  text: '',
  rating: null,
  presetId: null,
  tagIds: [],
  ...more,
});

const tags = [
  tag('ann', 'actors', 'Ann'),
  tag('bob', 'actors', 'Bob'),
  tag('camA', 'cameras', 'CamA'),
  tag('camB', 'cameras', 'CamB'),
  tag('ng', 'actions', 'NG'),
  tag('boom', 'props-id', 'Boom pole'),
  tag('ep1', 'segments', 'Ep 1'),
];
const sessions = [session('d2', '2025-03-02', 'Day 2'), session('d1', '2025-03-01', '2025-03-01')];
const entries = [
  entry('late', 'd1', '10:00:00', { text: 'Wide shot', tagIds: ['ann', 'camA'] }),
  entry('next-day', 'd2', '08:00:00', { take: '12B', tagIds: ['bob', 'camB', 'ng'] }),
  entry('early', 'd1', '09:00:00', { text: 'close up', tagIds: ['ann', 'camB', 'gone', 'boom'] }),
  entry('orphan', 'no-such-session', '07:00:00', { text: 'wide', tagIds: ['ep1'] }),
];

const ids = (rows: ReturnType<typeof finderResults>) => rows?.map((r) => r.entry.id) ?? null;

describe('finding entries', () => {
  const index = finderIndex(entries, sessions, tags);

  it.each([
    ['nothing asked shows nothing', '', [], null],
    ['a search over text, in session date then time order', '  WIDE ', [], ['late']],
    ['a search over takes', '12b', [], ['next-day']],
    ['a search over tag names', 'pole', [], ['early']],
    ['a search never runs from one part into the next', '12bbob', [], []],
    ['within a category any tag', '', ['camA', 'camB'], ['early', 'late', 'next-day']],
    ['across categories every one', '', ['ann', 'camB'], ['early']],
    ['tags and search together', 'close', ['ann', 'camA'], []],
    ['a tag gone from the vault filters nothing', '', ['gone'], ['early', 'late', 'next-day']],
  ])('%s', (_, search, active, expected) => {
    expect(ids(finderResults(index, search as string, new Set(active as string[])))).toEqual(expected);
  });

  it('leaves out entries of missing sessions and those the caller filters', () => {
    const day2 = finderIndex(entries, sessions, tags, (_e, s) => s.date === '2025-03-02');
    expect(day2.rows.map((r) => r.entry.id)).toEqual(['next-day']);
    expect(index.rows.map((r) => r.entry.id)).not.toContain('orphan');
  });

  it('groups the used tags: leading categories in their order, the rest as met or by id', () => {
    const more = [...entries, entry('x', 'd1', '11:00:00', { tagIds: ['zz', 'aa'] })];
    const all = [...tags, tag('zz', 'zeta'), tag('aa', 'alpha')];
    const map = new Map(all.map((t) => [t.id, t]));
    const groups = usedTagGroups(more, map, 'met', new Map([['props-id', 'Props']]));
    expect(groups.map((g) => [g.category, g.label ?? null, g.tags.map((t) => t.name)])).toEqual([
      ['segments', null, ['Ep 1']],
      ['cameras', null, ['CamA', 'CamB']],
      ['actors', null, ['Ann', 'Bob']],
      ['actions', null, ['NG']],
      ['props-id', 'Props', ['Boom pole']],
      ['zeta', null, ['zz']],
      ['alpha', null, ['aa']],
    ]);
    expect(usedTagGroups(more, map, 'id').map((g) => g.category).slice(4)).toEqual(['alpha', 'props-id', 'zeta']);
  });

  it('says how many, or why none', () => {
    expect([resultCountText(1), resultCountText(2), resultCountText(0)]).toEqual(['1 entry', '2 entries', '0 entries']);
    expect(noResultText('  Boom ')).toBe('No entries match "Boom".');
    expect(noResultText(' ')).toBe('No entries match the active filter.');
  });
});
