// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { keyAction, loadedToast, sourceView, type KeyPress } from './workspace';

function press(key: string, extra: Partial<KeyPress> = {}): KeyPress {
  return { key, ctrlKey: false, altKey: false, metaKey: false, target: document.body, ...extra };
}

function element(html: string): Element {
  const host = document.createElement('div');
  host.innerHTML = html;
  document.body.append(host);
  return host.querySelector('[data-t]')!;
}

describe('workspace keys', () => {
  it.each([
    ['I', 'mark-in'],
    ['o', 'mark-out'],
    [' ', 'play'],
    ['Enter', 'add'],
    ['ArrowLeft', 'frame'],
    ['8', 'digit'],
    ['9', null],
    ['x', null],
  ])('%j → %s', (key, kind) => {
    expect(keyAction(press(key))?.kind ?? null).toBe(kind);
  });

  it('leaves keys with a modifier to the system', () => {
    for (const modifier of ['ctrlKey', 'altKey', 'metaKey'] as const) {
      expect(keyAction(press('i', { [modifier]: true }))).toBeNull();
    }
  });

  it('leaves keys typed into fields, lists and editable text to them', () => {
    for (const html of [
      '<input data-t>',
      '<input type="search" data-t>',
      '<textarea data-t></textarea>',
      '<select data-t><option>a</option></select>',
      '<div contenteditable="true"><span data-t>x</span></div>',
    ]) {
      const target = element(html);
      // jsdom computes no editing host, so a contenteditable ancestor is marked as the browser would.
      if (target.tagName === 'SPAN') Object.defineProperty(target, 'isContentEditable', { value: true });
      expect(keyAction(press('Enter', { target })), html).toBeNull();
    }
    for (const html of ['<button data-t>b</button>', '<input type="range" data-t>', '<input type="checkbox" data-t>']) {
      expect(keyAction(press('Enter', { target: element(html) }))?.kind, html).toBe('add');
    }
  });
});

describe('Source monitor face', () => {
  it.each([
    [true, null, 'angle-clip'],
    [true, 'native', 'native'],
    [true, 'canvas', 'canvas'],
    [false, 'none', 'unplayable'],
    [false, null, 'empty'],
  ] as const)('angle clip %s, platform engine %s → %s', (angle, engine, view) => {
    expect(sourceView(angle, engine)).toBe(view);
  });
});

describe('rushes toast', () => {
  it.each([
    [1, 0, 0, 'Loaded 1 angle'],
    [3, 1, 1, 'Loaded 3 angles · 1 unmatched · 1 without TC'],
    [2, 0, 2, 'Loaded 2 angles · 2 without TC'],
  ])('%i angles, %i unmatched, %i without TC', (angles, unmatched, noTc, text) => {
    expect(loadedToast(angles, unmatched, noTc)).toBe(text);
  });
});
