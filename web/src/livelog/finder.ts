// Finding logged entries: the tag groups a filter offers, the tag filter (every category with
// active tags must be met by one of them), the text search over text, take and tag names, and
// the entry finder's order and texts. The finder runs this on every keystroke over all of a
// vault's entries, so each entry's searchable text is made once per load.

import type { LivelogEntry, LivelogSession, LivelogTag } from './api';

/** The categories a filter shows first, in this order; the rest follow. */
export const LEADING_CATEGORIES = ['segments', 'cameras', 'actors', 'actions', 'other'];

export interface TagGroup {
  category: string;
  /** What the pill reads; the category id when absent. */
  label?: string;
  tags: LivelogTag[];
}

/**
 * The existing tags the entries use, by category, names sorted; the leading categories first,
 * then the others in the order met, or by id with `rest` "id".
 */
export function usedTagGroups(
  entries: readonly LivelogEntry[],
  tags: ReadonlyMap<string, LivelogTag>,
  rest: 'met' | 'id' = 'met',
  labels?: ReadonlyMap<string, string>,
): TagGroup[] {
  const byCategory = new Map<string, Map<string, LivelogTag>>();
  for (const e of entries) {
    for (const id of e.tagIds ?? []) {
      const tag = tags.get(id);
      if (!tag) continue;
      let group = byCategory.get(tag.category);
      if (!group) byCategory.set(tag.category, (group = new Map()));
      group.set(tag.id, tag);
    }
  }
  const leading = LEADING_CATEGORIES.filter((c) => byCategory.has(c));
  const others = [...byCategory.keys()].filter((c) => !LEADING_CATEGORIES.includes(c));
  if (rest === 'id') others.sort();
  return [...leading, ...others].map((category) => ({
    category,
    label: labels?.get(category),
    tags: [...byCategory.get(category)!.values()].sort((a, b) => a.name.localeCompare(b.name)),
  }));
}

/** The active tag ids grouped by their category; ids of tags gone are left out. */
export function activeByCategory(active: ReadonlySet<string>, tags: ReadonlyMap<string, LivelogTag>): Map<string, Set<string>> {
  const out = new Map<string, Set<string>>();
  for (const id of active) {
    const tag = tags.get(id);
    if (!tag) continue;
    let set = out.get(tag.category);
    if (!set) out.set(tag.category, (set = new Set()));
    set.add(id);
  }
  return out;
}

/** AND across categories, OR within one. */
export function passesTagFilter(entry: LivelogEntry, active: ReadonlyMap<string, ReadonlySet<string>>): boolean {
  for (const ids of active.values()) {
    if (!(entry.tagIds ?? []).some((id) => ids.has(id))) return false;
  }
  return true;
}

// Between the parts of an entry's searchable text, so a search never matches across two of them.
const PART = '\u0001';

/** Text, take and tag names in lower case, as one text to search with `includes`. */
export function searchText(entry: LivelogEntry, tags: ReadonlyMap<string, LivelogTag>): string {
  const parts = [(entry.text ?? '').toLowerCase(), (entry.take ?? '').toLowerCase()];
  for (const id of entry.tagIds ?? []) {
    const tag = tags.get(id);
    if (tag) parts.push(tag.name.toLowerCase());
  }
  return parts.join(PART);
}

/** The search as matched: trimmed and lower-cased. */
export const searchNeedle = (search: string) => search.trim().toLowerCase();

export interface FinderIndex {
  tags: Map<string, LivelogTag>;
  sessions: Map<string, LivelogSession>;
  /** The candidates, in result order, with their searchable texts. */
  rows: { entry: LivelogEntry; session: LivelogSession; haystack: string }[];
}

/** The entries whose session exists and that pass `filter`, in the finder's order: session date, then timestamp. */
export function finderIndex(
  entries: readonly LivelogEntry[],
  sessions: readonly LivelogSession[],
  tags: readonly LivelogTag[],
  filter: (entry: LivelogEntry, session: LivelogSession) => boolean = () => true,
): FinderIndex {
  const tagMap = new Map(tags.map((t) => [t.id, t]));
  const sessionMap = new Map(sessions.map((s) => [s.id, s]));
  const rows: FinderIndex['rows'] = [];
  for (const entry of entries) {
    const session = sessionMap.get(entry.sessionId);
    if (session && filter(entry, session)) rows.push({ entry, session, haystack: searchText(entry, tagMap) });
  }
  const cmp = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
  rows.sort((a, b) => cmp(a.session.date ?? '', b.session.date ?? '') || cmp(a.entry.timestamp ?? '', b.entry.timestamp ?? ''));
  return { tags: tagMap, sessions: sessionMap, rows };
}

/** The results, or null while there is neither a search nor an active tag (nothing to show). */
export function finderResults(index: FinderIndex, search: string, active: ReadonlySet<string>): FinderIndex['rows'] | null {
  const needle = searchNeedle(search);
  const byCategory = activeByCategory(active, index.tags);
  if (!needle && active.size === 0) return null;
  return index.rows.filter(
    (row) => passesTagFilter(row.entry, byCategory) && (!needle || row.haystack.includes(needle)),
  );
}

export const resultCountText = (n: number) => `${n} ${n === 1 ? 'entry' : 'entries'}`;

export const noResultText = (search: string) =>
  search.trim() ? `No entries match "${search.trim()}".` : 'No entries match the active filter.';
