// Local clip preparation for the local multiview: a fragmented copy and the start
// timecode of every file.

import { convertFileSrc, ffprobeFile, fragmentMp4, type FfprobeResult } from '../core';
import { parseTimecode, rateFromRational } from '../timeline/timecode';
import type { Runner } from './limiter';

export interface PreparedClips {
  /** Asset URL of each file's fragmented copy. */
  src: string[];
  /** Start timecode in ms. */
  tc: number[];
  orig: string[];
  /** Duration in ms. */
  dur: number[];
}

export const MISSING_TIMECODE = 'MISSING_TIMECODE: ';

function startAndDuration(probe: FfprobeResult | null): { start: number | null; dur: number } {
  if (!probe) return { start: null, dur: 0 };
  const streams = probe.streams ?? [];
  const tcText = streams.find((s) => s.tags?.timecode)?.tags?.timecode ?? probe.format?.tags?.timecode;
  const video = streams.find((s) => s.codec_type === 'video');
  const fps = rateFromRational(video?.r_frame_rate);
  const seconds = Number(probe.format?.duration);
  return {
    start: tcText ? parseTimecode(tcText, fps) : null,
    dur: probe.format?.duration !== undefined && Number.isFinite(seconds) ? Math.round(seconds * 1000) : 0,
  };
}

/**
 * Fails with "MISSING_TIMECODE: " and the paths without a start timecode joined by ", ",
 * once every fragment copy has been made.
 */
export async function prepareLocalClips(
  paths: string[],
  onFragmented?: () => void,
  limiter?: Runner,
): Promise<PreparedClips> {
  const run: Runner = limiter ?? ((task) => task());

  const fragmented = await Promise.all(
    paths.map((path) =>
      run(() => fragmentMp4(path)).then((copy) => {
        onFragmented?.();
        return copy;
      }),
    ),
  );

  const timing = await Promise.all(
    paths.map((path) =>
      run(() => ffprobeFile(path)).then(startAndDuration, () => startAndDuration(null)),
    ),
  );

  const missing = paths.filter((_, i) => timing[i].start === null);
  if (missing.length > 0) throw new Error(MISSING_TIMECODE + missing.join(', '));

  return {
    src: fragmented.map(convertFileSrc),
    tc: timing.map((t) => t.start as number),
    orig: [...paths],
    dur: timing.map((t) => t.dur),
  };
}
