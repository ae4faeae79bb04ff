// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import ShootHeader from './ShootHeader.svelte';
import TransportBar from './TransportBar.svelte';

const mounted: Record<string, unknown>[] = [];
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

const titles = (root: Element) => [...root.querySelectorAll('button[title]')].map((b) => b.getAttribute('title'));
const press = (el: Element) => {
  el.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
  (el as HTMLElement).click();
  flushSync();
};
const byTitle = (root: Element, title: string) => root.querySelector(`button[title="${title}"]`) as HTMLButtonElement;

describe('transport bar', () => {
  const all = () => ({
    onPrevClip: vi.fn(),
    onBackFive: vi.fn(),
    onPrevFrame: vi.fn(),
    onPlayToggle: vi.fn(),
    onNextFrame: vi.fn(),
    onForwardFive: vi.fn(),
    onNextClip: vi.fn(),
    onJumpTimecode: vi.fn(),
    onLut: vi.fn(),
    onSync: vi.fn(),
    onAudio: vi.fn(),
    onDownload: vi.fn(),
    onSettings: vi.fn(),
    onFullscreenToggle: vi.fn(),
    onPopOut: vi.fn(),
  });

  it('shows each control only with its handler, the steps in order', () => {
    const full = render(TransportBar, all());
    expect(titles(full)).toEqual([
      'Double-click to jump to timecode',
      'Previous clip',
      'Back 5 seconds',
      'Previous frame',
      'Play',
      'Next frame',
      'Forward 5 seconds',
      'Next clip',
      'Apply a LUT to playback',
      'Sync cameras',
      'Audio',
      'Download clip',
      'Settings',
      'Fullscreen',
      'Pop out player',
    ]);
    const { onPlayToggle } = all();
    const bare = render(TransportBar, { onPlayToggle, playing: true });
    expect(titles(bare)).toEqual(['Pause']);
    expect(bare.querySelector('.tb-timecode')?.tagName).toBe('SPAN');
  });

  it('marks a disabled LUT "Beta" and ignores presses on it', () => {
    const handlers = all();
    const root = render(TransportBar, { ...handlers, lutDisabled: true, syncDisabled: true, downloadDisabled: true });
    for (const button of [...root.querySelectorAll('button[title="Beta"]')]) press(button);
    expect(root.querySelectorAll('button[title="Beta"]')).toHaveLength(3);
    expect([handlers.onLut, handlers.onSync, handlers.onDownload].map((f) => f.mock.calls.length)).toEqual([0, 0, 0]);
  });

  it('opens one popover at a time and closes it on a press outside', () => {
    const root = render(TransportBar, { ...all(), audioSourceLabel: 'CAM B · Ch 1', audioSourcePill: 'B' });
    press(byTitle(root, 'Audio'));
    expect(root.querySelector('.tb-audio-popover')?.textContent).toContain('Listening to:');
    press(byTitle(root, 'Settings'));
    expect(root.querySelector('.tb-audio-popover')).toBeNull();
    expect(root.querySelector('.tb-settings-popover')?.textContent).toContain('25 fps');
    press(root.querySelector('.tb-settings-popover .tb-pop-label')!);
    expect(root.querySelector('.tb-settings-popover')).not.toBeNull();
    press(document.body);
    expect(root.querySelector('.tb-settings-popover')).toBeNull();
  });

  it('mutes to 0 and unmutes to 1, and disables the corners while the overlay is off', () => {
    const props = $state({ ...all(), volume: 0.4, overlayEnabled: false });
    const root = render(TransportBar, props);
    press(byTitle(root, 'Audio'));
    const mute = [...root.querySelectorAll('.tb-audio-popover button')].find((b) => b.textContent?.trim() === 'Mute')!;
    press(mute);
    expect(props.volume).toBe(0);
    press([...root.querySelectorAll('.tb-audio-popover button')].find((b) => b.textContent?.trim() === 'Unmute')!);
    expect(props.volume).toBe(1);
    press(byTitle(root, 'Settings'));
    const selects = [...root.querySelectorAll('select')];
    expect(selects.map((s) => s.disabled)).toEqual([true, true]);
    props.overlayEnabled = true;
    flushSync();
    expect(selects.map((s) => s.disabled)).toEqual([false, false]);
  });

  it('jumps on Enter, and Escape closes the field without a jump', () => {
    const handlers = all();
    const root = render(TransportBar, { ...handlers, timecode: '10:00:00:00' });
    const openField = () => {
      byTitle(root, 'Double-click to jump to timecode').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
      flushSync();
      return root.querySelector('input.tb-tc-input') as HTMLInputElement;
    };
    let field = openField();
    expect(field.placeholder).toBe('10:00:00:00');
    expect(field.value).toBe('');
    field.value = '10:00:00:12';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    flushSync();
    expect(root.querySelector('input.tb-tc-input')).toBeNull();
    expect(handlers.onJumpTimecode).not.toHaveBeenCalled();
    field = openField();
    field.value = '10:00:00:12';
    field.dispatchEvent(new Event('input', { bubbles: true }));
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    flushSync();
    expect(handlers.onJumpTimecode).toHaveBeenCalledExactlyOnceWith(36_000_480);
    expect(root.querySelector('input.tb-tc-input')).toBeNull();
  });
});

describe('shoot header', () => {
  const shoots = [{ id: 'Day 1' }, { id: 'Day 2' }];

  it.each([
    ['one shoot', { shoots: [{ id: 'Day 1' }], onPickShoot: () => {} }],
    ['no pick handler', { shoots }],
  ])('shows the shoot name as plain text with %s', (_label, props) => {
    const root = render(ShootHeader, { productionName: 'Harbour', shootName: 'Day 1', ...props });
    expect(root.querySelector('.sh-shoot')?.tagName).toBe('SPAN');
    expect(byTitle(root, 'Switch shoot day')).toBeNull();
  });

  it('switches shoot day from the menu, which a press outside closes', () => {
    const onPickShoot = vi.fn();
    const root = render(ShootHeader, { productionName: 'Harbour', shootName: 'Day 1', shoots, onPickShoot });
    press(byTitle(root, 'Switch shoot day'));
    const items = [...root.querySelectorAll('.sh-menu-item')];
    expect(items.map((b) => [b.textContent, b.getAttribute('aria-checked')])).toEqual([
      ['Day 1', 'true'],
      ['Day 2', 'false'],
    ]);
    press(document.body);
    expect(root.querySelector('.sh-menu')).toBeNull();
    press(byTitle(root, 'Switch shoot day'));
    press(root.querySelectorAll('.sh-menu-item')[1]);
    expect(onPickShoot).toHaveBeenCalledExactlyOnceWith('Day 2');
    expect(root.querySelector('.sh-menu')).toBeNull();
  });

  it('hands the buttons’ rectangles to the filter and export handlers, and hides the log tools on request', () => {
    const onToggleFilters = vi.fn();
    const onIo = vi.fn();
    const root = render(ShootHeader, { shootName: 'Day 1', onToggleFilters, onIo, filterActive: true });
    const buttons = [...root.querySelectorAll('button')];
    expect(buttons.map((b) => b.textContent)).toEqual(['Filter logs', 'Export']);
    expect(root.querySelector('.sh-switch')?.getAttribute('title')).toBe('Auto-scroll the log list to the playing log');
    buttons.forEach(press);
    expect(onToggleFilters.mock.calls[0][0]).toHaveProperty('width');
    expect(onIo.mock.calls[0][0]).toHaveProperty('width');
    const plain = render(ShootHeader, { shootName: 'Day 1', showLogTools: false, onIo, ioDisabled: true });
    expect([...plain.querySelectorAll('button')].map((b) => [b.textContent, b.disabled])).toEqual([['Export', true]]);
    expect(plain.querySelector('.sh-switch')).toBeNull();
  });
});
