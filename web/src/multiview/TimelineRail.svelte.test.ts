// @vitest-environment jsdom
import { flushSync, mount, tick, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cameraClip, cameraTrack } from '../../test/cameraTracks.mjs';
import { onTraceEvent } from '../services/trace';
import TimelineRail from './TimelineRail.svelte';

// The day is 10:00:00 to 10:01:40; the bars start 166 px in and are 1,000 px wide at zoom 1, so
// one pixel is 100 ms. The scrub bar spans the window's 1,166 px.
const DAY = 36_000_000;
const RANGE = { startMs: DAY, endMs: DAY + 100_000 };
const BARS = { left: 166, width: 1000 };
const SCRUB = { left: 0, width: 1166, top: 500 };
const at = (s: number) => DAY + s * 1000;
const xOf = (ms: number) => BARS.left + (ms - DAY) / 100;

const TRACKS = [
  cameraTrack('A', [cameraClip('A', 'A001.mov', at(10), 10_000), cameraClip('A', 'A002.mov', at(40), 10_000)]),
  cameraTrack('B', [cameraClip('B', 'B001.mov', at(30), 5_000)]),
  cameraTrack('C', [cameraClip('C', 'C001.mov', at(60), 10_000)]),
];

let host: HTMLElement;
let view: ReturnType<typeof mount> | null = null;
let traces: [string, string, Record<string, unknown>][] = [];
let stopTraces: () => void = () => {};

beforeEach(() => {
  traces = [];
  stopTraces = onTraceEvent((category, name, props) => traces.push([category, name, props]));
  vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
    const box = (left: number, width: number, top = 0) =>
      ({ left, width, top, right: left + width, bottom: top + 20, x: left, y: top, height: 20, toJSON: () => ({}) }) as DOMRect;
    if (this.matches('.track-row-bars, .mvr-ticks')) return box(BARS.left, BARS.width);
    if (this.matches('.mvr-scrub')) return box(SCRUB.left, SCRUB.width, SCRUB.top);
    return box(0, 0);
  });
});

afterEach(() => {
  stopTraces();
  if (view) unmount(view);
  view = null;
  host?.remove();
});

function render(props: Record<string, unknown> = {}) {
  host = document.createElement('div');
  document.body.append(host);
  const calls = {
    onToggleTick: vi.fn(),
    onActivate: vi.fn(),
    onScrub: vi.fn(),
    onMarks: vi.fn(),
    onSwapRows: vi.fn(),
    onMonitor: vi.fn(),
  };
  view = mount(TimelineRail, {
    target: host,
    props: {
      tracks: TRACKS,
      selectedRolls: ['A', 'B'],
      activeRoll: 'A',
      monitor: null,
      range: RANGE,
      playhead: at(30),
      markIn: null,
      markOut: null,
      fps: 25,
      mode: 'remote',
      productionId: 'prod',
      shootId: 'day1',
      ...calls,
      ...props,
    },
  });
  flushSync();
  return calls;
}

const q = <E extends Element = HTMLElement>(selector: string) => {
  const found = host.querySelector<E>(selector);
  if (!found) throw new Error(`no ${selector}`);
  return found;
};
const mouse = (target: EventTarget, type: string, clientX: number, init: MouseEventInit = {}) => {
  target.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, clientX, button: 0, ...init }));
  flushSync();
};
const barsOf = (roll: string) => q(`.mvr-row[data-roll="${roll}"] .track-row-bars`);

/** A press at `from` on A's bars, a move to `to`, the release there. */
function dragOnA(from: number, to: number) {
  const bars = barsOf('A');
  mouse(bars, 'mousedown', xOf(from));
  mouse(window, 'mousemove', xOf(to));
  mouse(window, 'mouseup', xOf(to));
}

describe('range marking on the rail', () => {
  it.each([
    // name, from, to, marks set (null: cleared)
    ['a 4 px drag clears the marks', at(25), at(25) + 400, null],
    ['a drag ending in gaps snaps out to the ticked clips it covers', at(25), at(55), [at(30), at(50)]],
    ['a drag over no clip snaps each end to the nearest edge', at(21), at(28), [at(30), at(35)]],
    // C's clip under the out end is not ticked: the end goes to the nearest ticked clip's end.
    ['an end over an unticked camera counts as a gap', at(55), at(65), [at(40), at(50)]],
    ['ends inside clips stay, set down on a frame', at(12) + 300, at(45) + 10, [at(12) + 280, at(45)]],
    ['a drag made right to left marks the same', at(55), at(25), [at(30), at(50)]],
  ] as const)('%s', (_name, from, to, marks) => {
    const calls = render();
    dragOnA(from, to);
    expect(calls.onMarks.mock.calls).toEqual([marks ?? [null, null]]);
    expect(traces.filter(([, name]) => name === 'rail_mousedown')).toEqual([['ui', 'rail_mousedown', { tMs: from, roll: 'A' }]]);
    const commits = traces.filter(([, name]) => name === 'drag_range_commit');
    if (marks === null) expect(commits).toEqual([]);
    else
      expect(commits).toEqual([
        [
          'ui',
          'drag_range_commit',
          {
            rawInMs: Math.min(from, to),
            rawOutMs: Math.max(from, to),
            inMs: marks[0],
            outMs: marks[1],
            durationMs: marks[1] - marks[0],
            tickedRolls: ['A', 'B'],
          },
        ],
      ]);
  });

  it('swallows the click that ends a drag, but a plain press clears the marks and seeks', () => {
    const calls = render();
    dragOnA(at(25), at(55));
    barsOf('A').click();
    flushSync();
    expect(calls.onActivate).not.toHaveBeenCalled();

    mouse(barsOf('A'), 'mousedown', xOf(at(45)));
    mouse(window, 'mouseup', xOf(at(45)));
    mouse(barsOf('A'), 'click', xOf(at(45)));
    expect(calls.onMarks.mock.calls.at(-1)).toEqual([null, null]);
    expect(calls.onActivate.mock.calls).toEqual([['A', at(45)]]);
  });

  it('drags from the ruler too, but not with Ctrl or Cmd held or another button', () => {
    const calls = render();
    const ruler = q('.mvr-ticks');
    for (const init of [{ ctrlKey: true }, { metaKey: true }, { button: 2 }]) {
      mouse(ruler, 'mousedown', xOf(at(25)), init);
      mouse(window, 'mousemove', xOf(at(55)));
      mouse(window, 'mouseup', xOf(at(55)));
    }
    expect(calls.onMarks).not.toHaveBeenCalled();
    mouse(ruler, 'mousedown', xOf(at(25)));
    mouse(window, 'mousemove', xOf(at(55)));
    expect(q('.mvr-range-drag').style.left).toBe('25%');
    mouse(window, 'mouseup', xOf(at(55)));
    expect(calls.onMarks.mock.calls).toEqual([[at(30), at(50)]]);
  });
});

describe('rail rows', () => {
  it('swaps the row dropped onto another, never a row with itself', () => {
    const calls = render();
    const grip = q('.mvr-row[data-roll="B"] .mvr-grip');
    expect(grip.title).toBe('Drag to reorder camera B');
    const dragEvent = (target: Element, type: string) => {
      const event = new Event(type, { bubbles: true, cancelable: true });
      target.dispatchEvent(event);
      flushSync();
      return event;
    };
    dragEvent(grip, 'dragstart');
    expect(dragEvent(q('.mvr-row[data-roll="B"]'), 'dragover').defaultPrevented).toBe(false);
    expect(dragEvent(q('.mvr-row[data-roll="A"]'), 'dragover').defaultPrevented).toBe(true);
    expect(q('.mvr-row[data-roll="A"]').classList.contains('mvr-row-drop')).toBe(true);
    dragEvent(q('.mvr-row[data-roll="A"]'), 'drop');
    expect(calls.onSwapRows.mock.calls).toEqual([['B', 'A']]);
    // A drop with no drag of a row (a file from the desktop, say) swaps nothing.
    dragEvent(q('.mvr-row[data-roll="C"]'), 'drop');
    expect(calls.onSwapRows).toHaveBeenCalledTimes(1);
  });

  it('ticks through its owner, who may refuse, and shows a roll by its name', () => {
    const calls = render({ selectedRolls: ['A'] });
    const box = q<HTMLInputElement>('.mvr-row[data-roll="A"] .mvr-tickbox');
    box.click();
    flushSync();
    expect(calls.onToggleTick.mock.calls).toEqual([['A']]);
    expect(box.checked).toBe(true);
    q<HTMLButtonElement>('button[title="Show C in the player"]').click();
    expect(calls.onActivate.mock.calls).toEqual([['C', null]]);
    expect(q('.mvr-hint').textContent).toBe('Drag to reorder. Pane order is what gets exported — first row fills the top-left tile.');
    expect(host.querySelector('.mvr-rescan')).toBeNull();
  });

  it('offers "Rescan folder" in local mode', () => {
    const onRescan = vi.fn();
    render({ mode: 'local', onRescan });
    q<HTMLButtonElement>('.mvr-rescan').click();
    expect(q('.mvr-rescan').textContent).toBe('Rescan folder');
    expect(onRescan).toHaveBeenCalledTimes(1);
  });
});

describe('rail zoom', () => {
  it('keeps the playhead where it was on screen, or brings it to the middle', async () => {
    render({ playhead: at(30) });
    const scroller = q('.mvr-scroll');
    let scroll = 0;
    Object.defineProperty(scroller, 'clientWidth', { value: BARS.left + BARS.width });
    Object.defineProperty(scroller, 'scrollLeft', { get: () => scroll, set: (v: number) => (scroll = v) });
    const zoomIn = q<HTMLButtonElement>('button[title="Zoom in"]');
    expect(q<HTMLButtonElement>('button[title="Zoom out"]').disabled).toBe(true);

    zoomIn.click();
    await tick();
    expect([q('.mvr').dataset.zoom, scroll]).toEqual(['2', 300]);
    zoomIn.click();
    await tick();
    expect([q('.mvr').dataset.zoom, scroll]).toEqual(['3', 600]);

    // Scrolled away from the playhead: the next zoom centres it.
    scroll = 2000;
    const slider = q<HTMLInputElement>('input[aria-label="Timeline zoom"]');
    slider.value = '4';
    slider.dispatchEvent(new Event('input', { bubbles: true }));
    await tick();
    expect([q('.mvr').dataset.zoom, scroll]).toEqual(['4', 1200 - 500]);
    expect(q('.mvr-tick').textContent).toBe('10:00:00');
  });
});

describe('the scrub bar', () => {
  it('seeks on the press, follows the pointer and ends on the release', () => {
    const calls = render();
    const bar = q('.mvr-scrub');
    mouse(bar, 'mousedown', 583);
    mouse(window, 'mousemove', 1166);
    mouse(window, 'mouseup', 1300);
    mouse(window, 'mousemove', 200);
    expect(calls.onScrub.mock.calls).toEqual([
      [at(50), false],
      [at(100), false],
      [at(100), true],
    ]);
  });

  it('shows the time under the pointer in a box kept 4 px inside the window, a frame in local mode', async () => {
    const answers: ((image: string | null) => void)[] = [];
    const onRequestThumb = vi.fn((_t: number) => new Promise<string | null>((resolve) => answers.push(resolve)));
    render({ mode: 'local', onRequestThumb });
    const bar = q('.mvr-scrub');
    mouse(bar, 'mousemove', 11.66 * 25);
    expect(q('.mvr-hover-time').textContent).toBe('10:00:25');
    expect(q('.mvr-hover-empty').textContent).toBe('no preview');
    expect(onRequestThumb.mock.calls).toEqual([[at(25)]]);
    answers[0]('data:image/png;base64,AA==');
    await tick();
    await Promise.resolve();
    flushSync();
    expect(q<HTMLImageElement>('.mvr-hover-image').src).toBe('data:image/png;base64,AA==');

    mouse(bar, 'mousemove', 2);
    expect(q('.mvr-hover').style.left).toBe('4px');
    mouse(bar, 'mousemove', window.innerWidth - 2);
    expect(q('.mvr-hover').style.left).toBe(`${window.innerWidth - 168 - 4}px`);
    mouse(bar, 'mouseleave', 0);
    expect(host.querySelector('.mvr-hover')).toBeNull();
  });
});
