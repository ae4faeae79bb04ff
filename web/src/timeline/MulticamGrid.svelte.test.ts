// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import MulticamGrid from './MulticamGrid.svelte';
import { tracksFromClips } from './placement';
import type { Clip } from './types';

function clip(roll: string, proxyUrl: string | null): Clip {
  return {
    assetId: `${roll}-1`,
    name: `${roll}.mov`,
    cameraRoll: roll,
    proxyUrl,
    tc: { startTcMs: 0, fps: 25, tcString: '', durationMs: 60_000, dropFrame: false, extractedAt: 0, source: 'extracted' },
    transcoding: false,
    tcError: null,
    vaultFile: null,
  };
}

const ROLLS = ['A', 'B', 'C', 'D', 'E'];
const TRACKS = tracksFromClips(ROLLS, [...ROLLS.slice(0, 4).map((r) => clip(r, `https://media.test/${r}.mp4`)), clip('E', null)]);

let host: HTMLElement;
let component: ReturnType<typeof mount> | null = null;

function render(props: Record<string, unknown>) {
  host = document.createElement('div');
  document.body.append(host);
  component = mount(MulticamGrid, { target: host, props: { tracks: TRACKS, ...props } });
  flushSync();
}

// jsdom has elements but no media playback.
beforeEach(() => {
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {});
  vi.spyOn(HTMLMediaElement.prototype, 'load').mockImplementation(() => {});
});

afterEach(() => {
  if (component) unmount(component);
  component = null;
  host?.remove();
});

const tiles = () => [...host.querySelectorAll<HTMLElement>('.mcg-tile')];

describe('the multicam grid', () => {
  it('says so when no camera is selected', () => {
    render({ selectedRolls: [] });
    expect(host.textContent).toContain('No cameras selected.');
    expect(tiles()).toHaveLength(0);
  });

  it('places five tiles on a 3 × 2 grid, the fifth in the middle of the second row', () => {
    render({ selectedRolls: ROLLS, tcMs: 1_000 });
    const geometry = tiles().map((t) => [t.style.left, t.style.top, t.style.width, t.style.height]);
    expect(geometry[4]).toEqual([`${100 / 3}%`, '50%', `${100 / 3}%`, '50%']);
    expect(geometry[3]).toEqual(['0%', '50%', `${100 / 3}%`, '50%']);
    const videos = [...host.querySelectorAll('video')];
    expect(videos.map((v) => [v.dataset.paneRoll, v.getAttribute('crossorigin'), v.muted])).toEqual([
      ['A', 'anonymous', true],
      ['B', 'anonymous', true],
      ['C', 'anonymous', true],
      ['D', 'anonymous', true],
    ]);
    expect(tiles()[4].textContent).toContain('no clip at TC');
    expect(tiles()[1].querySelector('.mcg-label')?.textContent).toBe('2B');
  });

  it('reorders tiles dropped onto each other', () => {
    const onReorder = vi.fn();
    render({ selectedRolls: ROLLS.slice(0, 3), onReorder });
    expect(tiles().every((t) => t.draggable && t.classList.contains('mcg-tile-draggable'))).toBe(true);
    expect(tiles()[0].querySelector('.mcg-drag-hint')?.textContent).toBe('⋮⋮');
    const data = new Map<string, string>();
    const dataTransfer = {
      setData: (k: string, v: string) => data.set(k, v),
      getData: (k: string) => data.get(k) ?? '',
      effectAllowed: '',
      dropEffect: '',
    };
    const drag = (el: Element, type: string) => {
      const event = new Event(type, { bubbles: true, cancelable: true });
      Object.assign(event, { dataTransfer });
      el.dispatchEvent(event);
      flushSync();
    };
    drag(tiles()[2], 'dragstart');
    drag(tiles()[0], 'dragover');
    expect([tiles()[2].className, tiles()[0].className].join(' ')).toMatch(/mcg-tile-dragging.*mcg-tile-dragover/);
    drag(tiles()[0], 'drop');
    expect(data.get('text/plain')).toBe('2');
    expect(dataTransfer.effectAllowed).toBe('move');
    expect(onReorder).toHaveBeenCalledWith(2, 0);
  });

  it('runs one loop and its timers while playing, and nothing once torn down or remounted and torn down', () => {
    vi.useFakeTimers({
      toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'requestAnimationFrame', 'cancelAnimationFrame'],
    });
    try {
      for (let mountNo = 0; mountNo < 2; mountNo++) {
        render({ selectedRolls: ['A', 'B'], playing: true });
        // The animation frame, the drift correction and the diagnostics.
        expect(vi.getTimerCount()).toBe(3);
        unmount(component!);
        component = null;
        expect(vi.getTimerCount()).toBe(0);
      }
    } finally {
      vi.useRealTimers();
    }
  });
});
