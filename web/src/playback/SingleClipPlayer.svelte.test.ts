// @vitest-environment jsdom
// The player against a scripted media element: jsdom plays nothing, so the element's state, its
// frame callbacks and its events are driven by hand.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore, settle } from '../../test/fakeCore';
import { onTraceEvent } from '../services/trace';
import { playbackEvents } from './diagnostics';
import SingleClipPlayer from './SingleClipPlayer.svelte';
import type { AudioTrackInfo } from './singleClip';

interface ElementState {
  paused: boolean;
  currentTime: number;
  playbackRate: number;
  duration: number;
  playCalls: number;
  pauseCalls: number;
  audioTracks?: { enabled: boolean; label: string; language: string }[];
}

const elements = new Map<HTMLMediaElement, ElementState>();
const frameCallbacks: VideoFrameRequestCallback[] = [];

function stateOf(el: HTMLMediaElement): ElementState {
  let s = elements.get(el);
  if (!s) elements.set(el, (s = { paused: true, currentTime: 0, playbackRate: 1, duration: NaN, playCalls: 0, pauseCalls: 0 }));
  return s;
}

function scriptMediaElements() {
  const proto = HTMLMediaElement.prototype;
  vi.spyOn(proto, 'paused', 'get').mockImplementation(function (this: HTMLMediaElement) {
    return stateOf(this).paused;
  });
  vi.spyOn(proto, 'currentTime', 'get').mockImplementation(function (this: HTMLMediaElement) {
    return stateOf(this).currentTime;
  });
  vi.spyOn(proto, 'currentTime', 'set').mockImplementation(function (this: HTMLMediaElement, v: number) {
    stateOf(this).currentTime = v;
  });
  vi.spyOn(proto, 'playbackRate', 'get').mockImplementation(function (this: HTMLMediaElement) {
    return stateOf(this).playbackRate;
  });
  vi.spyOn(proto, 'playbackRate', 'set').mockImplementation(function (this: HTMLMediaElement, v: number) {
    stateOf(this).playbackRate = v;
  });
  vi.spyOn(proto, 'duration', 'get').mockImplementation(function (this: HTMLMediaElement) {
    return stateOf(this).duration;
  });
  vi.spyOn(proto, 'play').mockImplementation(function (this: HTMLMediaElement) {
    const s = stateOf(this);
    s.playCalls += 1;
    s.paused = false;
    return Promise.resolve();
  });
  vi.spyOn(proto, 'pause').mockImplementation(function (this: HTMLMediaElement) {
    const s = stateOf(this);
    s.pauseCalls += 1;
    s.paused = true;
  });
  Object.defineProperty(HTMLVideoElement.prototype, 'requestVideoFrameCallback', {
    configurable: true,
    value: (cb: VideoFrameRequestCallback) => frameCallbacks.push(cb),
  });
  Object.defineProperty(HTMLVideoElement.prototype, 'cancelVideoFrameCallback', { configurable: true, value: () => {} });
  Object.defineProperty(HTMLVideoElement.prototype, 'audioTracks', {
    configurable: true,
    get(this: HTMLMediaElement) {
      return stateOf(this).audioTracks;
    },
  });
}

/** Paints a frame at `mediaTime` seconds: the pending callbacks run once, as the element does. */
function paint(mediaTime: number) {
  const pending = frameCallbacks.splice(0);
  for (const cb of pending) {
    cb(1000, { mediaTime, width: 256, height: 144, presentationTime: 1000, expectedDisplayTime: 1016, presentedFrames: 1, processingDuration: 0 } as VideoFrameCallbackMetadata);
  }
  flushSync();
}

let host: HTMLElement;
interface Player {
  play(): void;
  pause(): void;
  seekMs(ms: number): void;
  frameStep(direction: 1 | -1): void;
  frameRate(): number;
  listAudioTracks(): AudioTrackInfo[];
  soloAudioTrack(index: number): number;
}

let component: Player | null = null;
let traces: [string, string, Record<string, unknown>][] = [];
let stopTraces: () => void = () => {};

beforeEach(() => {
  installFakeCore({ 'plugin:media|origin': () => null });
  scriptMediaElements();
  traces = [];
  stopTraces = onTraceEvent((category, name, props) => traces.push([category, name, props]));
});

afterEach(() => {
  if (component) unmount(component as unknown as Record<string, unknown>);
  component = null;
  host?.remove();
  stopTraces();
  elements.clear();
  frameCallbacks.length = 0;
  vi.restoreAllMocks();
});

async function render(props: Record<string, unknown> = {}) {
  host = document.createElement('div');
  document.body.append(host);
  const bound = $state({ playing: false, currentTimeMs: 0, durationMs: 0 });
  const events = { ready: [] as unknown[], error: [] as unknown[] };
  component = mount(SingleClipPlayer, {
    target: host,
    props: {
      src: 'https://store.test/bucket/day1/clip.mp4?X-Amz-Signature=secret',
      get playing() {
        return bound.playing;
      },
      set playing(v: boolean) {
        bound.playing = v;
      },
      get currentTimeMs() {
        return bound.currentTimeMs;
      },
      set currentTimeMs(v: number) {
        bound.currentTimeMs = v;
      },
      get durationMs() {
        return bound.durationMs;
      },
      set durationMs(v: number) {
        bound.durationMs = v;
      },
      onready: (d: unknown) => events.ready.push(d),
      onerror: (d: unknown) => events.error.push(d),
      ...props,
    },
  });
  flushSync();
  await settle();
  const video = host.querySelector('video')!;
  stateOf(video).duration = 10;
  video.dispatchEvent(new Event('loadedmetadata'));
  flushSync();
  return { video, bound, events, el: stateOf(video) };
}

const named = (name: string) => traces.filter(([, n]) => n === name).map(([, , p]) => p);

describe('the single-clip player', () => {
  it('traces its source only as host and first path segment', async () => {
    const { events, bound } = await render();
    expect(named('component_mounted')).toEqual([{ src: 'store.test/bucket/…' }]);
    expect(JSON.stringify(traces)).not.toContain('secret');
    expect(bound.durationMs).toBe(10_000);
    expect(events.ready).toEqual([{ durationMs: 10_000, videoWidth: 0, videoHeight: 0 }]);
  });

  it('pauses by a rate of 0 and plays on without pausing the element', async () => {
    const { el, bound } = await render();
    component!.play();
    expect([el.playCalls, el.playbackRate, el.paused, bound.playing]).toEqual([1, 1, false, true]);
    component!.pause();
    expect([el.pauseCalls, el.playbackRate, el.paused, bound.playing]).toEqual([0, 0, false, false]);
    // the element is still playing: no second play, only the rate
    bound.playing = true;
    flushSync();
    expect([el.playCalls, el.playbackRate]).toEqual([1, 1]);
    expect(named('play_started').map((p) => p.wasGenuinelyPaused)).toEqual([true, false]);
    bound.playing = false;
    flushSync();
    expect(el.playbackRate).toBe(0);
  });

  it('reads as stopped when the web view refuses to start', async () => {
    const { el, bound } = await render();
    vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(() => Promise.reject(new DOMException('no gesture', 'NotAllowedError')));
    component!.play();
    expect(bound.playing).toBe(true);
    await settle();
    flushSync();
    expect([bound.playing, el.paused]).toEqual([false, true]);
    expect(named('play_rejected')).toEqual([{ error: 'NotAllowedError: no gesture' }]);
    expect(named('play_clicked')).toHaveLength(1);
  });

  it('stops on reaching the out mark, and goes back to it from a late frame', async () => {
    const { el, bound } = await render({ outMs: 2_000 });
    component!.play();
    paint(1.96);
    expect([bound.playing, el.playbackRate, bound.currentTimeMs]).toEqual([true, 1, 1_960]);
    paint(2.0);
    expect([bound.playing, el.playbackRate]).toEqual([false, 0]);

    component!.play();
    el.currentTime = 1.0;
    paint(1.0);
    paint(2.2);
    expect([bound.playing, el.playbackRate, el.currentTime]).toEqual([false, 0, 2]);
    component!.seekMs(9_000);
    expect(el.currentTime).toBe(2);
  });

  it('steps a frame at the rate of the painted frames', async () => {
    const { el, bound } = await render();
    component!.play();
    paint(1.0);
    paint(1.0417);
    expect(component!.frameRate()).toBe(23.976);
    el.currentTime = 1.0417;
    component!.frameStep(1);
    expect(el.currentTime).toBeCloseTo(1.0417 + 1 / 23.976, 6);
    expect([bound.playing, el.playbackRate]).toEqual([false, 0]);
    // a jump says nothing of the rate
    paint(1.5);
    expect(component!.frameRate()).toBe(23.976);
    expect(named('frame_step_clicked')).toEqual([{ direction: 1, detectedFps: 23.976, fromMs: 1042, toMs: 1083 }]);
  });

  it('seeks when the bound time moves away from the painted one', async () => {
    const { el, bound } = await render({ inMs: 500 });
    bound.currentTimeMs = 3_000;
    flushSync();
    expect(el.currentTime).toBe(3);
    // its own painted time, and a time within 5 ms of the element's, are not seeks
    el.currentTime = 3.04;
    paint(3.04);
    bound.currentTimeMs = 3_043;
    flushSync();
    expect(named('scrub_start')).toEqual([{ fromMs: 0, toMs: 3_000 }]);
    bound.currentTimeMs = 100;
    flushSync();
    expect(el.currentTime).toBe(0.5);
  });

  it('keeps the separate sound within 0.12 s of the picture, the picture muted', async () => {
    const { video, el } = await render({ audioOverrideSrc: '/media/sound.wav' });
    await settle();
    const audio = host.querySelector('audio')!;
    const sound = stateOf(audio);
    expect(video.muted).toBe(true);
    component!.play();
    expect(sound.paused).toBe(false);
    el.currentTime = 4.0;
    sound.currentTime = 4.1;
    paint(4.0);
    expect(sound.currentTime).toBe(4.1);
    sound.currentTime = 4.13;
    paint(4.0);
    expect(sound.currentTime).toBe(4.0);
    component!.pause();
    expect(sound.paused).toBe(true);
  });

  it('reports element errors to the parent and the diagnostics', async () => {
    const { video, events } = await render();
    Object.defineProperty(video, 'error', { configurable: true, value: { code: 4, message: '' } });
    video.dispatchEvent(new Event('error'));
    expect(events.error).toEqual([{ message: 'code=4 ' }]);
    let recorded: { kind: string; data: Record<string, unknown> }[] = [];
    playbackEvents.subscribe((e) => (recorded = e))();
    expect(recorded.filter((e) => e.kind === 'ssp:error').map((e) => e.data)).toEqual([
      expect.objectContaining({ code: 4, message: '(no message)', networkState: 0 }),
    ]);
    expect(recorded.map((e) => e.kind)).toContain('ssp:loadedmetadata');
  });

  it('solos one of the element audio tracks, or enables them all', async () => {
    const { el } = await render();
    expect(component!.listAudioTracks()).toEqual([]);
    el.audioTracks = [
      { enabled: true, label: 'Boom', language: 'en' },
      { enabled: true, label: 'Lav', language: 'en' },
    ];
    expect(component!.soloAudioTrack(1)).toBe(2);
    expect(component!.listAudioTracks()).toEqual([
      { index: 0, label: 'Boom', language: 'en', enabled: false },
      { index: 1, label: 'Lav', language: 'en', enabled: true },
    ]);
    component!.soloAudioTrack(-1);
    expect(el.audioTracks.map((t) => t.enabled)).toEqual([true, true]);
    expect(named('audio_track_solo')).toEqual([
      { index: 1, count: 2 },
      { index: -1, count: 2 },
    ]);
  });
});
