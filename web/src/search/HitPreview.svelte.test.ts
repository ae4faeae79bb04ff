// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore } from '../../test/fakeCore';
import HitPreview from './HitPreview.svelte';

let component: ReturnType<typeof mount> | null = null;
let play: ReturnType<typeof vi.fn<() => Promise<void>>>;

beforeEach(() => {
  vi.useFakeTimers();
  installFakeCore({ 'plugin:media|origin': () => null });
  play = vi.fn(async () => {});
  vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(play);
  vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {});
});

afterEach(() => {
  if (component) unmount(component);
  component = null;
  document.body.replaceChildren();
  vi.useRealTimers();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

function show(url: string | null, onLoad = vi.fn()) {
  component = mount(HitPreview, {
    target: document.body,
    props: { url, windowStartMs: 8000, windowEndMs: 12_000, onLoad },
  });
  flushSync();
  const box = document.querySelector<HTMLElement>('.hp-box')!;
  const video = document.querySelector<HTMLVideoElement>('video');
  return { box, video, onLoad };
}

const click = (el: Element, type = 'click') => el.dispatchEvent(new MouseEvent(type, { bubbles: true }));

function timeAt(video: HTMLVideoElement, seconds: number) {
  video.currentTime = seconds;
  video.dispatchEvent(new Event('timeupdate'));
}

describe('a hit preview', () => {
  it('shows a placeholder without a URL, whose clicks are its row’s', () => {
    const row = vi.fn();
    document.addEventListener('click', row);
    const { box, video, onLoad } = show(null);
    expect(video).toBeNull();
    expect(box.textContent?.trim()).toBe('▶');
    click(box);
    vi.advanceTimersByTime(1000);
    flushSync();
    expect(row).toHaveBeenCalledOnce();
    expect(box.classList.contains('hp-expanded')).toBe(false);
    expect(onLoad).not.toHaveBeenCalled();
    document.removeEventListener('click', row);
  });

  it('loops muted from the window start once the clip is known', () => {
    const { video } = show('https://store.test/a.mp4');
    expect(video!.muted).toBe(true);
    expect(video!.controls).toBe(false);
    video!.dispatchEvent(new Event('loadedmetadata'));
    expect(video!.currentTime).toBe(8);
    expect(play).toHaveBeenCalledOnce();
  });

  it.each([
    ['past the window end', 12.1, 8],
    ['more than 250 ms before the window start', 7.7, 8],
    ['just before the window start', 7.8, 7.8],
    ['inside the window', 11.9, 11.9],
  ])('playing %s goes on from %s s', (_case, at, expected) => {
    const { video } = show('https://store.test/a.mp4');
    timeAt(video!, at);
    expect(video!.currentTime).toBe(expected);
  });

  it('expands on a click once no second click follows within 220 ms, and shrinks back with ✕', () => {
    const { box, video, onLoad } = show('https://store.test/a.mp4');
    click(box);
    vi.advanceTimersByTime(219);
    flushSync();
    expect(box.classList.contains('hp-expanded')).toBe(false);

    vi.advanceTimersByTime(1);
    flushSync();
    expect(box.classList.contains('hp-expanded')).toBe(true);
    expect(box.title).toBe('Click to shrink · double-click to load into source');
    expect(video!.muted).toBe(false);
    expect(video!.controls).toBe(true);
    expect(video!.currentTime).toBe(8);
    // Opened up, it plays on past the window.
    timeAt(video!, 20);
    expect(video!.currentTime).toBe(20);
    expect(onLoad).not.toHaveBeenCalled();

    const shrink = document.querySelector<HTMLButtonElement>('.hp-shrink')!;
    expect(shrink.title).toBe('Shrink');
    click(shrink);
    flushSync();
    expect(box.classList.contains('hp-expanded')).toBe(false);
    expect(box.title).toBe('Click to expand · double-click to load into source');
    expect(video!.muted).toBe(true);
    expect(video!.currentTime).toBe(8);
  });

  it('loads the clip once on a double click, without expanding', () => {
    const outside = vi.fn();
    document.addEventListener('click', outside);
    const { box, onLoad } = show('https://store.test/a.mp4');
    click(box);
    click(box);
    click(box, 'dblclick');
    vi.advanceTimersByTime(1000);
    flushSync();
    expect(onLoad).toHaveBeenCalledOnce();
    expect(box.classList.contains('hp-expanded')).toBe(false);
    // The row around a preview picks its hit on a click; the preview's own clicks stay its own.
    expect(outside).not.toHaveBeenCalled();
    document.removeEventListener('click', outside);
  });
});
