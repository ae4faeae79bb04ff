// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore, type FakeCore } from '../../test/fakeCore';
import LutPanel from './LutPanel.svelte';
import { addPreset, setActiveId } from './luts';

const PROD = 'prod-7';
const KEY = 'velkora.lutPresets.prod-7';

const views: Record<string, unknown>[] = [];
let warn: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  localStorage.clear();
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  for (const view of views.splice(0)) unmount(view);
  document.body.innerHTML = '';
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

function render(productionId: string | null, activeLutId: string | null = null) {
  const target = document.createElement('div');
  document.body.append(target);
  const state = $state({ productionId, activeLutId, closes: 0 });
  views.push(
    mount(LutPanel, {
      target,
      props: {
        get productionId() {
          return state.productionId;
        },
        get activeLutId() {
          return state.activeLutId;
        },
        set activeLutId(v: string | null) {
          state.activeLutId = v;
        },
        onCancel: () => (state.closes += 1),
      },
    }),
  );
  flushSync();
  return { target, state };
}

const q = (root: Element, selector: string) => root.querySelector(selector) as HTMLElement;
const names = (root: Element) => [...root.querySelectorAll('.lut-row .lut-name')].map((n) => n.textContent);
const rowOf = (root: Element, name: string) =>
  [...root.querySelectorAll('.lut-row')].find((r) => r.querySelector('.lut-name')?.textContent === name) as HTMLElement;
const click = (el: Element) => {
  (el as HTMLElement).click();
  flushSync();
};
const stored = () => JSON.parse(localStorage.getItem(KEY) ?? 'null');

let fakeCore: FakeCore;

describe('LUT panel', () => {
  it('deleting the applied preset clears it in storage and in the panel', () => {
    const own = addPreset(PROD, { name: 'House', sourceFileName: 'house.cube' }, 10);
    setActiveId(PROD, own.id);
    const { target, state } = render(PROD, own.id);
    const row = rowOf(target, 'House');
    expect(row.querySelector('.lut-dot')?.getAttribute('title')).toBe('Currently applied');
    expect(row.querySelector('.lut-source')?.textContent).toBe('house.cube');
    expect(rowOf(target, 'Sepia').querySelector('.lut-badge')?.textContent).toBe('built-in');
    expect(rowOf(target, 'Sepia').querySelector('.lut-delete')).toBeNull();

    click(q(row, '.lut-delete[title="Delete this LUT"]'));
    click(q(row, '.lut-confirm-cancel'));
    expect(names(target)).toContain('House');
    click(q(rowOf(target, 'House'), '.lut-delete'));
    click(q(rowOf(target, 'House'), '.lut-confirm-delete'));

    expect(names(target)).not.toContain('House');
    expect(state.activeLutId).toBeNull();
    expect(stored()).toEqual({ user: [], activeId: null });
    expect(target.querySelector('.lut-dot')).toBeNull();
    expect(target.querySelector('.lut-clear')).toBeNull();
  });

  it('deleting another preset keeps the applied one', () => {
    const a = addPreset(PROD, { name: 'A' }, 1);
    addPreset(PROD, { name: 'B' }, 2);
    const { target, state } = render(PROD, a.id);
    click(q(rowOf(target, 'B'), '.lut-delete'));
    click(q(rowOf(target, 'B'), '.lut-confirm-delete'));
    expect(state.activeLutId).toBe(a.id);
    expect(names(target).slice(27)).toEqual(['A']);
  });

  it('applies a row, clears it, and closes', () => {
    const { target, state } = render(null);
    expect(target.querySelector('.lut-clear')).toBeNull();
    click(q(rowOf(target, 'Moss Green'), '.lut-pick'));
    expect(state.activeLutId).toBe('lut-builtin-moss');
    expect(target.querySelectorAll('.lut-dot')).toHaveLength(1);
    click(q(target, '.lut-clear'));
    expect(state.activeLutId).toBeNull();
    click(q(target, '.lut-close[title="Close LUT panel"]'));
    expect(state.closes).toBe(1);
  });

  it('lists the presets of the production it is given', () => {
    addPreset('prod-a', { name: 'Only A' });
    const { target, state } = render('prod-a');
    expect(names(target).slice(27)).toEqual(['Only A']);
    state.productionId = 'prod-b';
    flushSync();
    expect(names(target)).toHaveLength(27);
  });
});

describe('LUT panel add form', () => {
  function openForm(answer: () => string | string[] | null) {
    fakeCore = installFakeCore({ 'plugin:dialog|open': answer });
    const view = render(PROD);
    click(q(view.target, '.lut-add'));
    return view;
  }

  it('names the preset after the chosen file, saves it with the preview look and applies it', async () => {
    const { target, state } = openForm(() => '/home/ann/luts/My_House-Look.CUBE');
    expect((q(target, '.lut-save') as HTMLButtonElement).disabled).toBe(true);
    click(q(target, '.lut-choose'));
    await vi.waitFor(() => expect(target.querySelector('.lut-file-name')).not.toBeNull());
    expect(fakeCore.calls).toEqual([
      { cmd: 'plugin:dialog|open', args: { multiple: false, filters: [{ name: 'LUT (.cube)', extensions: ['cube', 'CUBE'] }] } },
    ]);
    expect((q(target, '.lut-name-input') as HTMLInputElement).value).toBe('My House Look');
    expect(q(target, '.lut-file-name').title).toBe('/home/ann/luts/My_House-Look.CUBE');

    click(q(target, '.lut-save'));
    const [saved] = stored().user;
    expect(saved).toMatchObject({ name: 'My House Look', filter: 'contrast(1.1) saturate(1.05)', sourceFileName: 'My_House-Look.CUBE' });
    expect(state.activeLutId).toBe(saved.id);
    expect(target.querySelector('.lut-form')).toBeNull();
    expect(q(rowOf(target, 'My House Look'), '.lut-source').textContent).toBe('My_House-Look.CUBE');
  });

  it('keeps a name already typed', async () => {
    const { target } = openForm(() => '/x/night_grade.cube');
    const field = q(target, '.lut-name-input') as HTMLInputElement;
    field.value = 'Day Look';
    field.dispatchEvent(new Event('input'));
    click(q(target, '.lut-choose'));
    await vi.waitFor(() => expect(target.querySelector('.lut-file-name')?.textContent).toBe('night_grade.cube'));
    expect(field.value).toBe('Day Look');
  });

  it('warns of a failed pick and saves nothing on a blank name', async () => {
    const { target } = openForm(() => {
      throw 'portal gone';
    });
    click(q(target, '.lut-choose'));
    await vi.waitFor(() => expect(warn).toHaveBeenCalledWith('[LUT] file pick failed:', 'portal gone'));
    const field = q(target, '.lut-name-input') as HTMLInputElement;
    field.value = '   ';
    field.dispatchEvent(new Event('input'));
    flushSync();
    expect((q(target, '.lut-save') as HTMLButtonElement).disabled).toBe(true);
    q(target, '.lut-form').dispatchEvent(new Event('submit', { cancelable: true }));
    flushSync();
    expect(localStorage.getItem(KEY)).toBeNull();
    click(q(target, '.lut-form-cancel'));
    expect(names(target)).toHaveLength(27);
  });
});
