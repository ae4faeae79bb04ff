import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cadenceOf, PlaybackDiagnostics, shortUrl } from './diagnostics';

function recorder() {
  let now = 1_000_000;
  const lines: unknown[][] = [];
  const diag = new PlaybackDiagnostics({ now: () => now, log: (...parts) => lines.push(parts), random: () => 0.5 });
  return {
    diag,
    lines,
    at(ms: number) {
      now = 1_000_000 + ms;
    },
    kinds: () => get(diag.events).map((e) => e.kind),
  };
}

describe('paint cadence', () => {
  it.each([
    [[0, 40, 80, 120], { paintsInWindow: 4, medianGapMs: 40, p95GapMs: 40, maxGapMs: 40, paintedFps: 25 }],
    [[0], { paintsInWindow: 1, medianGapMs: null, p95GapMs: null, maxGapMs: null, paintedFps: null }],
    [[0, 0], { paintsInWindow: 2, medianGapMs: 0, p95GapMs: 0, maxGapMs: 0, paintedFps: null }],
    [[0, 10, 50, 60, 160], { paintsInWindow: 5, medianGapMs: 40, p95GapMs: 100, maxGapMs: 100, paintedFps: 25 }],
  ])('paints at %j', (times, cadence) => {
    expect(cadenceOf(times)).toEqual(cadence);
  });

  it('keeps the last two seconds of paints, swept by its timer', () => {
    vi.useFakeTimers();
    const r = recorder();
    r.diag.start(() => () => {});
    for (const t of [0, 40, 80, 120]) {
      r.at(t);
      r.diag.onTrace('playback', 'frame_painted', {});
    }
    expect(get(r.diag.paintCadence).paintedFps).toBe(25);
    r.at(2_090);
    vi.advanceTimersByTime(500);
    expect(get(r.diag.paintCadence)).toEqual(cadenceOf([120]));
    r.diag.stop();
    vi.useRealTimers();
  });
});

describe('frame counters', () => {
  const paint = (r: ReturnType<typeof recorder>, at: number, frameNumber: number, showTimeMs: number, paneIdx = 0) => {
    r.at(at);
    r.diag.onTrace('playback', 'frame_painted', { paneIdx, frameNumber, showTimeMs });
  };

  it('counts two paints 40 ms apart three frames apart as two dropped', () => {
    const r = recorder();
    paint(r, 0, 10, 400);
    paint(r, 40, 13, 520);
    expect([r.diag.paintedFrames, r.diag.droppedFrames, r.diag.samples, r.diag.framesAdvanced]).toEqual([2, 2, 1, 3]);
    expect([r.diag.wallMs, r.diag.shownMs]).toEqual([40, 120]);
  });

  it.each([
    ['wall gap 24', 24, 1, 40, false],
    ['wall gap 25', 25, 1, 40, true],
    ['wall gap 200', 200, 1, 40, true],
    ['wall gap 201', 201, 1, 40, false],
    ['wall gap 300', 300, 2, 40, false],
    ['frame step 0', 40, 0, 40, false],
    ['frame step 1', 40, 1, 40, true],
    ['frame step 5', 40, 5, 40, true],
    ['frame step 6', 40, 6, 40, false],
    ['show step 0', 40, 1, 0, true],
    ['show step 200', 40, 1, 200, true],
    ['show step 201', 40, 1, 201, false],
    ['show step back', 40, 1, -40, false],
  ])('%s: pair accepted %s', (_label, w, c, d, accepted) => {
    const r = recorder();
    paint(r, 0, 100, 4000);
    paint(r, w, 100 + c, 4000 + d);
    expect(r.diag.samples).toBe(accepted ? 1 : 0);
    expect(r.diag.droppedFrames).toBe(accepted && c >= 2 ? c - 1 : 0);
    expect(r.diag.paintedFrames).toBe(2);
  });

  it('pairs each pane with its own previous paint and skips paints without numbers', () => {
    const r = recorder();
    paint(r, 0, 1, 40, 0);
    paint(r, 10, 7, 280, 1);
    r.diag.onTrace('playback', 'frame_painted', { paneIdx: 0, frameNumber: '2', showTimeMs: 80 });
    paint(r, 40, 2, 80, 0);
    paint(r, 50, 8, 320, 1);
    expect([r.diag.samples, r.diag.framesAdvanced, r.diag.droppedFrames]).toEqual([2, 2, 0]);
  });
});

describe('playback event ring', () => {
  it('stamps each event against the oldest before the ring is trimmed', () => {
    const r = recorder();
    for (let i = 0; i < 200; i++) {
      r.at(i * 10);
      r.diag.record('step', { i });
    }
    r.at(5_000);
    r.diag.record('201st');
    let ring = get(r.diag.events);
    expect(ring).toHaveLength(200);
    expect(ring.at(-1)).toMatchObject({ kind: '201st', elapsedMs: 5_000 });
    expect(ring[0].data.i).toBe(1);
    r.at(5_010);
    r.diag.record('202nd');
    ring = get(r.diag.events);
    expect(ring.at(-1)!.elapsedMs).toBe(5_000);
    expect(r.lines.at(-1)).toEqual(['[playback-diag +5000ms]', '202nd', ring.at(-1)!.data]);
  });

  it('adds the version and page-load id, which the event’s own keys override', () => {
    const r = recorder();
    r.diag.record('first', { a: 1 });
    r.diag.version = '0.1.7';
    r.diag.record('second', { b: 'mine' });
    const [first, second] = get(r.diag.events);
    expect(first).toMatchObject({ elapsedMs: 0, data: { v: '?', b: r.diag.pageLoadId, a: 1 } });
    expect(r.diag.pageLoadId).toMatch(/^[0-9a-z]{6}$/);
    expect(second.data).toEqual({ v: '0.1.7', b: 'mine' });
  });

  it('drops every event for 400 ms after a full clear', () => {
    const r = recorder();
    r.diag.record('before');
    r.diag.onTrace('playback', 'remote_audio_mse_init_fed', {});
    r.at(1_000);
    r.diag.clear();
    expect(get(r.diag.events)).toEqual([]);
    expect(get(r.diag.remoteAudioEvents)).toEqual([]);
    r.at(1_399);
    r.diag.record('too soon');
    r.diag.onTrace('playback', 'remote_audio_mse_init_fed', {});
    expect(r.kinds()).toEqual([]);
    expect(get(r.diag.remoteAudioEvents)).toEqual([]);
    r.at(1_400);
    r.diag.record('after');
    expect(r.kinds()).toEqual(['after']);
  });

  it('clears only the remote-audio log on its own clear', () => {
    const r = recorder();
    r.diag.onTrace('playback', 'remote_audio_mse_init_fed', {});
    r.diag.clearRemoteAudio();
    r.diag.onTrace('playback', 'remote_audio_mse_init_fed', {});
    expect(get(r.diag.remoteAudioEvents)).toEqual([]);
    expect(r.kinds()).toEqual(['playback:remote_audio_mse_init_fed', 'playback:remote_audio_mse_init_fed']);
  });
});

describe('trace records into the ring', () => {
  let r: ReturnType<typeof recorder>;
  beforeEach(() => (r = recorder()));
  afterEach(() => vi.useRealTimers());

  const twice = (category: string, name: string, gapMs: number) => {
    r.at(0);
    r.diag.onTrace(category, name, {});
    r.at(gapMs);
    r.diag.onTrace(category, name, {});
    return r.kinds().length;
  };

  it.each([
    ['decoder', 'decode_completed', 50, 1],
    ['decoder', 'decode_completed', 80, 2],
    ['playback', 'frame_painted', 79, 1],
    ['playback', 'remote_audio_mse_segment_emitted', 999, 1],
    ['playback', 'remote_audio_mse_fragment_appended', 1_000, 2],
    ['playback', 'pane_configured', 199, 1],
    ['decoder', 'fragment_fetch_started', 200, 2],
    ['playback', 'pane_error', 0, 2],
    ['decoder', 'decode_failed', 1, 2],
    ['playback', 'audio_pane_connected', 1, 2],
    ['playback', 'remote_audio_mse_append_failed', 1, 2],
    ['playback', 'remote_audio_mse_feed_init_threw', 1, 2],
    ['playback', 'tick_timing', 1_000, 0],
    ['ui', 'play_clicked', 1_000, 0],
    ['probe', 'probe_done', 1_000, 0],
  ])('%s:%s twice %i ms apart → %i events', (category, name, gap, events) => {
    expect(twice(category, name, gap)).toBe(events);
    if (events > 0) expect(r.kinds()[0]).toBe(`${category}:${name}`);
  });

  it('forgets the rate-limit times on a full clear', () => {
    r.diag.onTrace('decoder', 'decode_completed', {});
    r.at(10);
    r.diag.clear();
    r.at(420);
    r.diag.onTrace('decoder', 'decode_completed', {});
    expect(r.kinds()).toEqual(['decoder:decode_completed']);
  });
});

describe('remote-audio log', () => {
  it('keeps remote-audio records with the page time, and limits the repeating failures to one a second', () => {
    const r = recorder();
    r.at(100);
    r.diag.onTrace('playback', 'audio_el_canplay', { paneIdx: 1, v: 'theirs' });
    r.diag.onTrace('playback', 'audio_el_waiting', { paneIdx: 1 });
    for (const name of ['remote_audio_mse_append_failed', 'remote_audio_mse_parser_error', 'remote_audio_mse_fragment_feed_failed']) {
      r.at(200);
      r.diag.onTrace('playback', name, {});
      r.at(1_199);
      r.diag.onTrace('playback', name, {});
      r.at(1_200);
      r.diag.onTrace('playback', name, {});
    }
    const log = get(r.diag.remoteAudioEvents);
    expect(log[0]).toEqual({ ts: 1_000_100, elapsedMs: 100, kind: 'playback:audio_el_canplay', data: { paneIdx: 1, v: '?', b: r.diag.pageLoadId } });
    expect(log.map((e) => e.kind.split(':')[1])).toEqual([
      'audio_el_canplay',
      'remote_audio_mse_append_failed',
      'remote_audio_mse_append_failed',
      'remote_audio_mse_parser_error',
      'remote_audio_mse_parser_error',
      'remote_audio_mse_fragment_feed_failed',
      'remote_audio_mse_fragment_feed_failed',
    ]);
  });

  it('holds the last fifty', () => {
    const r = recorder();
    for (let i = 0; i < 60; i++) r.diag.onTrace('playback', 'remote_audio_mse_evicted', { i });
    const log = get(r.diag.remoteAudioEvents);
    expect(log).toHaveLength(50);
    expect(log[0].data.i).toBe(10);
  });
});

describe('short URL form', () => {
  it.each([
    ['https://store.example.com/bucket/key.mp4?sig=x', 'store.example.com/bucket/…'],
    ['https://store.example.com', 'store.example.com/…'],
    ['', '<none>'],
    ['bucket/key.mp4', '<invalid>'],
  ])('%s → %s', (url, short) => expect(shortUrl(url)).toBe(short));
});
