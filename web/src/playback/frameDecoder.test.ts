import { readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeWebCodecs, type FakeScript } from '../../test/FakeVideoDecoder';
import { installFakeCore } from '../../test/fakeCore';
import { localFileHandlers } from '../../test/fakeMediaCore.mjs';
import { fixtureUrl } from '../../test/media';
import { FIXTURES, encode } from '../../test/media/fixtures.mjs';
import { assetUrlPath, convertFileSrc } from '../core';
import { Mp4Parser } from './mp4';
import { onTraceEvent } from '../services/trace';
import {
  FLUSH_AFTER_MS,
  FrameDecoder,
  KEY_READ_HEAD_BYTES,
  OUTPUT_WATCHDOG_MS,
  SHOW_IN_FLIGHT,
  fragmentIndexAt,
  frameOfRank,
  orderForDecoding,
  type DecodeOptions,
  type VideoDecoderClass,
  type EncodedVideoChunkClass,
} from './frameDecoder';
import { probeSource, probeSourceRun, type SourceManifest } from './probe';
import type { RangeReadResult } from './rangeFetch';

// Every fixture runs at 25 fps on a 12800 timescale: frame n is n × 40 ms.
const frameOf = (f: { timestamp: number }) => Math.round(f.timestamp / 40_000);

let hevc: SourceManifest; // all-intra, not H.264: the per-frame path
let gop: SourceManifest; // long-GOP H.264: the pipeline
let intra: SourceManifest; // all-intra H.264: the pipeline too
let gopRun: SourceManifest; // the GOP file three times back to back: 240 frames
let mixed: SourceManifest; // H.264 intra for frames 0–79, then HEVC intra for 80–159
let later: SourceManifest; // long-GOP H.264 with other pictures than `gop`
// Frames 10–39 of `gop`, then 35–39 of `later`: cuts inside a GOP, the second shorter than one.
let cuts: SourceManifest;
let bframes: SourceManifest; // H.264 with two B-frames between references: decoded 0 3 1 2 6 4 5 …
// Frames 10–39 of `bframes`, then 30–34 of it: cuts inside GOPs of reordered frames.
let bframeCuts: SourceManifest;

beforeAll(async () => {
  installFakeCore(localFileHandlers());
  const [h, g, i] = await Promise.all([fixtureUrl('hevc-intra'), fixtureUrl('h264-gop'), fixtureUrl('h264-intra')]);
  hevc = await probeSource(h);
  gop = await probeSource(g);
  intra = await probeSource(i);
  gopRun = await probeSourceRun([g, g, g], [0, 3200, 6400]);
  mixed = await probeSourceRun([i, h], [0, 3200]);
  const t = await fixtureUrl('h264-gop-tc10s');
  later = await probeSource(t);
  cuts = await probeSourceRun([g, t], [0, 1200], [400, 1400], [1200, 200]);
  const b = await fixtureUrl('h264-bframes');
  bframes = await probeSource(b);
  bframeCuts = await probeSourceRun([b, b], [0, 1200], [400, 1200], [1200, 200]);
});

let records: [string, Record<string, unknown>][] = [];
let stopListening = () => {};
beforeEach(() => {
  vi.useFakeTimers();
  records = [];
  stopListening = onTraceEvent((category, name, props) => category === 'decoder' && records.push([name, props]));
});
afterEach(() => {
  stopListening();
  vi.useRealTimers();
});
const traced = (name: string) => records.filter(([n]) => n === name).map(([, props]) => props);

/** Lets promise callbacks run (no timers) until `check` holds. */
async function until(check: () => boolean, what = 'the condition'): Promise<void> {
  for (let i = 0; i < 20_000 && !check(); i++) await Promise.resolve();
  if (!check()) throw new Error(`never reached ${what}`);
}

/**
 * Fragment reads from the fixture files in memory: counted by byte offset, and able to hold a
 * read back, fail it, or pad it with a `free` box (to fill the fragment cache).
 */
function memoryReads({ padBytes = 0 } = {}) {
  const files = new Map<string, Buffer>();
  const reads: number[] = [];
  /** Every read as [file, first byte, last byte]. */
  const ranges: [string, number, number][] = [];
  const held = new Map<number, Promise<void>>();
  const releases = new Map<number, () => void>();
  const failures = new Map<number, number>();
  const pad = Buffer.alloc(padBytes);
  if (padBytes) {
    pad.writeUInt32BE(padBytes, 0);
    pad.write('free', 4, 'latin1');
  }
  return {
    reads,
    ranges,
    readsAt: (offset: number) => reads.filter((r) => r === offset).length,
    hold(offset: number) {
      held.set(offset, new Promise<void>((release) => releases.set(offset, release)));
    },
    release(offset: number) {
      held.delete(offset);
      releases.get(offset)?.();
    },
    fail(offset: number, times = 1) {
      failures.set(offset, times);
    },
    async fetch(src: string, start: number, end: number): Promise<RangeReadResult> {
      reads.push(start);
      ranges.push([src, start, end]);
      await held.get(start);
      const left = failures.get(start) ?? 0;
      if (left > 0) {
        failures.set(start, left - 1);
        throw `read ${end - start + 1} bytes from fixture: Input/output error (os error 5)`;
      }
      let file = files.get(src);
      if (!file) files.set(src, (file = readFileSync(assetUrlPath(src)!)));
      const bytes = file.subarray(start, end + 1);
      return { bytes: padBytes ? Buffer.concat([bytes, pad]) : bytes, totalSize: file.length };
    },
  };
}

async function open(manifest: SourceManifest, script: FakeScript = {}, reads = memoryReads()) {
  const codecs = fakeWebCodecs(script);
  const decoder = new FrameDecoder({
    VideoDecoder: codecs.VideoDecoder as unknown as VideoDecoderClass,
    EncodedVideoChunk: codecs.EncodedVideoChunk as unknown as EncodedVideoChunkClass,
    rangeFetch: (src, start, end) => reads.fetch(src, start, end),
  });
  await decoder.configure(manifest);
  const fed = () => codecs.fed.map((c): [number, string] => [frameOf(c), c.type]);
  /** The frame number of a decoded frame, which is then closed as a caller would. */
  const take = async (frame: number | Promise<VideoFrame>, options?: DecodeOptions) => {
    const got = await (typeof frame === 'number' ? decoder.decodeFrameAt(frame, options) : frame);
    got.close();
    return frameOf(got);
  };
  return { decoder, codecs, reads, fed, take };
}

const offsetOf = (m: SourceManifest, fragIdx: number) => m.fragments[fragIdx].byteOffset;

/** What tells one picture from another: the fake decoder gives out the sample it was fed. */
const picture = (frame: VideoFrame) => Buffer.from((frame as unknown as { data: Uint8Array }).data).toString('base64');

/**
 * Plays forward as the player does, asking one frame further each tick up to `lastFrame`: what
 * was shown, in order, with the frame asked for at the time.
 */
async function playForward(decoder: FrameDecoder, lastFrame: number, ticks: number) {
  const shown: { number: number; asked: number; picture: string }[] = [];
  let last = -1;
  for (let tick = 0; tick < ticks && last < lastFrame; tick++) {
    const asked = Math.min(tick, lastFrame);
    await vi.advanceTimersByTimeAsync(1);
    const got = decoder.showFrame(asked, last);
    if (!got) continue;
    shown.push({ number: got.number, asked, picture: picture(got.frame) });
    got.frame.close();
    last = got.number;
  }
  return shown;
}

describe('fragmentIndexAt and the frame grid', () => {
  it.each([
    [[], 5, -1],
    [[10, 20, 30], 3, 0],
    [[10, 20, 30], 10, 0],
    [[10, 20, 30], 19, 0],
    [[10, 20, 30], 20, 1],
    [[10, 20, 30], 29, 1],
    [[10, 20, 30], 30, 2],
    [[10, 20, 30], 1000, 2],
    [[0, 25, 25, 50], 30, 2],
  ])('fragments at %j: frame %i lies in fragment %i', (starts, frame, idx) => {
    expect(fragmentIndexAt(starts.map((startFrame) => ({ startFrame })), frame)).toBe(idx);
  });

  it('knows each frame’s key frame and the last frame', async () => {
    const { decoder } = await open(gopRun);
    expect([0, 24, 25, 79, 80, 104, 239, 500].map((f) => decoder.keyframeAtOrBefore(f))).toEqual([0, 0, 25, 75, 80, 80, 235, 235]);
    expect(decoder.lastRunFrame).toBe(239);
  });
});

describe('configure', () => {
  it('fails for a manifest without video, and for a codec the runtime cannot decode', async () => {
    await expect(open({ ...gop, video: null })).rejects.toThrow('Source manifest has no video track');
    await expect(open(gop, { unsupported: [gop.video!.codec] })).rejects.toThrow(
      `VideoDecoder reports codec ${gop.video!.codec} is not supported`,
    );
  });

  it('fails without WebCodecs', async () => {
    await expect(new FrameDecoder().configure(gop)).rejects.toThrow('WebCodecs VideoDecoder is unavailable in this runtime');
  });
});

describe.each([0, 4])('FrameDecoder with a decoder that holds %i frames back', (delay) => {
  const settleFlushTimer = async <T,>(promise: Promise<T>) => {
    if (delay > 0) await vi.advanceTimersByTimeAsync(FLUSH_AFTER_MS);
    return promise;
  };

  describe('per-frame path', () => {
    it('feeds one chunk per request when stepping through all-intra material', async () => {
      const { take, fed, codecs } = await open(hevc, { delay });
      expect(await take(0)).toBe(0);
      expect(await take(1)).toBe(1);
      expect(await take(2)).toBe(2);
      expect(fed()).toEqual([
        [0, 'key'],
        [1, 'key'],
        [2, 'key'],
      ]);
      expect(traced('warmup_for_key')).toEqual([]);
      expect(traced('pipeline_engaged')).toEqual([]);
      expect(codecs.openFrames()).toBe(0);
    });

    it('warms up from the key frame for a long-GOP frame and hands out only the target', async () => {
      const { decoder, fed, codecs } = await open(gop, { delay });
      const frame = await settleFlushTimer(decoder.decodeFrameAt(12, { forcePerFrame: true }));
      expect(frameOf(frame)).toBe(12);
      expect(fed()).toEqual([[0, 'key'], ...Array.from({ length: 12 }, (_, i) => [i + 1, 'delta'])]);
      expect(traced('warmup_for_key')).toEqual([{ fragIdx: 0, keyIdx: 0, targetSampleIdx: 12, warmupCount: 12 }]);
      expect(codecs.openFrames()).toBe(1);
      frame.close();
      expect(codecs.openFrames()).toBe(0);
    });

    it('lets an earlier request go when a newer one comes, during the read or after it', async () => {
      const { decoder, reads, take } = await open(hevc, { delay });
      reads.hold(offsetOf(hevc, 1));
      const first = decoder.decodeFrameAt(30);
      const second = decoder.decodeFrameAt(31);
      reads.release(offsetOf(hevc, 1));
      await expect(first).rejects.toThrow('Superseded during fetch');
      expect(await take(second)).toBe(31);
      expect(reads.readsAt(offsetOf(hevc, 1))).toBe(1);

      if (delay === 0) return; // the frame comes out at once: nothing to overtake
      const gopDecoder = await open(gop, { delay });
      const waiting = gopDecoder.decoder.decodeFrameAt(12, { forcePerFrame: true });
      await until(() => gopDecoder.codecs.fed.length === 13, 'the target fed');
      const newer = gopDecoder.decoder.decodeFrameAt(20, { forcePerFrame: true });
      await expect(waiting).rejects.toThrow('Superseded by newer request');
      expect(await gopDecoder.take(settleFlushTimer(newer))).toBe(20);
    });

    it('decodes a frame before the first fragment from it, and one past the end as the last frame', async () => {
      const { take } = await open(hevc, { delay });
      expect(await take(-5)).toBe(0);
      expect(await take(500)).toBe(79);
      expect(await take(79)).toBe(79);
    });

    it('flushes out a frame still held 100 ms after its last chunk', async () => {
      if (delay === 0) return;
      const { decoder, codecs } = await open(gop, { delay });
      let settled = false;
      const request = decoder.decodeFrameAt(12, { forcePerFrame: true }).finally(() => (settled = true));
      await until(() => codecs.fed.length === 13, 'the target fed');
      await vi.advanceTimersByTimeAsync(FLUSH_AFTER_MS - 1);
      expect(settled).toBe(false);
      codecs.decoders[0].decodeQueueSize = 1; // still decoding: not stuck
      await vi.advanceTimersByTimeAsync(FLUSH_AFTER_MS);
      expect(codecs.flushes()).toBe(0);
      codecs.decoders[0].decodeQueueSize = 0;
      await vi.advanceTimersByTimeAsync(10);
      expect(frameOf(await request)).toBe(12);
      expect(codecs.flushes()).toBe(1);
    });
  });

  describe('pipelined path', () => {
    it('engages for long-GOP material and for H.264', async () => {
      const long = await open(gop, { delay });
      expect(await long.take(0)).toBe(0);
      const lone = await open(intra, { delay });
      expect(await lone.take(0)).toBe(0);
      expect(traced('pipeline_engaged')).toEqual([
        { codec: gop.video!.codec, reason: 'long-gop' },
        { codec: intra.video!.codec, reason: 'h264-lone-key' },
      ]);
    });

    it('answers a frame it still has without feeding the decoder', async () => {
      const { take, codecs } = await open(gop, { delay });
      expect(await take(5)).toBe(5);
      const fedBefore = codecs.fed.length;
      expect(await take(5)).toBe(5);
      expect(await take(4)).toBe(4);
      expect(codecs.fed.length).toBe(fedBefore);
    });

    it('keeps 16 decoded frames, dropping the least recently used', async () => {
      const { take, fed, codecs } = await open(gop, { delay });
      expect(await take(0)).toBe(0);
      // Frames 0–16 have come out by the time this one does: 0 is pushed out.
      expect(await take(8 + delay)).toBe(8 + delay);
      const fedBefore = codecs.fed.length;
      expect(await take(1)).toBe(1);
      expect(codecs.fed.length).toBe(fedBefore);
      expect(await take(0)).toBe(0);
      expect(fed().slice(fedBefore)[0]).toEqual([0, 'key']);
    });

    it('goes on feeding for a request 60 frames ahead of the cursor, and re-seeks for one 61 ahead', async () => {
      for (const ahead of [60, 61]) {
        const { decoder, reads, take, fed, codecs } = await open(gopRun, { delay });
        expect(await take(0)).toBe(0);
        // Frames 80–104: the second file's first fragment (the bytes of fragment 0, read anew).
        const held = offsetOf(gopRun, 4);
        reads.hold(held);
        expect(await take(60)).toBe(60);
        const waiting = decoder.decodeFrameAt(85);
        // The feed stops at frame 80, whose fragment is still being read.
        await until(() => frameOf(codecs.fed[codecs.fed.length - 1]) === 79, 'frame 79 fed');
        const far = decoder.decodeFrameAt(80 + ahead);
        if (ahead === 61) {
          await expect(waiting).rejects.toThrow('Superseded by seek');
          expect(await take(far)).toBe(141);
          expect(fed().find(([f]) => f > 79)).toEqual([130, 'key']);
        } else {
          reads.release(held);
          expect(await take(waiting)).toBe(85);
          expect(await take(far)).toBe(140);
          expect(fed().map(([f]) => f)).toEqual(Array.from({ length: codecs.fed.length }, (_, i) => i));
        }
        reads.release(held);
      }
    });

    it('resolves the last frame of the file and clamps beyond it', async () => {
      for (const manifest of [gop, intra]) {
        const { take } = await open(manifest, { delay });
        expect(await take(79)).toBe(79);
        expect(await take(500)).toBe(79);
      }
    });

    it('flushes and switches configuration where a run moves to another clip', async () => {
      const { take, codecs } = await open(mixed, { delay });
      for (let f = 70; f <= 95; f++) expect(await take(f)).toBe(f);
      const hevcDecoder = codecs.decoders.find((d) => (d.configs[0] as { codec: string }).codec.startsWith('hev1'))!;
      const onHevc = codecs.fed.filter((c) => c.decoder === hevcDecoder.index);
      expect(onHevc.map((c) => frameOf(c))[0]).toBe(80);
      expect(onHevc[0].type).toBe('key');
      expect(codecs.fed.filter((c) => frameOf(c) >= 80).every((c) => c.decoder === hevcDecoder.index)).toBe(true);
      expect(traced('reconfigured_at_boundary').map((r) => [r.toConfigIdx, r.fragIdx])).toEqual([
        [0, 2],
        [1, 4],
      ]);
    });
  });

  it('recreates the decoder after an error, and serves the next request', async () => {
    for (const [manifest, options] of [
      [hevc, {}],
      [gop, {}],
      [gop, { forcePerFrame: true }],
    ] as const) {
      let failures = 1;
      const { decoder, take, codecs } = await open(manifest, {
        delay,
        failOn: (c) => (frameOf(c) === 3 && failures-- > 0 ? 'Decoding error.' : undefined),
      });
      const failed = decoder.decodeFrameAt(3, options);
      await expect(failed).rejects.toThrow(manifest === hevc || options.forcePerFrame ? 'Decoding error.' : 'Superseded by seek');
      expect(await take(settleFlushTimer(decoder.decodeFrameAt(3, options)))).toBe(3);
      expect(codecs.decoders).toHaveLength(2);
    }
    expect(traced('error').map((r) => r.message)).toEqual(['Decoding error.', 'Decoding error.', 'Decoding error.']);
    expect(traced('recreated_after_error')).toHaveLength(3);
  });

  it('lets the waiters of a failed read go, and reads again for the next request', async () => {
    const perFrame = await open(hevc, { delay });
    perFrame.reads.fail(offsetOf(hevc, 1));
    await expect(perFrame.decoder.decodeFrameAt(30)).rejects.toThrow('Input/output error');
    expect(await perFrame.take(30)).toBe(30);
    expect(perFrame.reads.readsAt(offsetOf(hevc, 1))).toBe(2);

    // The pipeline's prefetch of fragment 2 fails first, then its own read of it.
    const piped = await open(gop, { delay });
    piped.reads.fail(offsetOf(gop, 2), 2);
    expect(await piped.take(0)).toBe(0);
    await expect(piped.decoder.decodeFrameAt(50)).rejects.toThrow('Input/output error');
    expect(await piped.take(50)).toBe(50);
    expect(piped.reads.readsAt(offsetOf(gop, 2))).toBe(3);
  });

  it('reads a fragment once for every request that needs it', async () => {
    const { decoder, reads, take } = await open(gop, { delay });
    reads.hold(offsetOf(gop, 0));
    const first = decoder.decodeFrameAt(3);
    const second = decoder.decodeFrameAt(3 + 2);
    reads.release(offsetOf(gop, 0));
    expect([await take(first), await take(second)]).toEqual([3, 5]);
    expect(reads.readsAt(offsetOf(gop, 0))).toBe(1);
  });

  it('lets a request go after three seconds without output', async () => {
    for (const [manifest, options] of [
      [gop, {}],
      [hevc, {}],
    ] as const) {
      const { decoder, take } = await open(manifest, { delay, swallow: (c) => frameOf(c) === 2 });
      const lost = decoder.decodeFrameAt(2, options);
      const rejected = expect(lost).rejects.toThrow('Superseded: no decoder output within 3000 ms');
      await vi.advanceTimersByTimeAsync(OUTPUT_WATCHDOG_MS);
      await rejected;
      expect(await take(settleFlushTimer(decoder.decodeFrameAt(4, options)))).toBe(4);
    }
    expect(traced('output_watchdog')).toHaveLength(2);
  });

  it('leaves no frame open once closed', async () => {
    const { decoder, reads, take, codecs } = await open(gopRun, { delay });
    for (const f of [0, 5, 10, 40]) expect(await take(f)).toBe(f);
    reads.hold(offsetOf(gopRun, 6));
    const waiting = decoder.decodeFrameAt(160);
    await until(() => reads.reads.includes(offsetOf(gopRun, 6)), 'the read under way');
    decoder.close();
    await expect(waiting).rejects.toThrow('Superseded by seek');
    reads.release(offsetOf(gopRun, 6));
    await vi.advanceTimersByTimeAsync(OUTPUT_WATCHDOG_MS);
    expect(codecs.openFrames()).toBe(0);
    expect(codecs.decoders.every((d) => d.state === 'closed')).toBe(true);
    await expect(decoder.decodeFrameAt(0)).rejects.toThrow('Decoder closed');

    const perFrame = await open(gop, { delay: delay + 100 });
    const open1 = perFrame.decoder.decodeFrameAt(12, { forcePerFrame: true });
    await until(() => perFrame.codecs.fed.length === 13, 'the target fed');
    perFrame.decoder.close();
    await expect(open1).rejects.toThrow('Decoder closed');
    expect(perFrame.codecs.openFrames()).toBe(0);
  });
});

describe('a decoder that holds more frames than the pipeline feeds ahead', () => {
  it('is flushed once the feed stops: at once for all-intra material, after 100 ms for long-GOP', async () => {
    const stepping = await open(intra, { delay: 12 });
    for (let f = 0; f <= 30; f++) {
      let settled = false;
      const request = stepping.decoder.decodeFrameAt(f).finally(() => (settled = true));
      for (let ms = 0; !settled && ms < 50; ms++) await vi.advanceTimersByTimeAsync(1);
      expect(await stepping.take(request)).toBe(f);
    }
    expect(stepping.fed().every(([, type]) => type === 'key')).toBe(true);

    const flushesForIntra = traced('stall_flush').length;
    expect(flushesForIntra).toBeGreaterThan(0);
    const { decoder, codecs } = await open(gop, { delay: 12 });
    let settled = false;
    const request = decoder.decodeFrameAt(3).finally(() => (settled = true));
    await until(() => codecs.fed.length === 12, 'the feed up to frame 11');
    await vi.advanceTimersByTimeAsync(FLUSH_AFTER_MS - 1);
    expect(settled).toBe(false);
    // A decoder still busy with its queue is left to it.
    codecs.decoders[0].decodeQueueSize = 2;
    await vi.advanceTimersByTimeAsync(FLUSH_AFTER_MS);
    expect(settled).toBe(false);
    codecs.decoders[0].decodeQueueSize = 0;
    await vi.advanceTimersByTimeAsync(10);
    expect(frameOf(await request)).toBe(3);
    expect(traced('stall_flush')).toHaveLength(flushesForIntra + 1);
  });
});

describe('playing: frames shown from what the decoder has given out', () => {
  /** Asks for `frame` as a playing tick does, after letting the decoder work; answers the number shown. */
  async function tick(decoder: FrameDecoder, frame: number, shown: number): Promise<number> {
    await vi.advanceTimersByTimeAsync(1);
    const got = decoder.showFrame(frame, shown);
    if (!got) return shown;
    got.frame.close();
    return got.number;
  }

  it('keeps a decoder that holds frames back fed from its outputs, with no flush and never ahead of the show', async () => {
    for (const manifest of [intra, gop]) {
      const { decoder, codecs, fed } = await open(manifest, { delay: 5 });
      const shownAt: number[] = [];
      let shown = -1;
      for (let f = 0; f < 70; f++) {
        shown = await tick(decoder, f, shown);
        shownAt.push(shown);
      }
      // Every frame is shown on its own tick once the decoder has started: it was decoded ahead.
      expect(shownAt.slice(5)).toEqual(Array.from({ length: 65 }, (_, i) => i + 5));
      expect(codecs.flushes()).toBe(0);
      expect(traced('stall_flush')).toEqual([]);
      expect(fed().map(([f]) => f)).toEqual(Array.from({ length: codecs.fed.length }, (_, i) => i));
      expect(codecs.fed.length).toBeLessThanOrEqual(70 + SHOW_IN_FLIGHT);
      decoder.close();
      expect(codecs.openFrames()).toBe(0);
    }
  });

  it('goes on from the latest key frame already due when the show has run ahead of the feed', async () => {
    for (const [manifest, key] of [
      [intra, 40],
      [gop, 25],
    ] as const) {
      const { decoder, fed } = await open(manifest);
      let shown = await tick(decoder, 0, -1);
      await until(() => fed().length === 9, 'the feed 8 frames ahead');
      shown = await tick(decoder, 40, shown);
      for (let i = 0; i < 20 && shown !== 40; i++) shown = await tick(decoder, 40, shown);
      expect(shown).toBe(40);
      // Frames 9 up to the key frame are never fed: they are past before they could be shown.
      expect(fed().slice(0, 10).map(([f]) => f)).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, key]);
      expect(fed()[9]).toEqual([key, 'key']);
      expect(traced('feed_caught_up').at(-1)).toEqual({ from: 9, to: key });
      decoder.close();
    }
  });

  it('flushes a decoder that holds more than it is fed ahead once nothing comes out, then feeds it further ahead', async () => {
    const { decoder, codecs } = await open(intra, { delay: 12 });
    expect(decoder.showFrame(0)).toBeNull();
    await until(() => codecs.fed.length === SHOW_IN_FLIGHT, 'the feed up to its limit');
    await vi.advanceTimersByTimeAsync(FLUSH_AFTER_MS - 1);
    expect(codecs.flushes()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(codecs.flushes()).toBe(1);
    let shown = await tick(decoder, 0, -1);
    expect(shown).toBe(0);
    // Allowed what it held and a few more, it gives frames out without another flush, each
    // at the latest one tick after its time (the ask for it feeds the chunk that releases it).
    for (let f = 1; f < 60; f++) shown = await tick(decoder, f, shown);
    expect(shown).toBeGreaterThanOrEqual(58);
    expect(codecs.flushes()).toBe(1);
    decoder.close();
  });

  it('tells a failed read and a silent decoder once each, to the next frame asked for', async () => {
    const reads = memoryReads();
    reads.fail(offsetOf(intra, 0));
    const failing = await open(intra, {}, reads);
    let shown = -1;
    const faults: string[] = [];
    for (let f = 0; f < 40; f++) {
      try {
        shown = await tick(failing.decoder, f, shown);
      } catch (err) {
        faults.push(String((err as Error).message));
      }
    }
    expect(faults).toHaveLength(1);
    expect(faults[0]).toContain('Input/output error');
    // The next ask read the fragment again and played on.
    expect(shown).toBe(39);
    failing.decoder.close();

    const silent = await open(intra, { swallow: () => true });
    expect(silent.decoder.showFrame(0)).toBeNull();
    await vi.advanceTimersByTimeAsync(OUTPUT_WATCHDOG_MS);
    expect(() => silent.decoder.showFrame(1)).toThrow('Superseded: no decoder output');
    expect(silent.decoder.showFrame(1)).toBeNull();
    silent.decoder.close();
  });
});

describe('frames of a stream that reorders them', () => {
  // cts and dts in frames, in the order the file keeps the samples (decode order).
  const gopOf = (cts: number[]) => cts.map((c, dts) => ({ cts: c + 1, dts, key: dts === 0 }));
  it.each([
    ['no B-frames', gopOf([0, 1, 2, 3, 4]), { startFrame: 10 }, [10, 11, 12, 13, 14]],
    ['a GOP with two B-frames between references', gopOf([0, 3, 1, 2, 6, 4, 5]), { startFrame: 25 }, [25, 28, 26, 27, 31, 29, 30]],
    ['the same GOP cut after its second frame', gopOf([0, 3, 1, 2, 6, 4, 5]), { startFrame: 100, leadFrames: 2 }, [null, 101, null, 100, 104, 102, 103]],
  ])('%s: each sample fed in decode order shows its presentation frame', (_, samples, fragment, frames) => {
    const ordered = orderForDecoding(samples);
    expect(ordered.samples.map((s) => s.dts)).toEqual(samples.map((s) => s.dts));
    expect(ordered.samples.map((s) => frameOfRank(fragment, s.rank))).toEqual(frames);
    expect(ordered.byRank.map((j) => ordered.samples[j].cts)).toEqual(samples.map((s) => s.cts).sort((a, b) => a - b));
  });

  it('feeds by decode time whatever order the samples come in', () => {
    const shuffled = [2, 0, 3, 1].map((dts) => ({ dts, cts: [0, 2, 1, 3][dts] }));
    expect(orderForDecoding(shuffled).samples.map((s) => [s.dts, s.rank])).toEqual([
      [0, 0],
      [1, 2],
      [2, 1],
      [3, 3],
    ]);
  });

  /** Frame n's picture: the n-th sample by presentation time, read from the file by the parser alone. */
  let shown: string[] = [];
  beforeAll(() => {
    const bytes = readFileSync(assetUrlPath(bframes.src)!);
    const parser = new Mp4Parser();
    parser.append(new Uint8Array(bytes), 0);
    const samples = parser.extractSamples(new Map([[bframes.video!.trackId, 1000]])).get(bframes.video!.trackId)!;
    shown = [...samples].sort((a, b) => a.cts - b.cts).map((s) => Buffer.from(s.data).toString('base64'));
    expect(shown.length).toBe(80);
  });

  it.each([
    ['per-frame', 0, { forcePerFrame: true }],
    ['pipelined', 0, {}],
    ['pipelined', 4, {}],
  ])('decodes in decode order and hands out each frame’s own picture: %s, a decoder holding %i back', async (_, delay, options) => {
    const { decoder, codecs, fed } = await open(bframes, { delay });
    for (const f of [2, 0, 1, 3, 26, 27, 79, 40]) {
      const asked = decoder.decodeFrameAt(f, options);
      // A B-frame asked for alone may stay in the decoder until the per-frame path flushes it.
      if (delay > 0 || 'forcePerFrame' in options) await vi.advanceTimersByTimeAsync(FLUSH_AFTER_MS);
      const frame = await asked;
      expect([f, picture(frame)]).toEqual([f, shown[f]]);
      frame.close();
    }
    // Frame 2 (a B-frame) needs the key frame and the P-frame after it decoded first.
    expect(fed().slice(0, 4)).toEqual([
      [0, 'key'],
      [3, 'delta'],
      [1, 'delta'],
      [2, 'delta'],
    ]);
    decoder.close();
    expect(codecs.openFrames()).toBe(0);
  });

  it('plays forward through a run cut inside GOPs, showing each frame’s own picture', async () => {
    for (const delay of [0, 4]) {
      const { decoder, codecs } = await open(bframeCuts, { delay });
      expect(decoder.lastRunFrame).toBe(34);
      const expected = [...shown.slice(10, 40), ...shown.slice(30, 35)];
      const played = await playForward(decoder, 34, 300);
      const numbers = played.map((p) => p.number);
      expect(numbers).toEqual([...new Set(numbers)].sort((a, b) => a - b));
      expect(numbers.at(-1)).toBe(34);
      expect(played.map((p) => [p.number, p.picture])).toEqual(played.map((p) => [p.number, expected[p.number]]));
      decoder.close();
      expect(codecs.openFrames()).toBe(0);
    }
  });
});

describe('a run of clips cut inside a GOP', () => {
  /** The pictures of a file's frames, in order. */
  async function picturesOf(manifest: SourceManifest): Promise<string[]> {
    const { decoder } = await open(manifest);
    const out: string[] = [];
    for (let f = 0; f < 80; f++) {
      const got = await decoder.decodeFrameAt(f, { forcePerFrame: true });
      out.push(picture(got));
      got.close();
    }
    decoder.close();
    return out;
  }

  /** The picture each frame of `cuts` must show. */
  let expected: string[] = [];
  let source = new Map<string, string>();
  beforeAll(async () => {
    const [a, b] = [await picturesOf(gop), await picturesOf(later)];
    expected = [...a.slice(10, 40), ...b.slice(35, 40)];
    source = new Map([...a.map((p, f): [string, string] => [p, `gop ${f}`]), ...b.map((p, f): [string, string] => [p, `later ${f}`])]);
  });
  const named = (pictures: string[]) => pictures.map((p) => source.get(p) ?? 'unknown');

  it.each([
    ['per-frame', 0, { forcePerFrame: true }],
    ['pipelined', 0, {}],
    ['pipelined', 4, {}],
  ])('shows exactly the slices’ frames from their first: %s, a decoder holding %i frames back', async (_, delay, options) => {
    const { decoder, codecs } = await open(cuts, { delay });
    expect(decoder.lastRunFrame).toBe(34);
    const got: string[] = [];
    for (let f = 0; f <= 34; f++) {
      const frame = await decoder.decodeFrameAt(f, options);
      got.push(picture(frame));
      frame.close();
    }
    expect(named(got)).toEqual(named(expected));
    // Decoders are given timestamps that never go negative, nor back but at a key frame.
    const times = codecs.fed.map((c) => c.timestamp);
    expect(times.every((t) => t >= 0)).toBe(true);
    expect(codecs.fed.every((c, k) => k === 0 || c.type === 'key' || c.timestamp > times[k - 1])).toBe(true);
    // Straight to the first frame of each cut, as a seek does.
    for (const f of [30, 0, 31]) {
      const frame = await decoder.decodeFrameAt(f, options);
      expect(named([picture(frame)])).toEqual(named([expected[f]]));
      frame.close();
    }
    decoder.close();
    expect(codecs.openFrames()).toBe(0);
  });

  it('plays through both cuts showing only their frames, the first cut’s last ones in place', async () => {
    for (const delay of [0, 4]) {
      const { decoder, codecs } = await open(cuts, { delay });
      const played = await playForward(decoder, 34, 200);
      for (const { number, asked } of played) expect(number).toBeLessThanOrEqual(asked);
      const shown = new Map(played.map((p) => [p.number, p.picture]));
      expect(played.at(-1)?.number).toBe(34);
      expect(shown.size).toBeGreaterThan(30);
      for (const [n, p] of shown) expect([n, source.get(p)]).toEqual([n, source.get(expected[n])]);
      expect(shown.get(30)).toBe(expected[30]);
      expect(traced('output_watchdog')).toEqual([]);
      decoder.close();
      expect(codecs.openFrames()).toBe(0);
    }
  });
});

describe('the fragment cache', () => {
  it('drops the least recently used fragment beyond 64 MiB', async () => {
    for (const [padBytes, rereads] of [
      [22 << 20, 2],
      [10 << 20, 1],
    ]) {
      const reads = memoryReads({ padBytes });
      const { take } = await open(hevc, {}, reads);
      for (const f of [0, 25, 50]) expect(await take(f)).toBe(f);
      expect(await take(1)).toBe(1);
      expect(reads.readsAt(offsetOf(hevc, 0))).toBe(rereads);
    }
  });
});

describe('key frames alone', () => {
  // 720p with grain: key samples of many kilobytes, where the fixtures' are a few hundred bytes.
  let large: SourceManifest;
  const largePath = join(process.env.VELKORA_MEDIA_DIR ?? '', `key-sized-${process.pid}.mp4`);
  beforeAll(async () => {
    await encode({ ...FIXTURES['h264-gop'], frames: 30, audio: 'none' }, largePath, { width: 1280, height: 720, textured: true });
    installFakeCore(localFileHandlers());
    large = await probeSource(convertFileSrc(largePath));
  });
  afterAll(() => rmSync(largePath, { force: true }));
  /** The pictures of these frames, their fragments read whole; the trace starts afresh after. */
  async function wholeRead(manifest: SourceManifest, frames = manifest.fragments.map((f) => f.startFrame)): Promise<string[]> {
    const { decoder } = await open(manifest);
    const out: string[] = [];
    for (const f of frames) {
      const got = await decoder.decodeFrameAt(f, { forcePerFrame: true });
      out.push(picture(got));
      got.close();
    }
    decoder.close();
    records = [];
    return out;
  }

  it.each([
    ['long-GOP', () => gop],
    ['reordered frames', () => bframes],
    ['a run of files', () => gopRun],
  ])('%s: reads only the moof and the key sample, and decodes the same picture', async (_, which) => {
    const manifest = which();
    const expected = await wholeRead(manifest);
    const reads = memoryReads();
    const { decoder, codecs } = await open(manifest, {}, reads);
    for (const [i, fragment] of manifest.fragments.entries()) {
      const frame = await decoder.decodeFrameAt(fragment.startFrame, { keyFrameOnly: true });
      expect(picture(frame)).toBe(expected[i]);
      frame.close();
      const src = fragment.src ?? manifest.src;
      const file = readFileSync(assetUrlPath(src)!);
      // The key sample follows the moof and its mdat's header.
      const keyEnd = fragment.byteOffset + file.readUInt32BE(fragment.byteOffset) + 8 + codecs.fed.at(-1)!.data.length;
      // A fragment smaller than the first read is read in one go.
      const head = fragment.byteOffset + Math.min(fragment.byteSize, KEY_READ_HEAD_BYTES);
      // (The run's files are one file three times over: a range read for each counts once.)
      const mine = [...new Set(reads.ranges.map((r) => JSON.stringify(r)))]
        .map((r) => JSON.parse(r) as [string, number, number])
        .filter(([s, start]) => s === src && start >= fragment.byteOffset && start < fragment.byteOffset + fragment.byteSize);
      expect(mine.length).toBeGreaterThan(0);
      for (const [, , end] of mine) expect(end).toBeLessThan(Math.max(keyEnd, head));
      expect(mine.reduce((n, [, start, end]) => n + end - start + 1, 0)).toBeLessThanOrEqual(Math.max(keyEnd, head) - fragment.byteOffset);
    }
    expect(traced('fragment_fetch_started')).toEqual([]);
    expect(codecs.fed.every((c) => c.type === 'key')).toBe(true);
    decoder.close();
    expect(codecs.openFrames()).toBe(0);
  });

  it('reads a key sample larger than the first read in two, and one alike in one read sized by it', async () => {
    const [expected] = await wholeRead(large);
    const { decoder } = await open(large);
    for (let round = 0; round < 2; round++) {
      const frame = await decoder.decodeFrameAt(0, { keyFrameOnly: true });
      expect(picture(frame)).toBe(expected);
      frame.close();
    }
    const [first, again] = traced('key_sample_read').filter((r) => r.fragIdx === 0);
    expect(first.keyBytes).toBeGreaterThan(KEY_READ_HEAD_BYTES);
    expect([first.reads, again.reads]).toEqual([2, 1]);
  });

  it('reads the next key sample ahead, in the direction the requests go', async () => {
    const reads = memoryReads();
    const { take } = await open(gop, {}, reads);
    for (const f of [25, 50, 25, 0]) expect(await take(f, { keyFrameOnly: true })).toBe(f);
    // 25, and 50 ahead; 75 ahead; 25 again, and 0 ahead, which the last request finds read.
    expect([0, 1, 2, 3].map((i) => reads.readsAt(offsetOf(gop, i)))).toEqual([1, 2, 1, 1]);
  });

  it('reads whole a fragment whose first frame is not its key sample, and any frame but the first', async () => {
    const expected = await wholeRead(cuts, [0, 12]);
    const reads = memoryReads();
    const { decoder } = await open(cuts, {}, reads);
    for (const [i, f] of [0, 12].entries()) {
      const frame = await decoder.decodeFrameAt(f, { keyFrameOnly: true });
      expect(picture(frame)).toBe(expected[i]);
      frame.close();
    }
    const [first] = cuts.fragments;
    expect(reads.ranges).toContainEqual([first.src, first.byteOffset, first.byteOffset + first.byteSize - 1]);
    expect(traced('key_sample_read').map((r) => r.fragIdx)).not.toContain(0);
  });

  it('flushes a lone key frame only for a decoder that keeps it', async () => {
    const gives = await open(gop, { delay: 0 });
    for (const f of [0, 25, 50]) expect(await gives.take(f, { keyFrameOnly: true })).toBe(f);
    expect(gives.codecs.flushes()).toBe(0);

    const keeps = await open(gop, { delay: 4 });
    let settled = false;
    const first = keeps.decoder.decodeFrameAt(0, { keyFrameOnly: true }).finally(() => (settled = true));
    await until(() => keeps.codecs.fed.length === 1, 'the key frame fed');
    await vi.advanceTimersByTimeAsync(FLUSH_AFTER_MS - 1);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await keeps.take(first)).toBe(0);
    // Known now to keep it: the next one is flushed out at once.
    expect(await keeps.take(25, { keyFrameOnly: true })).toBe(25);
    expect(keeps.codecs.flushes()).toBe(2);
  });
});
