// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import WatermarkPresetsDialog from './WatermarkPresetsDialog.svelte';
import { addWatermarkPreset, lastUsedWatermarkPreset, listWatermarkPresets, markWatermarkUsed } from './watermarkPresets';

let view: ReturnType<typeof mount> | null = null;

beforeEach(() => {
  localStorage.clear();
});

afterEach(() => {
  if (view) unmount(view);
  view = null;
  document.body.innerHTML = '';
  vi.unstubAllGlobals();
});

function render() {
  const target = document.createElement('div');
  document.body.append(target);
  const state = $state({ open: true, closes: 0 });
  view = mount(WatermarkPresetsDialog, {
    target,
    props: {
      get open() {
        return state.open;
      },
      onClose: () => {
        state.closes += 1;
        state.open = false;
      },
    },
  });
  flushSync();
  const q = <T extends HTMLElement = HTMLElement>(s: string, root: ParentNode = target) => root.querySelector(s) as T;
  const texts = () => [...target.querySelectorAll('.wp-text')].map((t) => t.textContent);
  const row = (text: string) => [...target.querySelectorAll('.wp-row')].find((r) => r.querySelector('.wp-text')?.textContent === text) as HTMLElement;
  function type(input: HTMLInputElement, value: string) {
    input.value = value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
  }
  function key(el: HTMLElement, name: string) {
    el.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true }));
    flushSync();
  }
  function click(el: HTMLElement) {
    el.click();
    flushSync();
  }
  function reopen() {
    state.open = false;
    flushSync();
    state.open = true;
    flushSync();
  }
  return { target, state, q, texts, row, type, key, click, reopen };
}

describe('watermark presets dialog', () => {
  it('adds presets, listed by text ignoring case and accents, and refuses a blank one', () => {
    const ui = render();
    expect(ui.q('#wp-title').textContent).toBe('Watermark Presets');
    expect(ui.q('.wp-empty').textContent).toBe('No presets yet. Add one below.');
    const add = ui.q<HTMLInputElement>('.wp-add-input');
    expect(add.placeholder).toBe('Add new preset — e.g. Foo Productions');

    ui.type(add, '  ');
    ui.click(ui.q('.wp-add-button'));
    expect(ui.q('.wp-add-error').textContent).toBe('Preset cannot be empty.');
    expect(listWatermarkPresets()).toEqual([]);

    for (const text of ['beta', ' Alpha ']) {
      ui.type(add, text);
      ui.click(ui.q('.wp-add-button'));
    }
    ui.type(add, 'Ärger');
    ui.key(add, 'Enter');
    expect(ui.texts()).toEqual(['Alpha', 'Ärger', 'beta']);
    expect(ui.q('.wp-add-error')).toBeNull();
    expect(add.value).toBe('');
    expect(ui.row('Alpha').querySelector('.wp-text')?.getAttribute('title')).toBe('Alpha');
  });

  it('edits in place: Enter saves, Escape cancels without closing, an empty text is refused', () => {
    const a = addWatermarkPreset('Foo Productions');
    const ui = render();
    ui.click(ui.q('.wp-edit-start', ui.row('Foo Productions')));
    let field = ui.q<HTMLInputElement>('.wp-edit-input');
    expect([field.value, field.placeholder]).toEqual(['Foo Productions', 'Production company name']);
    ui.type(field, ' ');
    ui.key(field, 'Enter');
    expect(ui.q('.wp-edit-error').textContent).toBe('Preset cannot be empty.');

    ui.type(field, 'Changed');
    ui.key(field, 'Escape');
    expect(ui.state.closes).toBe(0);
    expect(ui.q('.wp-edit-input')).toBeNull();
    expect(ui.texts()).toEqual(['Foo Productions']);

    ui.click(ui.q('.wp-edit-start'));
    field = ui.q<HTMLInputElement>('.wp-edit-input');
    ui.type(field, ' Foo Pictures ');
    ui.key(field, 'Enter');
    expect(ui.texts()).toEqual(['Foo Pictures']);
    expect(listWatermarkPresets()).toEqual([{ ...a, text: 'Foo Pictures', updatedAt: expect.any(Number) }]);

    // Reopening drops an edit under way.
    ui.click(ui.q('.wp-edit-start'));
    ui.reopen();
    expect(ui.q('.wp-edit-input')).toBeNull();
  });

  it('deletes only once confirmed, forgetting it as the last used one', () => {
    const a = addWatermarkPreset('Foo Productions');
    addWatermarkPreset('Bar Films');
    markWatermarkUsed(a.id);
    const confirm = vi.fn(() => false);
    vi.stubGlobal('confirm', confirm);
    const ui = render();
    ui.click(ui.q('.wp-delete', ui.row('Bar Films')));
    expect(confirm).toHaveBeenCalledWith('You are about to delete preset "Bar Films". Are you sure?');
    expect(ui.texts()).toEqual(['Bar Films', 'Foo Productions']);

    confirm.mockReturnValue(true);
    ui.click(ui.q('.wp-edit-start', ui.row('Foo Productions')));
    ui.click(ui.q('.wp-delete', ui.row('Bar Films')));
    expect(ui.texts()).toEqual([]);
    // another preset's edit stays open
    expect(ui.q<HTMLInputElement>('.wp-edit-input').value).toBe('Foo Productions');
    expect(lastUsedWatermarkPreset()).toEqual(a);

    ui.click(ui.q('.wp-edit-cancel'));
    ui.click(ui.q('.wp-delete', ui.row('Foo Productions')));
    expect(ui.q('.wp-empty')).not.toBeNull();
    expect(lastUsedWatermarkPreset()).toBeNull();

    ui.click(ui.q('.wp-done'));
    expect(ui.state.closes).toBe(1);
    expect(ui.q('.wp-title')).toBeNull();
  });
});
