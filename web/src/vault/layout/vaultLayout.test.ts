import '../../../test/pageGlobals';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { EditSession } from '../../documents/editStores';
import { vaultTimecode } from '../recordTime';
import {
  clampSidebarWidth,
  clickOrDouble,
  currentUserLabel,
  daysLeftText,
  durationText,
  loadSidebar,
  parseSidebarWidth,
  sessionDateText,
  sessionMetaLine,
  storeSidebarCollapsed,
  storeSidebarWidth,
  subclipTooltip,
  visibleSessions,
} from './vaultLayout';

const HOUR = 3_600_000;

describe('who the user is and which sessions the gate lists', () => {
  it.each([
    ['broker user first', 'ann', { email: 'a@x.io', displayName: 'Ann' }, 'ann'],
    ['then the e-mail', null, { email: 'a@x.io', displayName: 'Ann' }, 'a@x.io'],
    ['then the display name', '', { email: '', displayName: 'Ann' }, 'Ann'],
    ['else "unknown"', undefined, null, 'unknown'],
  ])('%s', (_, broker, idp, label) => {
    expect(currentUserLabel(broker, idp)).toBe(label);
  });

  it("hides another user's private session and keeps mine and every public one", () => {
    const s = (id: string, createdBy: string, visibility: EditSession['visibility']): EditSession => ({
      id,
      name: id,
      createdBy,
      createdAt: 1,
      lastUsedAt: 1,
      visibility,
    });
    const list = [s('theirs', 'bob', 'private'), s('mine', 'ann', 'private'), s('public', 'bob', 'public')];
    // A record written before visibility existed counts as public.
    const legacy = { ...s('legacy', 'bob', 'public'), visibility: undefined } as unknown as EditSession;
    expect(visibleSessions([...list, legacy], 'ann').map((x) => x.id)).toEqual(['mine', 'public', 'legacy']);
    expect(visibleSessions(list, 'bob').map((x) => x.id)).toEqual(['theirs', 'public']);
  });
});

describe('the sidebar width and state', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    [100, 180],
    [900, 560],
    [300.6, 301],
    [179.5, 180],
    [NaN, 260],
  ])('width %d → %d', (given, width) => {
    expect(clampSidebarWidth(given)).toBe(width);
  });

  it.each([
    [null, 260],
    ['', 260],
    ['0', 260],
    ['-40', 260],
    ['wide', 260],
    ['320', 320],
    ['1000', 560],
    ['200.4', 200],
  ])('stored width %j reads as %d', (stored, width) => {
    expect(parseSidebarWidth(stored)).toBe(width);
  });

  it('stores the clamped width and "1"/"0" for collapsed, and reads them back', () => {
    expect(loadSidebar()).toEqual({ collapsed: false, width: 260 });
    expect(storeSidebarWidth(100)).toBe(180);
    storeSidebarCollapsed(true);
    expect(localStorage.getItem('velkora-edit-sidebar-w')).toBe('180');
    expect(localStorage.getItem('velkora-edit-sidebar-collapsed')).toBe('1');
    expect(loadSidebar()).toEqual({ collapsed: true, width: 180 });
    storeSidebarCollapsed(false);
    expect(localStorage.getItem('velkora-edit-sidebar-collapsed')).toBe('0');
  });

  it('falls back to the defaults when storage cannot be read', () => {
    vi.spyOn(localStorage, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(loadSidebar()).toEqual({ collapsed: false, width: 260 });
  });
});

describe('time texts', () => {
  it.each([
    [0, '00:00'],
    [59_999, '00:59'],
    [61_000, '01:01'],
    [HOUR - 1, '59:59'],
    [HOUR, '1:00:00'],
    [10 * HOUR + 61_500, '10:01:01'],
    [-5, '00:00'],
  ])('duration %d ms → %s', (ms, text) => {
    expect(durationText(ms)).toBe(text);
  });

  it.each([
    [3_723_040, '01:02:03:01'],
    [999, '00:00:01:00'],
    [39, '00:00:00:01'],
  ])('timecode of %d ms at 25 fps → %s', (ms, text) => {
    expect(vaultTimecode(ms)).toBe(text);
  });

  it.each([
    ['Clip', undefined, 0, 1000, 10 * HOUR, 'Clip\nIn 10:00:00:00  ·  Out 10:00:01:00'],
    ['source name, start unknown', 'A001.mov', 2000, 3040, undefined, 'A001.mov\nIn 00:00:02:00  ·  Out 00:00:03:01'],
  ])('subclip tooltip: %s', (_, name, inMs, outMs, start, text) => {
    expect(subclipTooltip(name, inMs, outMs, start)).toBe(text);
  });

  it.each([
    ['36 h ahead', 36 * HOUR, '2d'],
    ['exactly one day', 24 * HOUR, '1d'],
    ['one minute', 60_000, '1d'],
    ['now', 0, '0d'],
    ['past', -5 * 24 * HOUR, '0d'],
  ])('days left, purge %s', (_, ahead, text) => {
    const now = Date.parse('2026-03-01T12:00:00Z');
    expect(daysLeftText(now + ahead, now)).toBe(text);
  });

  it('dates a session in the short local form, "—" without a date', () => {
    const at = new Date(2026, 2, 7, 9, 5).getTime();
    expect(sessionDateText(at, 'en-GB')).toBe('7 Mar, 09:05');
    expect(sessionMetaLine({ lastUsedAt: 0, createdBy: 'ann' })).toBe('Last used — · Created by ann');
  });
});

describe('a click on a name', () => {
  afterEach(() => vi.useRealTimers());

  it('acts after 230 ms, unless a double click comes first and acts instead', () => {
    vi.useFakeTimers();
    const seen: string[] = [];
    const clicks = clickOrDouble();
    const single = () => seen.push('single');
    const double = () => seen.push('double');
    clicks.click(single);
    vi.advanceTimersByTime(229);
    expect(seen).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(seen).toEqual(['single']);

    clicks.click(single);
    vi.advanceTimersByTime(100);
    clicks.click(single);
    clicks.dblclick(double);
    vi.advanceTimersByTime(1000);
    // A click on one name, then another within the wait: only the second renames.
    clicks.click(() => seen.push('first'));
    vi.advanceTimersByTime(200);
    clicks.click(() => seen.push('second'));
    vi.advanceTimersByTime(230);
    expect(seen).toEqual(['single', 'double', 'second']);
  });
});
