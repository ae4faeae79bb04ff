// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import ScenesPanel from './ScenesPanel.svelte';
import { createScene, scenesKey, type Scene, type SelectedScene } from './scenes';

const H = 3_600_000;
const M = 60_000;
const at = (h: number, m: number) => h * H + m * M;
const DAY = '2025-03-04';

let view: ReturnType<typeof mount> | null = null;
let confirms: string[] = [];
let confirmAnswer = true;

beforeEach(() => {
  confirms = [];
  confirmAnswer = true;
  vi.spyOn(window, 'confirm').mockImplementation((text) => {
    confirms.push(String(text));
    return confirmAnswer;
  });
});

afterEach(() => {
  if (view) unmount(view);
  view = null;
  document.body.innerHTML = '';
  localStorage.clear();
});

function store(key: string, scenes: Scene[]) {
  localStorage.setItem(key, JSON.stringify({ version: 1, segments: scenes }));
}

function render(initial: Record<string, unknown> = {}) {
  const target = document.createElement('div');
  document.body.append(target);
  const props = $state<Record<string, unknown>>({
    productionId: 'p1',
    sessionId: null,
    realShootDate: DAY,
    currentTcMs: 0,
    markedInMs: null,
    markedOutMs: null,
    selectedSceneId: null,
    ...initial,
  });
  const sent = { lists: [] as Scene[][], selected: [] as (SelectedScene | null)[] };
  props.onSegmentsChanged = (list: Scene[]) => sent.lists.push(list);
  props.onSceneSelected = (scene: SelectedScene | null) => sent.selected.push(scene);
  view = mount(ScenesPanel, { target, props: props as never });
  flushSync();
  const q = (selector: string) => target.querySelector(selector) as HTMLElement;
  const rows = () => [...target.querySelectorAll('.dlv-scene')].map((r) => (r.textContent ?? '').replace(/\s+/g, ' ').trim());
  const click = (el: Element) => {
    (el as HTMLElement).click();
    flushSync();
  };
  function add(inMs: number, outMs: number) {
    props.markedInMs = inMs;
    props.markedOutMs = outMs;
    flushSync();
    click(q('.dlv-add'));
  }
  return { target, props, sent, q, rows, click, add, api: view as unknown as { updateSceneStatus: (id: string, c: object) => void } };
}

const key = scenesKey('p1', null, DAY);
const stored = (k = key) => JSON.parse(localStorage.getItem(k) ?? 'null') as { version: number; segments: Scene[] } | null;

describe('scenes panel', () => {
  it('adds three scenes, asking once for the overlap, and moves the overlapping one a century on', () => {
    const { props, sent, q, rows, add, target } = render();
    expect(q('.dlv-empty').textContent).toContain('Each scene becomes one quad MP4');
    add(at(10, 0), at(10, 10));
    add(at(10, 20), at(10, 30));
    expect(confirms).toEqual([]);

    confirmAnswer = false;
    add(at(10, 5), at(10, 25));
    expect(confirms).toEqual([
      'This scene overlaps with #1 "Scene 1", #2 "Scene 2".\n\n' +
        "Each overlapping source clip will be uploaded twice to Velkora (once under each scene's shoot date). " +
        'The operator review on the web side will see the duplicated content under different labels.\n\nSave anyway?',
    ]);
    expect(rows()).toHaveLength(2);
    expect([props.markedInMs, props.markedOutMs]).toEqual([at(10, 5), at(10, 25)]);

    confirmAnswer = true;
    q('.dlv-add').click();
    flushSync();
    expect(rows()).toEqual([
      '#1 Scene 1 × 10:00:00:00 → 10:10:00:00 00:10:00:00 Velkora: 2025-03-04 FC ○ Dailies ○ ⚠ overlaps #3',
      '#2 Scene 2 × 10:20:00:00 → 10:30:00:00 00:10:00:00 Velkora: 2025-03-04 FC ○ Dailies ○ ⚠ overlaps #3',
      '#3 Scene 3 × 10:05:00:00 → 10:25:00:00 00:20:00:00 Velkora: 2125-03-04 FC ○ Dailies ○ ⚠ overlaps #1, #2',
    ]);
    expect(q('.dlv-header').textContent?.replace(/\s+/g, ' ').trim()).toBe('Scenes 3 · 3 pending');
    const third = stored()!.segments[2];
    expect(third).toMatchObject({ index: 3, inTcMs: at(10, 5), outTcMs: at(10, 25), flowCaptureStatus: 'pending', dailiesStatus: 'pending', labelState: 'unapplied' });
    expect(props.selectedSceneId).toBe(third.id);
    expect([props.markedInMs, props.markedOutMs]).toEqual([null, null]);
    expect(sent.lists.map((l) => l.length)).toEqual([0, 1, 2, 3]);
    expect(sent.selected.at(-1)).toEqual({ id: third.id, inTcMs: at(10, 5), outTcMs: at(10, 25), name: 'Scene 3' });
    expect(target.querySelector('.dlv-empty')).toBeNull();
  });

  it('adds nothing when Out is not after In, and Clear forgets both marks', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { props, q, rows, add, click } = render();
    add(at(10, 0), at(10, 0));
    expect(rows()).toEqual([]);
    expect(localStorage.getItem(key)).toBeNull();
    expect(warn).toHaveBeenCalledWith(`[deliverables] save refused: out (${at(10, 0)}) <= in (${at(10, 0)})`);
    click(q('.dlv-clear'));
    expect([props.markedInMs, props.markedOutMs]).toEqual([null, null]);
  });

  it('reads the other session before saving anything there, and leaves the first session as stored', () => {
    const keyA = scenesKey('p1', 'A', DAY);
    const keyB = scenesKey('p1', 'B', DAY);
    store(keyA, [createScene('a1', 1, { inTcMs: at(9, 0), outTcMs: at(9, 5) }), createScene('a2', 2, { inTcMs: at(9, 10), outTcMs: at(9, 15) })]);
    store(keyB, [{ ...createScene('b1', 4, { inTcMs: at(11, 0), outTcMs: at(11, 5) }), name: 'Roof' }]);
    const storedA = localStorage.getItem(keyA);
    const storedB = localStorage.getItem(keyB);
    const { props, rows, sent, add } = render({ sessionId: 'A' });
    expect(rows()).toHaveLength(2);

    props.sessionId = 'B';
    flushSync();
    expect(rows()).toEqual(['#4 Roof × 11:00:00:00 → 11:05:00:00 00:05:00:00 Velkora: 2025-03-04 FC ○ Dailies ○']);
    expect(sent.lists.map((l) => l.map((s) => s.id))).toEqual([['a1', 'a2'], ['b1']]);
    expect(localStorage.getItem(keyA)).toBe(storedA);
    expect(localStorage.getItem(keyB)).toBe(storedB);

    add(at(12, 0), at(12, 1));
    expect(stored(keyB)!.segments.map((s) => s.index)).toEqual([4, 5]);
    expect(localStorage.getItem(keyA)).toBe(storedA);

    // An empty day is read as empty, and that is not written over the day switched to next.
    props.realShootDate = '2025-03-05';
    flushSync();
    expect(rows()).toEqual([]);
    props.realShootDate = DAY;
    flushSync();
    expect(rows()).toHaveLength(2);
  });

  it('renames with Enter or by leaving the field, and Escape keeps the name', () => {
    store(key, [createScene('s1', 1, { inTcMs: at(10, 0), outTcMs: at(10, 1) })]);
    const { q, click, target } = render();
    const field = () => target.querySelector('.dlv-name-field') as HTMLInputElement;
    const type = (text: string, keyName?: string) => {
      field().value = text;
      field().dispatchEvent(new Event('input', { bubbles: true }));
      if (keyName) field().dispatchEvent(new KeyboardEvent('keydown', { key: keyName, bubbles: true }));
      flushSync();
    };

    click(q('.dlv-name'));
    expect(field().placeholder).toBe('Scene name (optional)');
    expect(document.activeElement).toBe(field());
    type('  Kitchen  ', 'Enter');
    expect(field()).toBeNull();
    expect(q('.dlv-name').textContent).toBe('Kitchen');
    expect(stored()!.segments[0].name).toBe('Kitchen');

    click(q('.dlv-name'));
    type('Garden', 'Escape');
    expect(q('.dlv-name').textContent).toBe('Kitchen');

    click(q('.dlv-name'));
    type('   ');
    field().dispatchEvent(new FocusEvent('blur'));
    flushSync();
    expect(q('.dlv-name').textContent).toBe('Scene 1');
    expect('name' in stored()!.segments[0]).toBe(false);
  });

  it('selects with a click, Enter or Space, and a double click also sets the marks', () => {
    store(key, [createScene('s1', 1, { inTcMs: at(10, 0), outTcMs: at(10, 1) }), { ...createScene('s2', 2, { inTcMs: 0, outTcMs: 0 }), inTcMs: at(11, 0), outTcMs: null }]);
    const { props, sent, target } = render({ dayStartMs: at(6, 0), dayEndMs: at(20, 0) });
    const [all, first, second] = [...target.querySelectorAll('.dlv-row')] as HTMLElement[];
    const press = (el: Element, k: string) => {
      el.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
      flushSync();
    };
    press(second.querySelector('.dlv-delete')!, 'Enter');
    press(second.querySelector('.dlv-name')!, ' ');
    expect(props.selectedSceneId).toBeNull();
    press(second, 'Enter');
    expect(props.selectedSceneId).toBe('s2');
    press(first, ' ');
    expect(props.selectedSceneId).toBe('s1');
    second.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    flushSync();
    expect([props.markedInMs, props.markedOutMs]).toEqual([null, null]);
    first.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    flushSync();
    expect([props.markedInMs, props.markedOutMs]).toEqual([at(10, 0), at(10, 1)]);
    all.click();
    all.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    flushSync();
    expect([props.markedInMs, props.markedOutMs]).toEqual([at(6, 0), at(20, 0)]);
    expect(all.textContent?.replace(/\s+/g, ' ').trim()).toBe('∗ All clips 06:00:00:00 → 20:00:00:00 14:00:00:00 2025-03-04');
    expect(sent.selected).toEqual([
      null,
      { id: 's2', inTcMs: at(11, 0), outTcMs: at(20, 0), name: 'Scene 2' },
      { id: 's1', inTcMs: at(10, 0), outTcMs: at(10, 1), name: 'Scene 1' },
      { id: '__all_clips__', inTcMs: at(6, 0), outTcMs: at(20, 0), name: 'All clips' },
    ]);
  });

  it('asks before deleting an uploaded scene, and removes the key with the last one', () => {
    store(key, [createScene('s1', 1, { inTcMs: at(10, 0), outTcMs: at(10, 1) }), createScene('s2', 2, { inTcMs: at(10, 5), outTcMs: at(10, 6) })]);
    vi.useFakeTimers({ now: new Date('2025-03-04T10:30:00Z'), toFake: ['Date'] });
    const { props, q, rows, click, api, target } = render({ selectedSceneId: 's2' });
    api.updateSceneStatus('s2', { flowCaptureStatus: 'uploaded', dailiesStatus: 'uploading' });
    flushSync();
    vi.useRealTimers();
    expect(stored()!.segments[1]).toMatchObject({ flowCaptureStatus: 'uploaded', lastUploadedAt: '2025-03-04T10:30:00.000Z' });
    expect(rows()[1]).toContain('FC ✓ Dailies ◐');
    expect(target.querySelectorAll('.dlv-uploaded')[0].getAttribute('title')).toBe('Last completed upload at 2025-03-04T10:30:00.000Z');

    const remove = () => click(target.querySelectorAll('.dlv-delete')[1]);
    confirmAnswer = false;
    remove();
    expect(confirms).toEqual([
      "Delete Scene 2?\n\nIt's already been uploaded to Flow Capture. Removing it here doesn't delete the upload on the server.",
    ]);
    expect(rows()).toHaveLength(2);
    confirmAnswer = true;
    remove();
    expect(rows()).toHaveLength(1);
    expect(props.selectedSceneId).toBeNull();

    click(q('.dlv-delete'));
    expect(confirms).toHaveLength(2);
    expect(localStorage.getItem(key)).toBeNull();
  });
});
