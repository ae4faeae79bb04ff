import { get } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import { FakeAudioContext } from '../../test/fakeAudio';
import { buildTrack } from '../timeline/placement';
import type { Clip, Track } from '../timeline/types';
import {
  audioMenuPosition,
  ChannelListening,
  CHOICE_STEREO,
  CHOICE_SUMMED,
  listenMatches,
  pinText,
  type ListeningEngine,
} from './listening';

const TEN = 36_000_000; // 10:00:00:00

type Call = [string, ...unknown[]];

/** Records what the workspace asks of the engine; its context starts as the web view's does. */
class RecordingEngine implements ListeningEngine {
  readonly ctx = new FakeAudioContext({ state: 'running' });
  readonly calls: Call[] = [];
  clock: (() => number) | null = null;
  setPan(pan: number) {
    this.calls.push(['setPan', pan]);
  }
  configureClip(path: string | null) {
    this.calls.push(['configureClip', path]);
  }
  setSelection(left: number, right: number | null) {
    this.calls.push(['setSelection', left, right]);
  }
  start(getClipMs: () => number, speed: number) {
    this.clock = getClipMs;
    this.calls.push(['start', speed]);
  }
  pause() {
    this.calls.push(['pause']);
  }
  resume() {
    this.calls.push(['resume']);
  }
  close() {
    this.calls.push(['close']);
  }
  last(name: string): Call | undefined {
    return this.calls.filter(([n]) => n === name).at(-1);
  }
  named(name: string): Call[] {
    return this.calls.filter(([n]) => n === name);
  }
}

function clip(angle: string, file: string, startTcMs: number | null, durationMs = 10_000): Clip {
  return {
    assetId: `local:${angle}:${file}`,
    name: file,
    cameraRoll: angle,
    proxyUrl: null,
    tc:
      startTcMs === null
        ? null
        : { startTcMs, durationMs, fps: 25, tcString: '', dropFrame: false, extractedAt: 0, source: 'extracted' },
    transcoding: false,
    tcError: null,
    vaultFile: null,
  };
}

const tracks: Track<Clip>[] = [
  buildTrack('Main', [clip('Main', '1.Main_a.mov', TEN, 20_000)], () => true),
  buildTrack('ISO 2', [clip('ISO 2', '2.ISO_a.mov', TEN), clip('ISO 2', '2.ISO_b.mov', TEN + 10_000)], () => true),
  buildTrack('ISO 3', [clip('ISO 3', '3.ISO_a.mov', null)], () => true),
];

function listening(labels: Record<string, string> = {}) {
  const engine = new RecordingEngine();
  const statuses: string[] = [];
  const l = new ChannelListening({
    engine,
    labelOf: (angle, ch) => labels[`${angle}/${ch}`] ?? '',
    onStatus: (text) => statuses.push(text),
  });
  l.update({
    tracks,
    pathOf: (id) => `/rushes/${id.split(':')[2]}`,
    channelCounts: new Map([
      ['Main', 2],
      ['ISO 2', 4],
      ['ISO 3', 0],
    ]),
    showsAngleClip: true,
    pictureAngle: 'Main',
    absTcMs: TEN + 1_000,
  });
  return { l, engine, statuses, state: () => get(l.state) };
}

describe('channel choices reach the engine', () => {
  it.each([
    { choice: CHOICE_SUMMED, selection: [-1, null], status: 'ISO 2: all channels (summed)', pin: 'ISO 2 · summed', volume: 1 },
    { choice: CHOICE_STEREO, selection: [0, 1], status: 'ISO 2: stereo (1+2)', pin: 'ISO 2 · stereo 1+2', volume: 0 },
    { choice: 0, selection: [0, null], status: 'ISO 2: Boom', pin: 'ISO 2 · Boom', volume: 0 },
    { choice: 2, selection: [2, null], status: 'ISO 2: channel 3', pin: 'ISO 2 · ch 3', volume: 0 },
  ])('choice $choice on ISO 2 under a Main picture', ({ choice, selection, status, pin, volume }) => {
    const { l, engine, statuses, state } = listening({ 'ISO 2/0': 'Boom' });
    l.choose('ISO 2', choice);
    expect(engine.last('setSelection')).toEqual(['setSelection', ...selection]);
    expect(statuses.at(-1)).toBe(status);
    expect(state()).toMatchObject({ audioAngle: 'ISO 2', pinned: true, showPin: true, pictureVolume: volume });
    expect(pinText('ISO 2', choice, choice === 0 ? 'Boom' : '')).toBe(pin);
    if (choice !== CHOICE_SUMMED) expect(engine.last('configureClip')).toEqual(['configureClip', '/rushes/2.ISO_a.mov']);
  });

  it('keeps the picture audible until the context runs, and mutes it once it does', () => {
    const { l, engine, state } = listening();
    engine.ctx.setState('suspended');
    l.choose('ISO 2', CHOICE_STEREO);
    expect(state()).toMatchObject({ active: true, pictureVolume: 1 });
    l.resume();
    expect(engine.last('resume')).toEqual(['resume']);
    engine.ctx.setState('running');
    expect(state().pictureVolume).toBe(0);
  });

  it('turns listening off for a clip without timecode and leaves the engine alone for a file it cannot name', () => {
    const { l, engine, statuses } = listening();
    l.choose('ISO 3', 1);
    expect(engine.last('setSelection')).toEqual(['setSelection', -1, null]);
    l.update({ pathOf: () => undefined });
    const before = engine.calls.length;
    const heard = statuses.length;
    l.choose('ISO 2', 1);
    expect(engine.calls.slice(before).map(([n]) => n)).toEqual(['setPan']);
    expect(statuses).toHaveLength(heard);
  });

  it('sends the pan of the audio angle at once, and of another angle only when it is listened to', () => {
    const { l, engine } = listening();
    l.listenTo('ISO 2');
    l.setPan('ISO 3', 0.5);
    expect(engine.last('setPan')).toEqual(['setPan', 0]);
    l.setPan('ISO 2', -2);
    expect(engine.last('setPan')).toEqual(['setPan', -1]);
    l.listenTo('ISO 3');
    expect(engine.last('setPan')).toEqual(['setPan', 0.5]);
  });
});

describe('following and pinning', () => {
  it('picking the pinned angle as picture releases the pin; another picture keeps it', () => {
    const { l, engine, state } = listening();
    l.listenTo('ISO 2');
    expect(state()).toMatchObject({ audioAngle: 'ISO 2', pinned: true });

    l.selectPicture('ISO 3');
    l.update({ pictureAngle: 'ISO 3' });
    expect(state()).toMatchObject({ audioAngle: 'ISO 2', pinned: true });

    const since = engine.calls.length;
    l.selectPicture('ISO 2');
    l.update({ pictureAngle: 'ISO 2' });
    expect(state()).toMatchObject({ audioAngle: 'ISO 2', pinned: false, showPin: false });
    // ISO 2 was heard all along: the release never hands the engine another file.
    expect(engine.calls.slice(since).filter(([n]) => n === 'configureClip')).toEqual([['configureClip', '/rushes/2.ISO_a.mov']]);
    l.update({ pictureAngle: 'Main' });
    expect(state().audioAngle).toBe('Main');
  });

  it('the pin button lets the audio follow the picture again and applies its choice', () => {
    const { l, engine, statuses, state } = listening();
    l.choose('Main', CHOICE_SUMMED);
    l.choose('ISO 2', 1);
    l.release();
    expect(state()).toMatchObject({ audioAngle: 'Main', pinned: false, active: false, pictureVolume: 1 });
    expect(engine.last('setSelection')).toEqual(['setSelection', -1, null]);
    expect(statuses.at(-1)).toBe('Main: all channels (summed)');
  });

  it('choosing the picture angle itself does not pin, and no pin shows without an angle clip', () => {
    const { l, state } = listening();
    l.choose('Main', 1);
    expect(state().pinned).toBe(false);
    l.listenTo('ISO 2');
    l.update({ showsAngleClip: false });
    expect(state()).toMatchObject({ pinned: true, showPin: false, active: false });
  });
});

describe('the clock', () => {
  it('runs on the audio angle clip and switches files at its clip boundary, whatever the picture shows', () => {
    const { l, engine } = listening();
    l.choose('ISO 2', 0);
    expect(engine.named('start')).toEqual([]);
    l.update({ playing: true });
    expect(engine.named('start')).toHaveLength(1);
    expect(engine.clock!()).toBe(1_000);

    l.update({ absTcMs: TEN + 9_960 });
    expect(engine.last('configureClip')).toEqual(['configureClip', '/rushes/2.ISO_a.mov']);
    l.update({ absTcMs: TEN + 10_040 });
    expect(engine.last('configureClip')).toEqual(['configureClip', '/rushes/2.ISO_b.mov']);
    expect(engine.clock!()).toBe(40);
    expect(engine.named('start')).toHaveLength(1);

    let published = 0;
    const stop = l.state.subscribe(() => published++);
    for (let t = TEN + 10_080; t < TEN + 11_000; t += 40) l.update({ absTcMs: t });
    expect(published).toBe(1); // only on subscribing: a playing position changes nothing shown
    stop();

    l.update({ playing: false });
    expect(engine.last('pause')).toEqual(['pause']);
  });

  it('is held while the audio angle is summed and when the Source shows no angle clip', () => {
    const { l, engine } = listening();
    l.choose('ISO 2', CHOICE_SUMMED);
    l.update({ playing: true });
    expect(engine.named('start')).toEqual([]);
    l.choose('ISO 2', 0);
    expect(engine.named('start')).toHaveLength(1);
    l.update({ showsAngleClip: false });
    expect(engine.named('pause')).toHaveLength(1);
  });

  it('closes the engine with the workspace', () => {
    const { l, engine } = listening();
    l.close();
    expect(engine.last('close')).toEqual(['close']);
  });
});

describe('audio menu and listen search rules', () => {
  it.each([
    { pointer: { x: 1900, y: 1000 }, channels: 4, win: { width: 1920, height: 1080 }, at: { left: 1640, top: 544 } },
    { pointer: { x: 300, y: 200 }, channels: 4, win: { width: 1920, height: 1080 }, at: { left: 300, top: 200 } },
    { pointer: { x: 0, y: -5 }, channels: 0, win: { width: 1920, height: 1080 }, at: { left: 8, top: 8 } },
    // Windows narrower or lower than the menu: it keeps to the top-left margin.
    { pointer: { x: 150, y: 150 }, channels: 8, win: { width: 200, height: 300 }, at: { left: 8, top: 48 } },
    { pointer: { x: 150, y: 15 }, channels: 8, win: { width: 200, height: 20 }, at: { left: 8, top: 8 } },
  ])('pointer $pointer.x,$pointer.y with $channels channels in $win.width×$win.height', ({ pointer, channels, win, at }) => {
    expect(audioMenuPosition(pointer, channels, win)).toEqual(at);
  });

  it('opens the menu of an angle with its channel count', () => {
    const { l, state } = listening();
    l.openMenu('ISO 2', { x: 1900, y: 1000 }, { width: 1920, height: 1080 });
    expect(state().menu).toEqual({ angle: 'ISO 2', channels: 4, left: 1640, top: 544 });
    l.choose('ISO 2', 3);
    expect(state().menu).toBeNull();
  });

  it('lists labelled channels holding the text in track order, ignoring case', () => {
    const labels: Record<string, string> = { 'Main/1': 'Boom L', 'ISO 2/0': 'boom mix', 'ISO 2/3': 'Radio Anna' };
    const angles = [
      { roll: 'Main', channels: 2 },
      { roll: 'ISO 2', channels: 2 },
    ];
    const labelOf = (a: string, c: number) => labels[`${a}/${c}`] ?? '';
    expect(listenMatches('  BOOM ', angles, labelOf)).toEqual([
      { angle: 'Main', channel: 1, label: 'Boom L' },
      { angle: 'ISO 2', channel: 0, label: 'boom mix' },
    ]);
    // Channel 4 of ISO 2 lies beyond its count.
    expect(listenMatches('anna', angles, labelOf)).toEqual([]);
    expect(listenMatches('   ', angles, labelOf)).toEqual([]);
  });
});
