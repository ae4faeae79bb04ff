// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { settings } from '../settings';
import EntryFinder from './EntryFinder.svelte';
import type { TagGroup } from './finder';
import ModePicker from './ModePicker.svelte';
import * as store from './store';
import TagFilterPills from './TagFilterPills.svelte';

const V = 'p1';
const mounted: Record<string, unknown>[] = [];

beforeEach(() => localStorage.clear());
afterEach(() => {
  for (const view of mounted.splice(0)) unmount(view);
  document.body.innerHTML = '';
});

function render<P extends Record<string, unknown>>(component: unknown, props: P) {
  const target = document.createElement('div');
  document.body.append(target);
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  mounted.push(mount(component as any, { target, props }));
  flushSync();
  return target;
}

const texts = (root: Element, selector: string) => [...root.querySelectorAll(selector)].map((el) => el.textContent?.replace(/\s+/g, ' ').trim());
const click = (el: Element | null) => {
  expect(el).toBeTruthy();
  (el as HTMLElement).click();
  flushSync();
};
const buttonNamed = (root: Element, text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) ?? null;

function type(root: Element, text: string) {
  const input = root.querySelector('.ef-search') as HTMLInputElement;
  input.value = text;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

describe('tag filter pills', () => {
  const groups: TagGroup[] = [
    { category: 'cameras', tags: [{ id: 'a', name: 'CamA', category: 'cameras' }, { id: 'b', name: 'CamB', category: 'cameras' }] },
    { category: 'x_1', label: 'Props', tags: [{ id: 'p', name: 'Boom', category: 'x_1' }] },
  ];

  function pills(active: string[]) {
    let current = new Set(active);
    const changes: string[][] = [];
    const props = $state({
      tagsByCategory: groups,
      activeTagIds: current,
      onChange: (next: Set<string>) => {
        changes.push([...next]);
        current = next;
        props.activeTagIds = next;
      },
    });
    const root = render(TagFilterPills, props);
    return { root, changes, current: () => current };
  }

  it('shows nothing without categories', () => {
    const root = render(TagFilterPills, { tagsByCategory: [], activeTagIds: new Set(), onChange: () => {} });
    expect(root.querySelector('.tfp')).toBeNull();
  });

  it('counts active tags per pill, ticks tags, clears a category or all', () => {
    const { root, changes } = pills(['b']);
    expect(texts(root, '.tfp-label')).toEqual(['Filter:']);
    expect(texts(root, '.tfp-pill')).toEqual(['cameras 1', 'Props']);
    expect(root.querySelector('.tfp-pill-cameras')?.classList.contains('tfp-pill-on')).toBe(true);
    expect(root.querySelector('.tfp-pill-x_1')?.classList.contains('tfp-pill-on')).toBe(false);

    click(root.querySelector('.tfp-pill-x_1'));
    expect(texts(root, '.tfp-option')).toEqual(['Boom']);
    expect(buttonNamed(root, 'Clear Props')).toBeNull();
    click(root.querySelector('.tfp-option input'));
    expect(changes.at(-1)?.sort()).toEqual(['b', 'p']);
    expect(texts(root, '.tfp-pill')).toEqual(['cameras 1', 'Props 1']);

    // one list open at a time
    click(root.querySelector('.tfp-pill-cameras'));
    expect(texts(root, '.tfp-option')).toEqual(['CamA', 'CamB']);
    click(buttonNamed(root, 'Clear cameras'));
    expect(changes.at(-1)).toEqual(['p']);
    // a second click on the pill closes it
    click(root.querySelector('.tfp-pill-cameras'));
    expect(root.querySelector('.tfp-menu')).toBeNull();

    click(root.querySelector('.tfp-pill-cameras'));
    click(buttonNamed(root, 'Clear all'));
    expect(changes.at(-1)).toEqual([]);
    expect(root.querySelector('.tfp-menu')).toBeNull();
    expect(buttonNamed(root, 'Clear all')).toBeNull();
  });

  it('a click outside the pills closes the open list', () => {
    const { root } = pills([]);
    click(root.querySelector('.tfp-pill-cameras'));
    click(root.querySelector('.tfp-option input'));
    expect(root.querySelector('.tfp-menu')).not.toBeNull();
    click(document.body);
    expect(root.querySelector('.tfp-menu')).toBeNull();
  });
});

describe('entry finder', () => {
  function seed() {
    const day1 = store.createSession(V, 'Day 1');
    store.updateSession(V, day1.id, { date: '2025-03-01' });
    const day2 = store.createSession(V, '2025-03-02');
    store.updateSession(V, day2.id, { date: '2025-03-02' });
    const ann = store.addTag(V, 'Ann', 'actors');
    const cam = store.addTag(V, 'CamA', 'cameras');
    store.addEntry(V, day2.id, { timestamp: '08:00:00', text: 'boom in shot', tagIds: [ann.id, cam.id] });
    store.addEntry(V, day1.id, { timestamp: '09:00:00', text: 'wide', take: '3', tagIds: [ann.id] });
    store.addEntry(V, 'gone', { timestamp: '07:00:00', text: 'boom again' });
    return { day1, day2, ann, cam };
  }

  it('finds by text, picks with Enter, and follows the store', () => {
    const { day2, cam } = seed();
    const onPick = vi.fn();
    const root = render(EntryFinder, { productionId: V, onPick });
    expect(root.querySelector('.ef-search')?.getAttribute('placeholder')).toBe('Search entries…');
    expect(root.querySelector('.ef-count')).toBeNull();

    type(root, 'BOOM');
    expect(texts(root, '.ef-count')).toEqual(['1 entry']);
    const row = root.querySelector('.ef-row') as HTMLElement;
    expect(row.title).toBe("Jump to this entry's logsheet");
    expect(texts(root, '.ef-session')).toEqual(['2025-03-02']);
    expect([...row.querySelectorAll('.ef-row-tag')].map((t) => t.className.split(' ').find((c) => c.startsWith('ef-row-tag-')))).toEqual([
      'ef-row-tag-actors',
      'ef-row-tag-cameras',
    ]);
    row.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    expect(onPick).toHaveBeenCalledWith(expect.objectContaining({ text: 'boom in shot' }), expect.objectContaining({ id: day2.id }));

    type(root, 'nothing like it');
    expect(texts(root, '.ef-empty')).toEqual(['No entries match "nothing like it".']);

    // a note logged in another view shows at its notification
    store.addEntry(V, day2.id, { timestamp: '10:00:00', text: 'nothing like it, again', tagIds: [cam.id] });
    flushSync();
    expect(texts(root, '.ef-count')).toEqual(['1 entry']);
  });

  it('filters by tag across sessions, ordered by session date, and hides filters when asked', () => {
    const { day1 } = seed();
    const root = render(EntryFinder, { productionId: V, onPick: () => {}, label: 'Find an entry' });
    expect(texts(root, '.ef-label')).toEqual(['Find an entry']);
    expect(texts(root, '.tfp-pill')).toEqual(['Cameras', 'Actors']);
    click(root.querySelector('.tfp-pill-actors'));
    click(root.querySelector('.tfp-option input'));
    expect(texts(root, '.ef-text')).toEqual(['wide', 'boom in shot']);
    expect(texts(root, '.ef-session')).toEqual(['Day 1 · 2025-03-01', '2025-03-02']);

    const only = render(EntryFinder, { productionId: V, onPick: () => {}, showTagFilters: false, filter: (_e: unknown, s: { id: string }) => s.id === day1.id });
    expect(only.querySelector('.tfp')).toBeNull();
    type(only, 'boom');
    expect(texts(only, '.ef-empty')).toEqual(['No entries match "boom".']);
  });
});

describe('mode picker', () => {
  it('offers the six tools and the project finder', () => {
    const onPick = vi.fn();
    const onBack = vi.fn();
    const root = render(ModePicker, { projectName: 'Night Shoot', companyName: null, productionId: V, onPick, onBack });
    expect(texts(root, '.mp-company')).toEqual(['Project']);
    expect(texts(root, '.mp-project')).toEqual(['Night Shoot']);
    expect(root.querySelector('.ef-search')?.getAttribute('placeholder')).toBe('Search entries, takes, or tag names across the project…');
    expect(texts(root, '.mp-mode-title')).toEqual([
      'Live logging',
      'Tag library',
      'Flowcapture Multiviewer',
      'Dailies',
      settings.editModuleName,
      'Transcode queue',
    ]);
    for (const b of root.querySelectorAll('.mp-mode')) click(b);
    expect(onPick.mock.calls.map((c) => c[0])).toEqual(['live', 'tags', 'flowmv', 'dailies', 'edit', 'transcode']);
    click(root.querySelector('button[title="Back to companies"]'));
    expect(onBack).toHaveBeenCalledOnce();
  });

  it('jumps to a picked entry, and shows the company when there is one', () => {
    const session = store.createSession(V, 'Day 1');
    store.addEntry(V, session.id, { text: 'boom' });
    const onJumpToEntry = vi.fn();
    const root = render(ModePicker, { projectName: 'Night Shoot', companyName: 'Acme', productionId: V, onPick: () => {}, onBack: () => {}, onJumpToEntry });
    expect(texts(root, '.mp-company')).toEqual(['Acme']);
    type(root, 'boom');
    click(root.querySelector('.ef-row'));
    expect(onJumpToEntry).toHaveBeenCalledWith(expect.objectContaining({ text: 'boom' }), expect.objectContaining({ id: session.id }));
  });
});
