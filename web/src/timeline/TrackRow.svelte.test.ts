// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { tracksFromClips } from './placement';
import TrackRow from './TrackRow.svelte';
import type { Clip } from './types';

function clip(id: string, startTcMs: number, durationMs: number, extra: Partial<Clip> = {}): Clip {
  return {
    assetId: id,
    name: `/cards/A/${id}.mov`,
    cameraRoll: 'A',
    proxyUrl: `https://media.test/${id}.mp4`,
    tc: { startTcMs, fps: 25, tcString: '', durationMs, dropFrame: false, extractedAt: 0, source: 'extracted' },
    transcoding: false,
    tcError: null,
    vaultFile: null,
    ...extra,
  };
}

const [TRACK] = tracksFromClips(['A'], [clip('A001', 10_000, 10_000), clip('A002', 30_000, 20_000)]);
let host: HTMLElement;
let component: ReturnType<typeof mount> | null = null;

function render(props: Record<string, unknown> = {}) {
  host = document.createElement('div');
  document.body.append(host);
  component = mount(TrackRow, {
    target: host,
    props: { track: TRACK, isActive: false, activeClipId: null, currentTcMs: 0, dayStartMs: 0, dayEndMs: 100_000, ...props },
  });
  flushSync();
}

afterEach(() => {
  if (component) unmount(component);
  component = null;
  host?.remove();
});

const block = (id: string) => host.querySelector<HTMLElement>(`.clip-block[data-asset-id="${id}"]`)!;

/** Gives `el` a box (jsdom lays nothing out). */
function box(el: Element, left: number, width: number, top = 100) {
  vi.spyOn(el, 'getBoundingClientRect').mockReturnValue({ left, width, top, right: left + width, bottom: top + 20, height: 20, x: left, y: top } as DOMRect);
}

function mouse(el: Element, type: string, clientX: number, init: MouseEventInit = {}) {
  el.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, clientX, clientY: 110, ...init }));
  flushSync();
}

describe('the track row', () => {
  it('places blocks on the day with their offsets and labels them by file name', () => {
    render({ syncOffsetMs: 5_000, clipDragOffsetMs: { A002: -1_000 }, selectedClipIds: new Set(['A002']), activeClipId: 'A001' });
    expect([block('A001').style.left, block('A001').style.width]).toEqual(['15%', '10%']);
    expect(block('A002').style.left).toBe('34%');
    expect(block('A002').className).toMatch(/clip-block-synced.*clip-block-selected|clip-block-selected.*clip-block-synced/);
    expect(block('A001').classList.contains('clip-block-playing')).toBe(true);
    expect(block('A001').textContent?.trim()).toBe('A001');
    expect(host.querySelector('.track-row-offset')?.textContent).toBe('+5.00s');
  });

  it.each([
    [[clip('X', 0, 1, { tc: null, transcoding: true }), clip('Y', 0, 1, { tc: null, transcoding: true })], '⏳ transcoding 2 clips — check back shortly'],
    [[clip('X', 0, 1, { tc: null })], 'external audio only'],
    [[clip('X', 0, 1), clip('Y', 0, 1, { tc: null, transcoding: true })], '+1 transcoding'],
  ])('shows the camera status %#', (clips, text) => {
    const [track] = tracksFromClips(['A'], clips);
    render({ track });
    expect(host.querySelector('.track-row-status, .track-row-pill')?.textContent).toBe(text);
  });

  it('scrubs to the clicked place of a block or of the bars, and hands mouse-downs over in manual sync', () => {
    const onScrubTo = vi.fn();
    const onClipMouseDown = vi.fn();
    const onBarsMouseDown = vi.fn();
    render({ onScrubTo, onClipMouseDown, onBarsMouseDown, syncOffsetMs: 100 });
    box(block('A001'), 200, 100);
    box(host.querySelector('.track-row-bars')!, 0, 1000);
    mouse(block('A001'), 'click', 250);
    mouse(host.querySelector('.track-row-bars')!, 'click', 250);
    expect(onScrubTo.mock.calls).toEqual([[15_100], [25_000]]);
    mouse(block('A001'), 'mousedown', 250);
    expect(onClipMouseDown).not.toHaveBeenCalled();
    mouse(block('A001'), 'mousedown', 250, { ctrlKey: true });
    expect(onClipMouseDown).toHaveBeenCalledWith(expect.objectContaining({ assetId: 'A001' }), expect.any(MouseEvent), 1000);
    expect(onBarsMouseDown).not.toHaveBeenCalled();
    mouse(host.querySelector('.track-row-bars')!, 'mousedown', 900, { metaKey: true });
    expect(onBarsMouseDown).toHaveBeenCalledTimes(1);
  });

  it('keeps the hover preview 108 px from either window edge, 8 px above the bars', () => {
    render();
    box(host.querySelector('.track-row-bars')!, 0, 1000, 300);
    for (const [x, left] of [
      [3, '108px'],
      [window.innerWidth - 2, `${window.innerWidth - 108}px`],
      [400, '400px'],
    ] as const) {
      box(block('A001'), 0, window.innerWidth);
      mouse(block('A001'), 'mousemove', x);
      const preview = host.querySelector<HTMLElement>('.track-row-preview')!;
      expect([preview.style.left, preview.style.top, preview.style.width]).toEqual([left, '292px', '200px']);
    }
    expect(host.querySelector('.track-row-preview-empty')?.textContent).toBe('no preview');
    mouse(block('A001'), 'mouseleave', 400);
    expect(host.querySelector('.track-row-preview')).toBeNull();
  });

  it('asks for one thumbnail at a time and shows the newest, never an older answer', async () => {
    const answers: ((image: string) => void)[] = [];
    const onRequestThumb = vi.fn(() => new Promise<string | null>((resolve) => answers.push(resolve)));
    render({ onRequestThumb, syncOffsetMs: 1_000 });
    box(block('A001'), 0, 100);
    mouse(block('A001'), 'mousemove', 10);
    mouse(block('A001'), 'mousemove', 30);
    mouse(block('A001'), 'mousemove', 50);
    expect(onRequestThumb.mock.calls).toEqual([['A', 12_000]]);
    expect(host.querySelector('.track-row-preview-time')?.textContent).toBe('00:00:15');
    answers[0]('old.jpg');
    await new Promise((resolve) => setTimeout(resolve, 0));
    flushSync();
    expect(onRequestThumb.mock.calls).toEqual([
      ['A', 12_000],
      ['A', 16_000],
    ]);
    expect(host.querySelector('.track-row-preview-image')).toBeNull();
    answers[1]('new.jpg');
    await new Promise((resolve) => setTimeout(resolve, 0));
    flushSync();
    expect(host.querySelector<HTMLImageElement>('.track-row-preview-image')?.getAttribute('src')).toBe('new.jpg');
  });

  it('offers the monitor and expand buttons only when asked, with their titles', () => {
    const onMonitorSelect = vi.fn();
    render({ onMonitorSelect, monitorActive: true, expandable: true });
    const monitor = host.querySelector<HTMLButtonElement>('.track-row-monitor')!;
    expect([monitor.title, monitor.getAttribute('aria-pressed')]).toEqual(['Listening to this source', 'true']);
    monitor.click();
    expect(onMonitorSelect).toHaveBeenCalledWith(TRACK);
    const expand = host.querySelector<HTMLButtonElement>('.track-row-expand')!;
    expect([expand.textContent?.trim(), expand.title]).toEqual(['▸', 'Expand to show tracks / channels']);
    expand.click();
    flushSync();
    expect([expand.textContent?.trim(), expand.title]).toEqual(['▾', 'Collapse']);
  });
});
