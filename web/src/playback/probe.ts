// The probe: a `SourceManifest` for a fragmented MP4 (or a run of them) from as few bytes as
// possible: the 1 MiB head with the `moov`, the `mfra` index at the end, and a handful of
// fragments for the frame rate, the timecode and the frame count.

import { traceEvent } from '../services/trace';
import { framesToTimecode } from '../timeline/timecode';
import {
  aacAudioSpecificConfig,
  mfraSizeFromMfro,
  moovEnd,
  Mp4Parser,
  readMfra,
  scanForMfra,
  serializeBox,
  type Mp4Sample,
} from './mp4';
import { rangeFetch } from './rangeFetch';
import { shortUrl } from './urls';
import { errorText } from '../services/errorText';

export const HEAD_BYTES = 1_048_576;
const TAIL_SCAN_BYTES = 1_048_576;
const MAX_SAMPLED_FRAGMENTS = 50;
const PROBE_SAMPLE_LIMIT = 1000;

export interface VideoTrackInfo {
  /** The sample entry's codec string. */
  codec: string;
  /** The body of the `avcC` or `hvcC` box, without its 8-byte header. */
  codecDescription: Uint8Array;
  width: number;
  height: number;
  timescale: number;
  fps: number;
  /** Total frames × ticksPerFrame. */
  durationTicks: number;
  ticksPerFrame: number;
  startTcMs: number;
  startTcKnown: boolean;
  trackId: number;
}

export interface AudioTrackInfo {
  trackId: number;
  codec: 'mp4a.40.2';
  sampleRate: number;
  numberOfChannels: number;
  /** The two-byte AAC AudioSpecificConfig. */
  description: Uint8Array;
}

export interface FragmentRecord {
  /** Offset of the fragment's `moof`. */
  byteOffset: number;
  /** Bytes up to the next fragment, or to the end of the file for the last. */
  byteSize: number;
  /** Index of its first frame on the manifest's frame grid. */
  startFrame: number;
  /**
   * Samples at its head that precede `startFrame`: a slice that begins inside the fragment
   * still needs them decoded from the key frame, but they are never shown.
   */
  leadFrames?: number;
  /** In a run: the file the fragment lies in. */
  src?: string;
  /** In a heterogeneous run: index into `clipConfigs`. */
  configIdx?: number;
}

export interface RunSegment {
  src: string;
  startFrame: number;
  frameCount: number;
  configIdx?: number;
  /** The slice start inside the file; 0 when not sliced. */
  srcInMs: number;
}

export interface ClipConfig {
  codec: string;
  codecDescription: Uint8Array;
  width: number;
  height: number;
  timescale: number;
  ticksPerFrame: number;
  fps: number;
  trackId: number;
  initSegment: Uint8Array;
}

export interface SourceManifest {
  /** The source URL; for a run, the first file in play order. */
  src: string;
  /** File size; for a run, the sum of the files' sizes. */
  sizeBytes: number;
  video: VideoTrackInfo | null;
  audio: AudioTrackInfo | null;
  audioTracks: AudioTrackInfo[];
  fragments: FragmentRecord[];
  /** The file from byte 0 to the end of the `moov`. */
  initSegment: Uint8Array;
  runSegments?: RunSegment[];
  /** Present only when the files of a run differ in decoder configuration. */
  clipConfigs?: ClipConfig[];
}

export type ProbeStage = 'started' | 'head_loaded' | 'tail_loaded' | 'fragments_indexed';
export type ProbeStageCallback = (stage: ProbeStage, data: Record<string, unknown>) => void;

function trace(name: string, props: Record<string, unknown>): void {
  traceEvent('probe', name, props);
}

function decimals(value: number, digits: number): number {
  return Number(value.toFixed(digits));
}

interface MoovInfo {
  video: Omit<VideoTrackInfo, 'fps' | 'durationTicks' | 'ticksPerFrame' | 'startTcMs' | 'startTcKnown'> | null;
  audioTracks: AudioTrackInfo[];
  tmcd: { trackId: number; timescale: number } | null;
  initEnd: number;
}

function readMoov(head: Uint8Array): MoovInfo {
  const parser = new Mp4Parser();
  try {
    parser.append(head, 0);
  } catch (err) {
    throw new Error(`Init segment parse error: ${errorText(err)}`);
  }
  const movie = parser.movie;
  if (!movie) {
    throw new Error(
      'moov not found in the first 1 MB — file may not be fragmented MP4 with empty_moov, or moov is unusually large',
    );
  }
  const audioTracks: AudioTrackInfo[] = movie.audioTracks.map((t) => {
    const sampleRate = t.sampleRate ?? 48000;
    const numberOfChannels = t.channelCount ?? 2;
    return {
      trackId: t.id,
      codec: 'mp4a.40.2',
      sampleRate,
      numberOfChannels,
      description: aacAudioSpecificConfig(sampleRate, numberOfChannels),
    };
  });
  const track = movie.videoTracks[0];
  if (!track) return { video: null, audioTracks, tmcd: null, initEnd: moovEnd(head) };

  const entries = parser.sampleEntries(track.id);
  if (entries === null) throw new Error(`MP4 parser returned no trak for video track ${track.id}`);
  const codec = track.codec;
  let boxType: 'hvcC' | 'avcC';
  if (codec.startsWith('hev1') || codec.startsWith('hvc1')) boxType = 'hvcC';
  else if (codec.startsWith('avc1') || codec.startsWith('avc3')) boxType = 'avcC';
  else throw new Error(`Unsupported codec for description extraction: ${codec}`);
  if (entries.length === 0) throw new Error("Couldn't locate stsd entries on the video trak");
  const box = entries[0].box(boxType);
  if (!box) throw new Error(`Couldn't find ${boxType} box on the video sample entry`);

  const tmcd = movie.otherTracks.find((t) => t.codec === 'tmcd');
  return {
    video: {
      codec,
      codecDescription: serializeBox(box).slice(8),
      width: track.width,
      height: track.height,
      timescale: track.timescale,
      trackId: track.id,
    },
    audioTracks,
    tmcd: tmcd ? { trackId: tmcd.id, timescale: tmcd.timescale } : null,
    initEnd: moovEnd(head),
  };
}

interface MfraRead {
  /** The bytes from the start of the `mfra` box. */
  mfra: Uint8Array;
  bytes: number;
  fromByte: number;
  mfraSize: number;
  foundVia: 'mfro' | 'scan';
}

async function locateMfra(src: string, fileSize: number): Promise<MfraRead> {
  if (fileSize >= 16) {
    const { bytes: last16 } = await rangeFetch(src, fileSize - 16, fileSize - 1);
    const size = mfraSizeFromMfro(last16);
    if (size !== null && size >= 8 && size <= fileSize) {
      const { bytes } = await rangeFetch(src, fileSize - size, fileSize - 1);
      return { mfra: bytes, bytes: bytes.length, fromByte: fileSize - size, mfraSize: size, foundVia: 'mfro' };
    }
  }
  const tailLength = Math.min(fileSize, TAIL_SCAN_BYTES);
  const fromByte = fileSize - tailLength;
  const { bytes: tail } = await rangeFetch(src, fromByte, fileSize - 1);
  const at = scanForMfra(tail);
  if (at < 0) {
    throw new Error(
      `mfra box not found in the last ${Math.round(tailLength / 1024)} KB — file may not be properly fragmented`,
    );
  }
  const mfra = tail.subarray(at);
  const mfraSize = new DataView(mfra.buffer, mfra.byteOffset, 4).getUint32(0);
  return { mfra, bytes: tail.length, fromByte, mfraSize, foundVia: 'scan' };
}

function fragmentsFromMfra(mfra: Uint8Array, videoTrackId: number, fileSize: number): { fragments: FragmentRecord[]; times: number[] } {
  let entries: { moofOffset: number; time: number }[] | null = null;
  for (const tfra of readMfra(mfra)) if (tfra.trackId === videoTrackId) entries = tfra.entries;
  if (entries === null) throw new Error(`mfra contained no tfra for video track ${videoTrackId}`);
  const sorted = [...entries].sort((a, b) => a.moofOffset - b.moofOffset);
  return {
    fragments: sorted.map((e, i) => ({
      byteOffset: e.moofOffset,
      byteSize: (i + 1 < sorted.length ? sorted[i + 1].moofOffset : fileSize) - e.moofOffset,
      startFrame: 0,
    })),
    times: sorted.map((e) => e.time),
  };
}

/**
 * Each fragment's first frame from the index's times (the presentation time of the fragment's
 * key frame): fragments cut at key frames hold as many frames as their GOPs, which need not be
 * alike. Null when the times do not rise with the fragments, or do not fall on whole frames.
 */
export function startFramesOfTimes(times: readonly number[], ticksPerFrame: number): number[] | null {
  const starts = times.map((t) => (t - times[0]) / ticksPerFrame);
  const whole = starts.every((f, i) => Math.abs(f - Math.round(f)) < 0.01 && (i === 0 || f > starts[i - 1]));
  return whole ? starts.map(Math.round) : null;
}

interface FragmentSampling {
  /** The first timecode sample's frame count, when the fragment has one. */
  tcFrames: number | null;
  sampleCount: number;
  /** The median of the positive steps between the sorted composition times; 0 when unknown. */
  sampleDuration: number;
}

/** The median composition-time step of the samples (the upper middle of an even count). */
export function medianSampleStep(samples: Pick<Mp4Sample, 'cts'>[]): number {
  const cts = samples.map((s) => s.cts).sort((a, b) => a - b);
  const steps: number[] = [];
  for (let i = 1; i < cts.length; i++) if (cts[i] - cts[i - 1] > 0) steps.push(cts[i] - cts[i - 1]);
  if (steps.length === 0) return 0;
  steps.sort((a, b) => a - b);
  return steps[Math.floor(steps.length / 2)];
}

async function sampleFragment(
  src: string,
  initSegment: Uint8Array,
  fragment: FragmentRecord,
  fileSize: number,
  videoTrackId: number,
  tmcdTrackId: number | null,
): Promise<FragmentSampling> {
  const end = Math.min(fragment.byteOffset + fragment.byteSize, fileSize) - 1;
  const { bytes } = await rangeFetch(src, fragment.byteOffset, end);
  const parser = new Mp4Parser();
  const limits = new Map([[videoTrackId, PROBE_SAMPLE_LIMIT]]);
  if (tmcdTrackId !== null) limits.set(tmcdTrackId, 1);
  let samples: Map<number, Mp4Sample[]>;
  try {
    parser.append(initSegment, 0);
    parser.append(bytes, initSegment.length);
    samples = parser.extractSamples(limits);
  } catch (err) {
    throw new Error(`Fragment parse error: ${errorText(err)}`);
  }
  const video = samples.get(videoTrackId) ?? [];
  const tc = tmcdTrackId === null ? undefined : samples.get(tmcdTrackId)?.[0];
  const tcFrames =
    tc && tc.data.length >= 4 ? new DataView(tc.data.buffer, tc.data.byteOffset, 4).getUint32(0) : null;
  return { tcFrames, sampleCount: video.length, sampleDuration: medianSampleStep(video) };
}

/** The manifest of one fragmented MP4. */
export async function probeSource(src: string, onStage?: ProbeStageCallback): Promise<SourceManifest> {
  const started = performance.now();
  const elapsedMs = () => Math.round(performance.now() - started);
  const stage = (name: ProbeStage, data: Record<string, unknown>) => {
    trace(name, data);
    onStage?.(name, data);
  };

  stage('started', { src: shortUrl(src) });
  const head = await rangeFetch(src, 0, HEAD_BYTES - 1);
  const fileSize = head.totalSize ?? head.bytes.length;
  stage('head_loaded', { bytes: head.bytes.length, totalSize: head.totalSize, elapsedMs: elapsedMs() });

  const moov = readMoov(head.bytes);
  if (!moov.video) throw new Error('No video track in moov');
  const video = moov.video;
  const initSegment = head.bytes.slice(0, moov.initEnd);

  const tail = await locateMfra(src, fileSize);
  stage('tail_loaded', {
    bytes: tail.bytes,
    fromByte: tail.fromByte,
    mfraSize: tail.mfraSize,
    foundVia: tail.foundVia,
    elapsedMs: elapsedMs(),
  });
  const { fragments, times } = fragmentsFromMfra(tail.mfra, video.trackId, fileSize);
  if (fragments.length === 0) {
    throw new Error('No fragments found — source must be fragmented MP4 (run it through fragment_h265_10bit.sh)');
  }
  stage('fragments_indexed', {
    count: fragments.length,
    firstOffset: fragments[0].byteOffset,
    lastOffset: fragments[fragments.length - 1].byteOffset,
    elapsedMs: elapsedMs(),
  });

  const tmcdTrackId = moov.tmcd?.trackId ?? null;
  const sampled = new Map<number, FragmentSampling>();
  let tcFrames: number | null = null;
  let sampleCount = 0;
  let sampleDuration = 0;
  for (let i = 0; i < Math.min(MAX_SAMPLED_FRAGMENTS, fragments.length); i++) {
    const s = await sampleFragment(src, initSegment, fragments[i], fileSize, video.trackId, tmcdTrackId);
    sampled.set(i, s);
    if (s.tcFrames !== null) tcFrames = s.tcFrames;
    if (sampleCount === 0 && s.sampleCount > 0) sampleCount = s.sampleCount;
    if (sampleDuration === 0 && s.sampleDuration > 0) sampleDuration = s.sampleDuration;
    if (sampleCount > 0 && (tcFrames !== null || tmcdTrackId === null)) break;
  }

  const ticksPerFrame = sampleDuration > 0 ? sampleDuration : Math.max(1, Math.round(video.timescale / 25));
  const fps = video.timescale / ticksPerFrame;
  const framesPerFragment = Math.max(1, sampleCount);
  trace('ticks_per_frame', {
    ticksPerFrame,
    fps: decimals(fps, 3),
    timescale: video.timescale,
    framesPerFragment,
    fromSampleDuration: sampleDuration > 0,
  });

  let startTcMs = 0;
  if (tcFrames !== null) {
    const fpsInt = Math.max(1, Math.round(fps));
    startTcMs = Math.round((tcFrames / fpsInt) * 1000);
    trace('tmcd_extracted', {
      startTcMs,
      tmcdFrameCount: tcFrames,
      fpsInt,
      tcString: framesToTimecode(tcFrames, fps),
    });
  } else {
    trace('tmcd_unavailable', {
      reason: tmcdTrackId === null ? 'no_track' : 'not_found_in_first_50_fragments',
      tmcdTrackId,
      tmcdTimescale: moov.tmcd?.timescale ?? null,
    });
  }

  const lastIdx = fragments.length - 1;
  let lastFragFrames = framesPerFragment;
  try {
    const last =
      sampled.get(lastIdx) ??
      (await sampleFragment(src, initSegment, fragments[lastIdx], fileSize, video.trackId, null));
    if (last.sampleCount > 0) lastFragFrames = last.sampleCount;
  } catch {
    // the grid then assumes a full last fragment
  }

  const starts = startFramesOfTimes(times, ticksPerFrame) ?? fragments.map((_, k) => k * framesPerFragment);
  const totalFrames = starts[lastIdx] + lastFragFrames;
  const durationTicks = totalFrames * ticksPerFrame;
  fragments.forEach((f, k) => (f.startFrame = starts[k]));
  trace('frame_grid', {
    totalFrames,
    framesPerFragment,
    lastFragFrames,
    ticksPerFrame,
    durationTicks,
    fragments: fragments.length,
  });

  const manifest: SourceManifest = {
    src,
    sizeBytes: fileSize,
    video: {
      ...video,
      fps,
      durationTicks,
      ticksPerFrame,
      startTcMs,
      startTcKnown: tcFrames !== null,
    },
    audio: moov.audioTracks[0] ?? null,
    audioTracks: moov.audioTracks,
    fragments,
    initSegment,
  };
  trace('complete', {
    elapsedMs: elapsedMs(),
    fragments: fragments.length,
    sizeBytes: fileSize,
    codec: video.codec,
    width: video.width,
    height: video.height,
    fps: decimals(fps, 2),
    startTcMs,
  });
  return manifest;
}

function sameBytes(a: Uint8Array, b: Uint8Array): boolean {
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

function sameConfig(a: VideoTrackInfo, b: VideoTrackInfo): boolean {
  return (
    a.codec === b.codec &&
    a.timescale === b.timescale &&
    a.ticksPerFrame === b.ticksPerFrame &&
    a.trackId === b.trackId &&
    a.width === b.width &&
    a.height === b.height &&
    sameBytes(a.codecDescription, b.codecDescription)
  );
}

type Optional = readonly (number | null | undefined)[] | undefined;

function given(list: Optional, i: number): number | null {
  const v = list?.[i];
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

/**
 * The manifest of a run: several files of one camera on one frame grid, placed by start
 * timecode when any is known, else back to back. `startTcMs` overrides a file's start
 * timecode; `srcInMs` with `srcDurMs` plays a slice of it.
 */
export async function probeSourceRun(
  srcs: readonly string[],
  startTcMs?: Optional,
  srcInMs?: Optional,
  srcDurMs?: Optional,
): Promise<SourceManifest> {
  const isSliced = (i: number) => {
    const inMs = given(srcInMs, i);
    const durMs = given(srcDurMs, i);
    return inMs !== null && durMs !== null && (inMs > 0 || durMs > 0);
  };
  if (srcs.length === 0) throw new Error('probeSourceRun: empty src list');
  if (srcs.length === 1 && !isSliced(0)) return probeSource(srcs[0]);

  const started = performance.now();
  trace('run_started', { count: srcs.length });
  const probes = new Map<string, Promise<SourceManifest>>();
  for (const src of srcs) if (!probes.has(src)) probes.set(src, probeSource(src));
  const settled = await Promise.all(
    [...probes].map(async ([src, probe]) => [src, await probe] as const),
  );
  const bySrc = new Map(settled);
  const files = srcs.map((src) => bySrc.get(src)!);

  const first = files[0].video;
  if (!first) throw new Error('probeSourceRun: first file has no video track');
  files.forEach((m, i) => {
    if (i === 0) return;
    if (!m.video) throw new Error(`probeSourceRun: file ${i} (${shortUrl(srcs[i])}) has no video track`);
    if (m.video.timescale !== first.timescale || m.video.ticksPerFrame !== first.ticksPerFrame) {
      throw new Error(
        `probeSourceRun: file ${i} (${shortUrl(srcs[i])}) has a different frame rate than file 0 (mixed-fps runs aren't supported yet) — fall back to per-clip`,
      );
    }
  });
  const videos = files.map((m) => m.video!);

  const configs: ClipConfig[] = [];
  const configOf: number[] = [];
  const configSource: VideoTrackInfo[] = [];
  files.forEach((m, i) => {
    let idx = configSource.findIndex((v) => sameConfig(v, videos[i]));
    if (idx < 0) {
      idx = configs.length;
      const v = videos[i];
      configSource.push(v);
      configs.push({
        codec: v.codec,
        codecDescription: v.codecDescription,
        width: v.width,
        height: v.height,
        timescale: v.timescale,
        ticksPerFrame: v.ticksPerFrame,
        fps: v.fps,
        trackId: v.trackId,
        initSegment: m.initSegment,
      });
    }
    configOf.push(idx);
  });
  const heterogeneous = configs.length > 1;
  if (heterogeneous) {
    trace('run_heterogeneous', {
      configCount: configs.length,
      sameFps: true,
      configs: configs.map((c) => ({ codec: c.codec, width: c.width, height: c.height, fps: decimals(c.fps, 2) })),
    });
  }

  const tpf = Math.max(1, first.ticksPerFrame);
  const rate = Math.max(1, Math.round(first.timescale / tpf));
  const msToFrames = (ms: number) => Math.max(0, Math.round((ms / 1000) * rate));
  const tc = files.map((_, i) => {
    const override = given(startTcMs, i);
    return override !== null ? { ms: override, known: true } : { ms: videos[i].startTcMs, known: videos[i].startTcKnown };
  });
  const positioned = tc.some((t) => t.known);
  const t0 = positioned ? Math.min(...tc.filter((t) => t.known).map((t) => t.ms)) : 0;
  const placedTc = (i: number) => (tc[i].known ? tc[i].ms : t0);
  const order = files.map((_, i) => i).sort((a, b) => placedTc(a) - placedTc(b) || a - b);

  const fragments: FragmentRecord[] = [];
  const runSegments: RunSegment[] = [];
  let runEnd = 0;
  order.forEach((i, orderIdx) => {
    const m = files[i];
    const v = videos[i];
    const src = srcs[i];
    const frames = Math.max(1, Math.round(v.durationTicks / tpf));
    const startFrame = positioned ? Math.max(0, Math.round(((placedTc(i) - t0) / 1000) * rate)) : runEnd;
    const sliced = isSliced(i);
    const inMs = sliced ? given(srcInMs, i)! : 0;
    const durMs = sliced ? given(srcDurMs, i)! : 0;
    const inFrame = sliced ? msToFrames(inMs) : 0;
    const sliceFrames = sliced ? Math.max(1, msToFrames(durMs)) : frames;
    const count = sliced ? Math.min(sliceFrames, Math.max(0, frames - inFrame)) : frames;
    const configIdx = heterogeneous ? { configIdx: configOf[i] } : {};
    // The slice's first frame is rarely a key frame: the fragment that holds it comes along,
    // its frames before the slice decoded but kept off the grid.
    const holdsIn = m.fragments.reduce((at, f, k) => (f.startFrame <= inFrame ? k : at), 0);
    m.fragments.forEach((f, k) => {
      if (count === 0 || f.startFrame >= inFrame + count || (f.startFrame < inFrame && k !== holdsIn)) return;
      const lead = Math.max(0, inFrame - f.startFrame);
      fragments.push({
        byteOffset: f.byteOffset,
        byteSize: f.byteSize,
        startFrame: startFrame + (f.startFrame + lead - inFrame),
        ...(lead > 0 ? { leadFrames: lead } : {}),
        src,
        ...configIdx,
      });
    });
    runSegments.push({ src, startFrame, frameCount: count, ...configIdx, srcInMs: inMs });
    trace('run_file_stitched', {
      orderIdx,
      fileIdx: i,
      src: shortUrl(src),
      startTcMs: tc[i].known ? tc[i].ms : null,
      tcPositioned: positioned,
      minStartTcMs: t0,
      startFrame,
      framesK: count,
      durationTicks: v.durationTicks,
      tpf,
      ...(sliced ? { srcInFr: inFrame, sliceDurFr: sliceFrames, srcInMs: inMs, srcDurMs: durMs } : {}),
    });
    runEnd = Math.max(runEnd, startFrame + count);
  });

  fragments.sort((a, b) => a.startFrame - b.startFrame);
  const lead = files[order[0]];
  const manifest: SourceManifest = {
    src: srcs[order[0]],
    sizeBytes: files.reduce((sum, m) => sum + m.sizeBytes, 0),
    video: { ...lead.video!, durationTicks: runEnd * tpf },
    audio: lead.audio,
    audioTracks: lead.audioTracks,
    fragments,
    initSegment: lead.initSegment,
    runSegments,
    ...(heterogeneous ? { clipConfigs: configs } : {}),
  };
  trace('run_complete', {
    elapsedMs: Math.round(performance.now() - started),
    files: srcs.length,
    fragments: fragments.length,
    totalFrames: runEnd,
    totalTicks: runEnd * tpf,
    tcPositioned: positioned,
    minStartTcMs: t0,
    missingTc: positioned ? tc.filter((t) => !t.known).length : 0,
    tpf,
    timescale: first.timescale,
  });
  return manifest;
}

/** True when the manifest is a run and no file covers the frame (a gap between files). */
export function isRunGap(manifest: SourceManifest, frame: number): boolean {
  const segments = manifest.runSegments;
  if (!segments || segments.length === 0) return false;
  return !segments.some((s) => frame >= s.startFrame && frame < s.startFrame + s.frameCount);
}
