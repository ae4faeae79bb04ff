// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { describe, expect, it } from 'vitest';
import Icon from './Icon.svelte';
import { iconMarkup, recolour } from './icons';

const NAMES = [
  'StepBackward', 'BackFive', 'PrevFrame', 'Play', 'Pause', 'NextFrame', 'ForwardFive', 'StepForward',
  'VolumeUp', 'VolumeMute', 'Download', 'Settings', 'Fullscreen', 'ExitFullscreen', 'PopOut', 'Playhead',
  'Filter', 'PaperPlane',
];

describe('icon artwork', () => {
  it.each([
    ['fill="black"', 'fill="currentColor"'],
    ["fill='#000'", "fill='currentColor'"],
    ['fill="#000000"', 'fill="currentColor"'],
    ['fill="#000"', 'fill="currentColor"'],
    ['fill="#0000"', 'fill="#0000"'],
    ['fill="Black"', 'fill="Black"'],
    ['fill="#fff"', 'fill="#fff"'],
    ['stroke="black"', 'stroke="black"'],
  ])('recolours %s as %s', (from, to) => {
    expect(recolour(`<path ${from} d="M0 0"/>`)).toBe(`<path ${to} d="M0 0"/>`);
  });

  it('paints every icon of the set in the current colour only', () => {
    for (const name of NAMES) {
      const markup = iconMarkup(name);
      expect(markup, name).toMatch(/^<svg [^>]*viewBox="0 0 \d+ \d+"/);
      const fills = [...markup.matchAll(/fill="([^"]*)"/g)].map((m) => m[1]);
      expect(fills.length, name).toBeGreaterThan(0);
      expect(new Set(fills), name).toEqual(new Set(['currentColor']));
    }
  });
});

describe('Icon', () => {
  it('draws the named icon in a span of the given size, and nothing for an unknown name', () => {
    const target = document.createElement('div');
    const props = $state({ icon: 'Play', size: 24 });
    const view = mount(Icon, { target, props });
    const span = target.querySelector('span.icon') as HTMLSpanElement;
    expect(span.style.width).toBe('24px');
    expect(span.style.height).toBe('24px');
    expect(span.querySelector('svg')).not.toBeNull();

    props.icon = 'NoSuchIcon';
    flushSync();
    expect(span.innerHTML).toBe('');
    unmount(view);
  });

  it('is 16 pixels by default', () => {
    const target = document.createElement('div');
    const view = mount(Icon, { target, props: { icon: 'Pause' } });
    expect((target.querySelector('span.icon') as HTMLElement).style.width).toBe('16px');
    unmount(view);
  });
});
