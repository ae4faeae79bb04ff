// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { tracksFromClips } from '../timeline/placement';
import type { Clip } from '../timeline/types';
import AngleRail from './AngleRail.svelte';

function clip(angle: string, name: string, startTcMs: number, durationMs: number): Clip {
  return {
    assetId: `local:${angle}:${name}`,
    name,
    cameraRoll: angle,
    proxyUrl: null,
    tc: { startTcMs, durationMs, fps: 25, tcString: '', dropFrame: false, extractedAt: 0, source: 'extracted' },
    transcoding: false,
    tcError: null,
    vaultFile: null,
  };
}

const TRACKS = tracksFromClips(
  ['Main', 'ISO 2'],
  [clip('Main', '1.Main a.mp4', 36_000_000, 60_000), clip('Main', '1.Main b.mp4', 36_100_000, 60_000), clip('ISO 2', '2.ISO.mp4', 36_000_000, 200_000)],
).sort((a) => (a.cameraRoll === 'Main' ? -1 : 1));

let host: HTMLElement;
let component: ReturnType<typeof mount> | null = null;

function render(props: Record<string, unknown> = {}) {
  host = document.createElement('div');
  document.body.append(host);
  const calls: unknown[][] = [];
  const record = (name: string) => (...args: unknown[]) => calls.push([name, ...args]);
  component = mount(AngleRail, {
    target: host,
    props: {
      tracks: TRACKS,
      currentTcMs: 36_110_000,
      selectedVideoRoll: 'Main',
      selectedAudioRoll: 'ISO 2',
      onSelectVideo: record('video'),
      onSelectAudio: record('audio'),
      onScrub: record('scrub'),
      onAudioContextMenu: record('menu'),
      ...props,
    },
  });
  flushSync();
  return calls;
}

afterEach(() => {
  if (component) unmount(component);
  component = null;
  host?.remove();
});

const row = (angle: string) => host.querySelector<HTMLElement>(`.ar-row[data-angle="${angle}"]`)!;
const click = (el: Element, init: MouseEventInit = {}) => {
  el.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ...init }));
  flushSync();
};

describe('the angle rail', () => {
  it('keys each angle, marks the picture and sound angles and the clip under the playhead', () => {
    render();
    const keys = [...host.querySelectorAll<HTMLButtonElement>('.ar-key')];
    expect(keys.map((k) => [k.textContent?.trim(), k.title, k.getAttribute('aria-pressed')])).toEqual([
      ['0', 'Show Main in the source monitor (press 0)', 'true'],
      ['2', 'Show ISO 2 in the source monitor (press 2)', 'false'],
    ]);
    expect(row('Main').querySelector('.clip-block-playing')?.getAttribute('data-asset-id')).toBe('local:Main:1.Main b.mp4');
    // only the picture angle's clip is the active one
    expect(row('ISO 2').querySelector('.clip-block-playing')).toBeNull();
    expect(row('ISO 2').querySelector('.track-row-monitor-active')).not.toBeNull();
    expect(host.querySelector('.ar-tick')?.textContent).toBe('10:00:00');
  });

  it('selects angles, scrubs and opens the audio menu through its callbacks', () => {
    const calls = render();
    click(row('ISO 2').querySelector('.ar-key')!);
    click(row('ISO 2').querySelector('.track-row-label')!);
    click(row('Main').querySelector('.track-row-monitor')!);
    row('ISO 2').querySelector('.track-row-monitor')!.dispatchEvent(
      new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 30, clientY: 40 }),
    );
    const bars = row('ISO 2').querySelector('.track-row-bars')!;
    vi.spyOn(bars, 'getBoundingClientRect').mockReturnValue({ left: 0, width: 200, top: 0, right: 200, bottom: 20, height: 20, x: 0, y: 0 } as DOMRect);
    click(bars, { clientX: 100 });
    const mainBars = row('Main').querySelector('.track-row-bars')!;
    vi.spyOn(mainBars, 'getBoundingClientRect').mockReturnValue({ left: 0, width: 200, top: 0, right: 200, bottom: 20, height: 20, x: 0, y: 0 } as DOMRect);
    click(mainBars, { clientX: 0 });
    expect(calls).toEqual([
      ['video', 'ISO 2'],
      ['video', 'ISO 2'],
      ['audio', 'Main'],
      ['menu', 'ISO 2', 30, 40],
      // a scrub on another angle first makes it the picture angle
      ['video', 'ISO 2'],
      ['scrub', 36_100_000],
      ['scrub', 36_000_000],
    ]);
  });

  it('zooms by whole steps within 1–20 and grows', () => {
    render();
    const [zoomOut, zoomIn] = host.querySelectorAll<HTMLButtonElement>('.ar-zoom-step');
    click(zoomOut);
    expect(host.querySelector('.ar-zoom-value')?.textContent).toBe('1×');
    for (let i = 0; i < 25; i++) click(zoomIn);
    expect(host.querySelector('.ar-zoom-value')?.textContent).toBe('20×');
    expect(host.querySelector<HTMLElement>('.ar')!.style.getPropertyValue('--ar-zoom')).toBe('20');
    const chevron = host.querySelector<HTMLButtonElement>('.ar-chevron')!;
    expect(chevron.title).toBe('Grow timeline');
    click(chevron);
    expect(chevron.title).toBe('Shrink timeline');
    expect(host.querySelector('.ar-tall')).not.toBeNull();
  });

  it('asks for a folder when there are no tracks', () => {
    render({ tracks: [] });
    expect(host.querySelector('.ar-empty')?.textContent).toBe('No rushes loaded. Pick a rushes folder to build the angle timeline.');
    expect(host.querySelector('.ar-row')).toBeNull();
  });
});
