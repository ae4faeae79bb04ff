import { readFileSync } from 'node:fs';
import { createFile, MP4BoxBuffer } from 'mp4box';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeAudioElement, FakeMediaSource, type FakeSourceBuffer } from '../../../test/fakeAudio';
import { installFakeCore, settle } from '../../../test/fakeCore';
import { packRemoteRange } from '../../../test/fakeMediaCore.mjs';
import { mediaFixtures } from '../../../test/media';
import { moovEnd } from '../mp4';
import { announcedCodec, RemoteAudioMse } from './remoteAudioMse';

type Trace = [string, Record<string, unknown>];

async function fixtureBytes(name: 'tone-steps' | 'video-only') {
  const bytes = new Uint8Array(readFileSync((await mediaFixtures(name))[name]));
  return { bytes, initLen: moovEnd(bytes) };
}

function open() {
  const traces: Trace[] = [];
  const el = new FakeAudioElement();
  el.setAttribute('crossorigin', 'anonymous');
  const player = new RemoteAudioMse({
    el: el as unknown as HTMLMediaElement,
    src: 'https://store.test/day1/a.mp4?sig=x',
    trace: (name, props) => traces.push([name, props]),
  });
  const ms = FakeMediaSource.instances[FakeMediaSource.instances.length - 1];
  const names = () => traces.map(([n]) => n);
  return { player, el, ms, traces, names };
}

/** Resolves once the source buffer has stopped updating and nothing is left to append. */
async function drained(player: RemoteAudioMse) {
  for (let i = 0; i < 1000; i++) {
    await settle();
    const sb = player.sourceBuffer as unknown as FakeSourceBuffer | null;
    if (sb && !sb.updating && !player.appending && player.appendQueue.length === 0) return;
  }
  throw new Error('the append queue never drained');
}

beforeEach(() => {
  FakeMediaSource.instances.length = 0;
  FakeMediaSource.supported = (mime) => mime.startsWith('audio/mp4');
  vi.stubGlobal('MediaSource', FakeMediaSource);
  vi.spyOn(URL, 'createObjectURL').mockReturnValue('blob:app://localhost/ms-1');
  vi.spyOn(URL, 'revokeObjectURL').mockReturnValue(undefined);
});

afterEach(() => vi.useRealTimers());

describe('RemoteAudioMse', () => {
  it.each([
    ['mp4a', 'mp4a.40.2'],
    ['MP4A', 'mp4a.40.2'],
    ['mp4a.40', 'mp4a.40.2'],
    ['MP4A.40', 'mp4a.40.2'],
    ['mp4a.40.5', 'mp4a.40.5'],
    ['opus', 'opus'],
  ])('announces codec %s as %s', (raw, announced) => {
    expect(announcedCodec(raw)).toBe(announced);
  });

  it('points the element at its media source without crossorigin, and gives it back on destroy', async () => {
    const { player, el, ms } = open();
    await settle();
    expect(el.getAttribute('crossorigin')).toBeNull();
    expect(el.src).toBe('blob:app://localhost/ms-1');
    expect(el.loads).toBe(1);
    ms.open();
    player.destroy();
    expect(ms.ended).toBe(true);
    expect(el.src).toBe('');
    expect(el.paused).toBe(true);
    expect(URL.revokeObjectURL).toHaveBeenCalledWith('blob:app://localhost/ms-1');
    player.feedFragment(1, new Uint8Array(10), 0);
    expect(player.syntheticOffset).toBe(0);
  });

  it('appends the audio init segment, then every media segment, fed before the source opened', async () => {
    const { bytes, initLen } = await fixtureBytes('tone-steps');
    const { player, ms, names, traces } = open();
    player.feedInitSegment(bytes.subarray(0, initLen));
    player.feedFragment(-100000, bytes.subarray(initLen), initLen);
    await settle();
    // Nothing can be appended before "sourceopen": the segments wait.
    expect(ms.sourceBuffers).toEqual([]);
    expect(player.appendQueue.length).toBeGreaterThan(2);

    ms.open();
    await drained(player);
    const sb = ms.sourceBuffers[0];
    expect(sb.mime).toBe('audio/mp4; codecs="mp4a.40.2"');
    expect(sb.mode).toBe('segments');
    const appended = sb.ops.filter((o) => o.op === 'append');
    const emitted = traces.filter(([n]) => n === 'remote_audio_mse_segment_emitted');
    expect(appended.length).toBe(emitted.length + 1);
    // The init segment comes first and holds the audio track only.
    const first = appended[0].op === 'append' ? appended[0].bytes : new Uint8Array();
    expect(String.fromCharCode(...first.subarray(4, 8))).toBe('ftyp');
    expect(emitted.at(-1)?.[1].isLast).toBe(true);
    const built = traces.find(([n]) => n === 'remote_audio_mse_audio_init_built')?.[1];
    expect(built?.trackCount).toBe(1);
    expect(names()).not.toContain('remote_audio_mse_append_failed');
    expect(names().filter((n) => n === 'remote_audio_mse_source_buffer_open')).toHaveLength(1);
  });

  it('opens no source buffer for a file without sound', async () => {
    const { bytes, initLen } = await fixtureBytes('video-only');
    const { player, ms, traces } = open();
    ms.open();
    player.feedInitSegment(bytes.subarray(0, initLen));
    player.feedFragment(-100000, bytes.subarray(initLen), initLen);
    await settle();
    expect(traces.find(([n]) => n === 'remote_audio_mse_no_audio_track')?.[1]).toEqual({ trackCount: 1 });
    expect(ms.sourceBuffers).toEqual([]);
    expect(player.segmenting).toBe(false);
  });

  it('traces an unsupported type and appends nothing', async () => {
    FakeMediaSource.supported = () => false;
    const { bytes, initLen } = await fixtureBytes('tone-steps');
    const { player, ms, traces } = open();
    ms.open();
    player.feedInitSegment(bytes.subarray(0, initLen));
    await settle();
    expect(traces.find(([n]) => n === 'remote_audio_mse_mime_unsupported')?.[1]).toEqual({
      mime: 'audio/mp4; codecs="mp4a.40.2"',
    });
    expect(ms.sourceBuffers).toEqual([]);
  });

  it('feeds an index once', async () => {
    const { bytes, initLen } = await fixtureBytes('tone-steps');
    const { player } = open();
    player.feedInitSegment(bytes.subarray(0, initLen));
    const chunk = bytes.subarray(initLen, initLen + 4000);
    player.feedFragment(3, chunk, initLen);
    player.feedFragment(3, chunk, initLen);
    expect(player.syntheticOffset).toBe(initLen + 4000);
  });

  describe('draining', () => {
    async function withQueuedSegments() {
      const rig = open();
      const { bytes, initLen } = await fixtureBytes('tone-steps');
      rig.ms.open();
      rig.player.feedInitSegment(bytes.subarray(0, initLen));
      await drained(rig.player);
      const sb = rig.ms.sourceBuffers[0];
      sb.ops.length = 0;
      return { ...rig, sb, feed: () => rig.player.feedFragment(-100000, bytes.subarray(initLen), initLen) };
    }

    it('removes audio up to 5 s before the play position before appending, when 20 s lie behind', async () => {
      const { player, el, sb, feed, traces } = await withQueuedSegments();
      el.currentTime = 20;
      sb.setBuffered([[0, 25]]);
      feed();
      await drained(player);
      expect(sb.ops[0]).toEqual({ op: 'remove', start: 0, end: 15 });
      expect(sb.ops.slice(1).every((o) => o.op === 'append')).toBe(true);
      expect(traces.find(([n]) => n === 'remote_audio_mse_evicted')?.[1]).toEqual({
        evictTo: 15,
        ct: 20,
        oldestEnd: 0,
        newestEnd: 25,
      });
    });

    it('keeps a segment refused for quota at the front and removes up to 1 s before the play position', async () => {
      const { player, el, sb, feed, names } = await withQueuedSegments();
      el.currentTime = 10;
      sb.setBuffered([[5, 12]]);
      sb.quotaErrors = 1;
      const queuedFirst = () => player.appendQueue[0];
      feed();
      const refused = queuedFirst();
      await drained(player);
      expect(sb.ops[0]).toEqual({ op: 'remove', start: 0, end: 9 });
      expect(sb.ops[1]).toEqual({ op: 'append', bytes: refused });
      expect(names()).toContain('remote_audio_mse_quota_evict');
      expect(names()).not.toContain('remote_audio_mse_append_failed');
    });

    it('never starts an append or a removal while the buffer is updating', async () => {
      const { player, el, sb, feed, names } = await withQueuedSegments();
      // Eviction and quota removals interleave with appends; the fake throws on any overlap.
      el.currentTime = 30;
      sb.setBuffered([[0, 31]]);
      sb.quotaErrors = 2;
      feed();
      await drained(player);
      expect(names()).not.toContain('remote_audio_mse_append_failed');
      expect(names()).not.toContain('remote_audio_mse_evict_failed');
      expect(sb.ops.filter((o) => o.op === 'remove').length).toBeGreaterThanOrEqual(2);
    });
  });

  describe('pump', () => {
    type Read = [number, number];

    /** A reader of the fixture's bytes that logs every range asked for. */
    function fixtureReader(bytes: Uint8Array) {
      const reads: Read[] = [];
      const read = async (_src: string, start: number, end: number) => {
        reads.push([start, end]);
        return bytes.slice(start, end + 1);
      };
      return { reads, read };
    }

    function openReading(read: (src: string, start: number, end: number) => Promise<Uint8Array>, readAheadSec?: number) {
      const traces: Trace[] = [];
      const el = new FakeAudioElement();
      const player = new RemoteAudioMse({
        el: el as unknown as HTMLMediaElement,
        src: 'file:///day1/a.mp4',
        trace: (name, props) => traces.push([name, props]),
        read,
        ...(readAheadSec === undefined ? {} : { readAheadSec }),
      });
      const ms = FakeMediaSource.instances[FakeMediaSource.instances.length - 1];
      return { player, el, ms, traces };
    }

    /** The byte ranges of each track's samples, as the file's own index gives them. */
    function sampleRanges(bytes: Uint8Array): Map<string, Read[]> {
      const file = createFile(true);
      file.appendBuffer(MP4BoxBuffer.fromArrayBuffer(bytes.slice().buffer, 0));
      file.flush();
      const info = file.getInfo();
      const ranges = new Map<string, Read[]>();
      for (const [kind, tracks] of [['video', info.videoTracks], ['audio', info.audioTracks]] as const) {
        const samples = tracks.flatMap((t) => file.getTrackSamplesInfo(t.id) ?? []);
        ranges.set(kind, samples.map((s) => [s.offset, s.offset + s.size - 1]));
      }
      return ranges;
    }

    async function appendedAfter(feed: (rig: ReturnType<typeof openReading>) => Promise<void>, bytes: Uint8Array) {
      const rig = openReading(fixtureReader(bytes).read);
      rig.ms.open();
      await feed(rig);
      await drained(rig.player);
      return rig.ms.sourceBuffers[0].ops.map((o) => (o.op === 'append' ? o.bytes : o));
    }

    it('reads no byte of the pictures interleaved with the sound, and appends what the whole file gave', async () => {
      const { bytes, initLen } = await fixtureBytes('tone-steps');
      const ranges = sampleRanges(bytes);
      const video = ranges.get('video')!;
      const audio = ranges.get('audio')!;
      // The fixture interleaves: sound lies between pictures of the same file.
      expect(audio.some(([s]) => video.some(([vs]) => vs < s)) && audio.some(([, e]) => video.some(([, ve]) => ve > e))).toBe(true);

      const { reads, read } = fixtureReader(bytes);
      const { player, ms, traces } = openReading(read);
      ms.open();
      player.feedInitSegment(bytes.subarray(0, initLen));
      await player.pumpSequentially('file:///day1/a.mp4', bytes.length, initLen);
      await drained(player);

      const overlaps = (a: Read, b: Read) => a[0] <= b[1] && b[0] <= a[1];
      expect(reads.filter((r) => video.some((v) => overlaps(r, v)))).toEqual([]);
      expect(audio.every((a) => reads.some((r) => r[0] <= a[0] && a[1] <= r[1]))).toBe(true);
      expect(traces.at(-1)).toEqual(['remote_audio_mse_seq_pump_done', { chunksFed: 1, pos: bytes.length }]);

      const lazy = ms.sourceBuffers[0].ops.map((o) => (o.op === 'append' ? o.bytes : o));
      const whole = await appendedAfter(async ({ player: p }) => {
        p.feedInitSegment(bytes.subarray(0, initLen));
        p.feedFragment(-100000, bytes.subarray(initLen), initLen);
      }, bytes);
      expect(lazy.length).toBeGreaterThan(2);
      expect(lazy).toEqual(whole);
    });

    it('reads nothing after the init segment of a file without sound', async () => {
      const { bytes, initLen } = await fixtureBytes('video-only');
      const { reads, read } = fixtureReader(bytes);
      const { player, traces } = openReading(read);
      player.feedInitSegment(bytes.subarray(0, initLen));
      await player.pumpSequentially('file:///day1/a.mp4', bytes.length, initLen);
      expect(reads).toEqual([]);
      expect(traces.at(-1)).toEqual(['remote_audio_mse_seq_pump_done', { chunksFed: 0, pos: initLen }]);
    });

    it('stays the read-ahead in front of the element, and reads on as it plays or seeks', async () => {
      const { bytes, initLen } = await fixtureBytes('tone-steps');
      const { reads, read } = fixtureReader(bytes);
      const { player, el, ms, traces } = openReading(read, 2);
      ms.open();
      player.feedInitSegment(bytes.subarray(0, initLen));
      const pumped = player.pumpSequentially('file:///day1/a.mp4', bytes.length, initLen);
      const done = () => traces.some(([n]) => n === 'remote_audio_mse_seq_pump_done');
      const quiet = async () => {
        let count = -1;
        while (count !== reads.length) {
          count = reads.length;
          for (let i = 0; i < 20; i++) await settle();
        }
        return Math.max(...reads.map(([, e]) => e));
      };
      const firstStop = await quiet();
      expect(done()).toBe(false);
      // What was read before waiting has been fed, so the element has sound to play meanwhile.
      expect(traces.some(([n]) => n === 'remote_audio_mse_segment_emitted')).toBe(true);

      el.currentTime = 1;
      el.dispatchEvent(new Event('timeupdate'));
      const secondStop = await quiet();
      expect(secondStop).toBeGreaterThan(firstStop);
      expect(done()).toBe(false);

      el.currentTime = 7;
      el.dispatchEvent(new Event('seeking'));
      await pumped;
      expect(done()).toBe(true);
    });

    it('ends a pump waiting on the element when destroyed', async () => {
      const { bytes, initLen } = await fixtureBytes('tone-steps');
      const { reads, read } = fixtureReader(bytes);
      const { player, traces } = openReading(read, 1);
      player.feedInitSegment(bytes.subarray(0, initLen));
      const pumped = player.pumpSequentially('file:///day1/a.mp4', bytes.length, initLen);
      while (!traces.some(([n]) => n === 'remote_audio_mse_segment_emitted')) await settle();
      const count = reads.length;
      player.destroy();
      await pumped;
      expect(reads.length).toBe(count);
      expect(traces.map(([n]) => n)).not.toContain('remote_audio_mse_seq_pump_done');
    });

    it.each([
      ['a failed read', () => Promise.reject(new Error('Range fetch failed: 403 Forbidden')), 'Range fetch failed: 403'],
      ['an empty body', () => Promise.resolve(new Uint8Array()), 'empty body'],
    ])('ends at %s with its trace', async (_what, third, error) => {
      const { bytes, initLen } = await fixtureBytes('tone-steps');
      let count = 0;
      const { player, traces } = openReading((_src, start, end) =>
        ++count === 3 ? third() : Promise.resolve(bytes.slice(start, end + 1)),
      );
      player.feedInitSegment(bytes.subarray(0, initLen));
      await player.pumpSequentially('file:///day1/a.mp4', bytes.length, initLen);
      expect(count).toBe(3);
      const failed = traces.at(-1)!;
      expect(failed[0]).toBe('remote_audio_mse_seq_pump_failed');
      expect(failed[1]).toMatchObject({ chunksFed: 0 });
      expect(String(failed[1].error)).toContain(error);
    });

    it('reads a remote file through the core', async () => {
      const { bytes, initLen } = await fixtureBytes('tone-steps');
      const core = installFakeCore({
        range_fetch_remote: ({ start, endInclusive }) =>
          packRemoteRange(`bytes ${start}-${endInclusive}/${bytes.length}`, bytes.slice(start, endInclusive + 1)),
      });
      const { player, traces } = open();
      player.feedInitSegment(bytes.subarray(0, initLen));
      await player.pumpSequentially('https://store.test/day1/a.mp4?sig=x', bytes.length, initLen);
      expect(core.calls.length).toBeGreaterThan(0);
      expect(traces.find(([n]) => n === 'remote_audio_mse_seq_pump_start')).toEqual([
        'remote_audio_mse_seq_pump_start',
        { srcHost: 'store.test/day1/…', totalSize: bytes.length, initSegmentBytes: initLen },
      ]);
      expect(traces.at(-1)).toEqual(['remote_audio_mse_seq_pump_done', { chunksFed: 1, pos: bytes.length }]);
    });
  });
});
