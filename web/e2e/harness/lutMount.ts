// The LUT panel mounted beside a canvas of a known picture, whose element carries the chosen
// look: shared by the harness page and, bundled, the real-window journeys that compare what the
// screen shows of the canvas with a look and without one.
import { flushSync, mount, unmount } from 'svelte';
import * as luts from '../../src/multiview/luts';
import LutHarness from './LutHarness.svelte';

export { adoptStyles } from './styles';
export { luts };

/** The picture: eight full-height bars of these colours, left to right, each 40 px wide. */
export const PICTURE = {
  width: 320,
  height: 180,
  bars: [
    [255, 255, 255],
    [255, 255, 0],
    [0, 255, 255],
    [0, 255, 0],
    [255, 0, 255],
    [255, 0, 0],
    [0, 0, 255],
    [64, 64, 64],
  ] as [number, number, number][],
};

function paintPicture(canvas: HTMLCanvasElement): void {
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('no 2D context for the picture');
  const barWidth = PICTURE.width / PICTURE.bars.length;
  PICTURE.bars.forEach(([r, g, b], i) => {
    ctx.fillStyle = `rgb(${r}, ${g}, ${b})`;
    ctx.fillRect(i * barWidth, 0, barWidth, PICTURE.height);
  });
}

/** What the harness view hands its mounter. */
export interface LutHarnessApi {
  canvas: HTMLCanvasElement;
  activeLutId(): string | null;
  choose(id: string | null): void;
  closed(): number;
}

export interface LutDeskOptions {
  /** Where to mount; without one the desk covers the whole window, above the page. */
  target?: HTMLElement;
  /** The production whose presets and active look are used; none keeps them under "_default". */
  productionId?: string | null;
}

export interface LutDesk {
  /** The canvas of the picture; its CSS `filter` is the look shown, its bitmap never changes. */
  canvas: HTMLCanvasElement;
  /** The canvas's place in the window, in CSS pixels. */
  canvasRect(): { x: number; y: number; width: number; height: number };
  /** The look on the canvas element now ("" for none). */
  look(): string;
  /** The red, green and blue of the canvas bitmap at (x, y): the picture as painted. */
  bitmapPixel(x: number, y: number): [number, number, number];
  /** The panel's `activeLutId`. */
  activeLutId(): string | null;
  /** Applies the preset `id` (null for none) as choosing its row or "Clear active" does. */
  choose(id: string | null): void;
  /** How often the panel's close button was pressed. */
  closed(): number;
  destroy(): void;
}

export function mountLutDesk(options: LutDeskOptions = {}): LutDesk {
  let target = options.target;
  let layer: HTMLElement | null = null;
  if (!target) {
    layer = document.createElement('div');
    Object.assign(layer.style, { position: 'fixed', inset: '0', zIndex: '2147483000', background: '#000' });
    document.body.append(layer);
    target = layer;
  }
  let api: LutHarnessApi | null = null;
  const view = mount(LutHarness, {
    target,
    props: {
      productionId: options.productionId ?? null,
      paint: paintPicture,
      width: PICTURE.width,
      height: PICTURE.height,
      onready: (ready: LutHarnessApi) => (api = ready),
    },
  });
  flushSync();
  if (!api) throw new Error('the LUT harness did not start');
  const harness: LutHarnessApi = api;
  return {
    canvas: harness.canvas,
    canvasRect() {
      const r = harness.canvas.getBoundingClientRect();
      return { x: r.x, y: r.y, width: r.width, height: r.height };
    },
    look: () => harness.canvas.style.filter,
    bitmapPixel(x, y) {
      const [r, g, b] = harness.canvas.getContext('2d')!.getImageData(x, y, 1, 1).data;
      return [r, g, b];
    },
    activeLutId: () => harness.activeLutId(),
    choose(id) {
      harness.choose(id);
      flushSync();
    },
    closed: () => harness.closed(),
    destroy() {
      void unmount(view);
      layer?.remove();
    },
  };
}
