import { readFileSync } from 'node:fs';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore } from '../../test/fakeCore';
import { localFileHandlers, remoteRangeHandlers } from '../../test/fakeMediaCore.mjs';
import { fixtureUrl, mediaFixtures, type FixtureName } from '../../test/media';
import { useStandIn } from '../../test/platform/standIn';
import { onTraceEvent } from '../services/trace';
import { topLevelBoxes } from './mp4';
import { isRunGap, probeSource, probeSourceRun, startFramesOfTimes, type SourceManifest } from './probe';

const platform = useStandIn();

let records: [string, Record<string, unknown>][] = [];
let stopListening = () => {};
beforeEach(() => {
  records = [];
  stopListening = onTraceEvent((category, name, props) => category === 'probe' && records.push([name, props]));
});
afterEach(() => stopListening());

const traced = (name: string) => records.filter(([n]) => n === name).map(([, props]) => props);

/** The fake core reading fixtures; `reads` lists each read's start. */
function localCore() {
  const reads: number[] = [];
  installFakeCore(localFileHandlers({ onRead: (_src, start) => void reads.push(start) }));
  return reads;
}

async function fixture(name: FixtureName) {
  const path = (await mediaFixtures(name))[name];
  const bytes = readFileSync(path);
  return { path, bytes, boxes: topLevelBoxes(bytes), url: await fixtureUrl(name) };
}

describe('probeSource', () => {
  it('describes a fragmented MP4 from its head, its mfra and two fragments', async () => {
    const reads = localCore();
    const { bytes, boxes, url } = await fixture('h264-gop');
    const stages: string[] = [];
    const m = await probeSource(url, (stage) => stages.push(stage));

    const moov = boxes.find((b) => b.type === 'moov')!;
    const moofs = boxes.filter((b) => b.type === 'moof');
    const avcC = bytes.indexOf(Buffer.from('avcC'));
    const avcCSize = bytes.readUInt32BE(avcC - 4);
    expect(m.video).toEqual({
      codec: expect.stringMatching(/^avc1\.64/),
      codecDescription: new Uint8Array(bytes.subarray(avcC + 4, avcC - 4 + avcCSize)),
      width: 256,
      height: 144,
      timescale: 12800,
      fps: 25,
      durationTicks: 80 * 512,
      ticksPerFrame: 512,
      startTcMs: 36_000_000,
      startTcKnown: true,
      trackId: 1,
    });
    expect(m.sizeBytes).toBe(bytes.length);
    expect(m.initSegment).toEqual(new Uint8Array(bytes.subarray(0, moov.start + moov.size)));
    expect(m.fragments).toEqual(
      moofs.map((moof, k) => ({
        byteOffset: moof.start,
        byteSize: (moofs[k + 1]?.start ?? bytes.length) - moof.start,
        startFrame: k * 25,
      })),
    );
    const audio = { trackId: 2, codec: 'mp4a.40.2', sampleRate: 48000, numberOfChannels: 2, description: new Uint8Array([0x11, 0x90]) };
    expect(m.audioTracks).toEqual([audio]);
    expect(m.audio).toEqual(audio);
    expect(m.runSegments).toBeUndefined();

    // The head, the mfro, the mfra, the first fragment (frame rate and timecode), the last.
    expect(reads).toEqual([0, bytes.length - 16, bytes.length - 267, moofs[0].start, moofs[3].start]);
    expect(stages).toEqual(['started', 'head_loaded', 'tail_loaded', 'fragments_indexed']);
    expect(records.map(([name]) => name)).toEqual([
      'started',
      'head_loaded',
      'tail_loaded',
      'fragments_indexed',
      'ticks_per_frame',
      'tmcd_extracted',
      'frame_grid',
      'complete',
    ]);
    expect(traced('started')).toEqual([{ src: 'localhost/' + url.slice('asset://localhost/'.length) + '/…' }]);
    expect(traced('tail_loaded')).toEqual([
      { bytes: 267, fromByte: bytes.length - 267, mfraSize: 267, foundVia: 'mfro', elapsedMs: expect.any(Number) },
    ]);
    expect(traced('tmcd_extracted')).toEqual([
      { startTcMs: 36_000_000, tmcdFrameCount: 900_000, fpsInt: 25, tcString: '10:00:00:00' },
    ]);
    expect(traced('frame_grid')).toEqual([
      { totalFrames: 80, framesPerFragment: 25, lastFragFrames: 5, ticksPerFrame: 512, durationTicks: 40960, fragments: 4 },
    ]);
  });

  it('reads a timecode of 90000 frames at 25 fps as 01:00:00:00', async () => {
    localCore();
    const m = await probeSource((await fixture('tc-01h')).url);
    expect(m.video!.startTcMs).toBe(3_600_000);
    expect(traced('tmcd_extracted')[0]).toMatchObject({ tmcdFrameCount: 90_000, tcString: '01:00:00:00' });
  });

  it('without a timecode track samples only the first fragment with video', async () => {
    const reads = localCore();
    const { boxes, url } = await fixture('h264-notc');
    const m = await probeSource(url);
    expect(m.video).toMatchObject({ startTcMs: 0, startTcKnown: false, ticksPerFrame: 512, durationTicks: 80 * 512 });
    const moofs = boxes.filter((b) => b.type === 'moof').map((b) => b.start);
    expect(reads.slice(3)).toEqual([moofs[0], moofs[3]]);
    expect(traced('tmcd_unavailable')).toEqual([{ reason: 'no_track', tmcdTrackId: null, tmcdTimescale: null }]);
  });

  it('finds an mfra that ends 16 bytes before the end of the file by scanning', async () => {
    localCore();
    const { bytes, url } = await fixture('mfra-16');
    const m = await probeSource(url);
    expect(m.fragments.map((f) => f.startFrame)).toEqual([0, 25, 50, 75]);
    expect(traced('tail_loaded')).toEqual([
      { bytes: bytes.length, fromByte: 0, mfraSize: 267, foundVia: 'scan', elapsedMs: expect.any(Number) },
    ]);
  });

  it('takes the fragments from the last tfra of the video track', async () => {
    localCore();
    const m = await probeSource((await fixture('tfra-twice')).url);
    expect(m.fragments.map((f) => f.startFrame)).toEqual([0, 25, 50, 75]);
  });

  it('fails when the moov ends beyond the first MiB', async () => {
    localCore();
    await expect(probeSource((await fixture('moov-late')).url)).rejects.toThrow(
      'moov not found in the first 1 MB — file may not be fragmented MP4 with empty_moov, or moov is unusually large',
    );
  });

  it('sizes the file by its head when a remote answer has no Content-Range', async () => {
    const { bytes } = await fixture('h264-intra');
    const { store } = platform();
    store.state({});
    store.put('day1/A001.mp4', bytes);
    store.fault({ kind: 'no-content-range', times: 'always' });
    installFakeCore(remoteRangeHandlers());
    const url = store.sign('GET', 'day1/A001.mp4', 600);
    const m = await probeSource(url);
    expect(traced('head_loaded')[0]).toMatchObject({ bytes: bytes.length, totalSize: null });
    expect(m.sizeBytes).toBe(bytes.length);
    expect(m.fragments.length).toBe(4);
    // Traces carry the store's host and first path segment only, never the signature.
    expect(traced('started')).toEqual([{ src: `${new URL(url).host}/o/…` }]);
  });
});

describe('probeSourceRun', () => {
  const frameSpans = (m: SourceManifest) => m.runSegments!.map((s) => [s.startFrame, s.frameCount]);

  it('places files by timecode, leaving a gap where none covers the grid', async () => {
    localCore();
    const [a, b, c] = await Promise.all([fixtureUrl('run-a'), fixtureUrl('run-b'), fixtureUrl('run-c')]);
    const m = await probeSourceRun([c, a, b]);
    expect(m.src).toBe(a);
    expect(frameSpans(m)).toEqual([
      [0, 30],
      [30, 30],
      [100, 30],
    ]);
    expect(m.runSegments!.map((s) => s.src)).toEqual([a, b, c]);
    expect(m.fragments.map((f) => [f.startFrame, f.src])).toEqual([
      [0, a],
      [25, a],
      [30, b],
      [55, b],
      [100, c],
      [125, c],
    ]);
    expect(m.video!.durationTicks).toBe(130 * 512);
    expect(m.clipConfigs).toBeUndefined();
    expect([29, 30, 59, 60, 99, 100, 129, 130].map((f) => isRunGap(m, f))).toEqual([
      false, false, false, true, true, false, false, true,
    ]);
    expect(traced('run_complete')[0]).toMatchObject({ files: 3, fragments: 6, totalFrames: 130, tcPositioned: true, minStartTcMs: 36_000_000, missingTc: 0 });
  });

  it('puts files without a timecode back to back, or at the earliest known timecode', async () => {
    const reads = localCore();
    const { bytes: notc, url: n } = await fixture('h264-notc');
    const c = await fixtureUrl('run-c');

    const twice = await probeSourceRun([n, n]);
    expect(frameSpans(twice)).toEqual([
      [0, 80],
      [80, 80],
    ]);
    expect(twice.sizeBytes).toBe(2 * notc.length);
    expect(reads.filter((start) => start === 0)).toHaveLength(1);

    // Both start at the earliest known timecode; the tie keeps the list's order.
    const mixed = await probeSourceRun([n, c]);
    expect(mixed.runSegments!.map((s) => [s.src, s.startFrame])).toEqual([
      [n, 0],
      [c, 0],
    ]);
    expect(traced('run_complete')[1]).toMatchObject({ tcPositioned: true, missingTc: 1 });

    const overridden = await probeSourceRun([n, c], [36_000_000 + 8000, null]);
    expect(overridden.runSegments!.map((s) => [s.src, s.startFrame])).toEqual([
      [c, 0],
      [n, 100],
    ]);
  });

  it('plays a slice of one file through the run path', async () => {
    localCore();
    const url = await fixtureUrl('h264-gop');
    const m = await probeSourceRun([url], undefined, [1000], [1000]);
    expect(m.runSegments).toEqual([{ src: url, startFrame: 0, frameCount: 25, srcInMs: 1000 }]);
    expect(m.fragments.map((f) => [f.startFrame, f.byteOffset])).toEqual([[0, (await probeSource(url)).fragments[1].byteOffset]]);
    expect(m.video!.durationTicks).toBe(25 * 512);
    expect(traced('run_file_stitched')[0]).toMatchObject({ srcInFr: 25, sliceDurFr: 25, srcInMs: 1000, srcDurMs: 1000 });
  });

  it('keeps the fragment that holds a slice’s first frame, its frames before the slice off the grid', async () => {
    localCore();
    const [g, t] = await Promise.all([fixtureUrl('h264-gop'), fixtureUrl('h264-gop-tc10s')]);
    const [gFile, tFile] = await Promise.all([probeSource(g), probeSource(t)]);
    // Frames 10–39 of the one, then 35–39 of the other: both cuts start inside a 25-frame GOP,
    // and the second is shorter than one.
    const m = await probeSourceRun([g, t], [0, 1200], [400, 1400], [1200, 200]);
    expect(frameSpans(m)).toEqual([
      [0, 30],
      [30, 5],
    ]);
    expect(m.fragments.map((f) => [f.startFrame, f.leadFrames ?? 0, f.src, f.byteOffset])).toEqual([
      [0, 10, g, gFile.fragments[0].byteOffset],
      [15, 0, g, gFile.fragments[1].byteOffset],
      [30, 10, t, tFile.fragments[1].byteOffset],
    ]);
    expect(m.video!.durationTicks).toBe(35 * 512);
  });

  it('lists each decoder configuration of a mixed run once', async () => {
    localCore();
    const [h264, hevc] = await Promise.all([fixtureUrl('h264-intra'), fixtureUrl('hevc-intra')]);
    const m = await probeSourceRun([h264, hevc, h264], [0, 4000, 8000]);
    expect(m.clipConfigs!.map((c) => c.codec.slice(0, 4))).toEqual(['avc1', 'hev1']);
    expect(m.clipConfigs![1].initSegment).toEqual((await probeSource(hevc)).initSegment);
    expect(m.runSegments!.map((s) => [s.startFrame, s.configIdx])).toEqual([
      [0, 0],
      [100, 1],
      [200, 0],
    ]);
    expect(m.fragments.map((f) => f.configIdx)).toEqual([0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0]);
    expect(traced('run_heterogeneous')[0]).toMatchObject({ configCount: 2, sameFps: true });
  });

  it('refuses an empty list, and fails when any file fails', async () => {
    localCore();
    await expect(probeSourceRun([])).rejects.toThrow('probeSourceRun: empty src list');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const good = await fixtureUrl('run-a');
    await expect(probeSourceRun([good, 'asset://localhost/%2Fnowhere.mp4'])).rejects.toMatch(/^open \/nowhere.mp4: /);
    warn.mockRestore();
  });
});

describe('fragment start frames from the index times', () => {
  it.each([
    ['fragments of one second', [0, 12800, 25600, 38400], [0, 25, 50, 75]],
    ['GOPs of 25, 12 and 30 frames, shown two frames late', [1024, 13824, 19968, 35328], [0, 25, 37, 67]],
    ['a single fragment', [512], [0]],
    ['times that fall back', [0, 12800, 6400], null],
    ['a time between frames', [0, 12800, 12900], null],
  ])('%s', (_, times, starts) => {
    expect(startFramesOfTimes(times, 512)).toEqual(starts);
  });
});
