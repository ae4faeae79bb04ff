import { describe, expect, it } from 'vitest';
import { installFakeCore, settle } from '../../test/fakeCore';
import { concurrencyLimiter } from './limiter';
import { MISSING_TIMECODE, prepareLocalClips } from './localClips';

type Probe = Record<string, unknown> | 'fail';

function probeOf(timecode: string | null, rate = '25/1', duration = '12.3456'): Probe {
  return {
    streams: [
      { codec_type: 'video', r_frame_rate: rate, tags: timecode ? { timecode } : {} },
      { codec_type: 'audio' },
    ],
    format: { duration },
  };
}

function fakeMedia(probes: Record<string, Probe>) {
  const fragmented: string[] = [];
  const steps: string[] = [];
  const core = installFakeCore({
    fragment_mp4: async ({ src }) => {
      await settle();
      fragmented.push(String(src));
      steps.push('copied');
      return `/cache/frag_cache/${String(src).split('/').pop()}`;
    },
    ffprobe_file: ({ path }) => {
      steps.push('probed');
      const probe = probes[String(path)];
      if (probe === 'fail') throw 'ffprobe exited with status 1';
      return probe;
    },
  });
  return { core, fragmented, steps };
}

describe('local clip preparation', () => {
  it('answers fragmented sources, start timecodes, paths and durations', async () => {
    fakeMedia({
      '/day/A/a.mp4': probeOf('10:00:00:00'),
      '/day/B/b c.mp4': probeOf('01:00:00;00', '30000/1001', '2'),
    });
    let copies = 0;
    const clips = await prepareLocalClips(['/day/A/a.mp4', '/day/B/b c.mp4'], () => copies++);
    expect(copies).toBe(2);
    expect(clips).toEqual({
      src: ['asset://localhost/%2Fcache%2Ffrag_cache%2Fa.mp4', 'asset://localhost/%2Fcache%2Ffrag_cache%2Fb%20c.mp4'],
      tc: [36_000_000, 3_599_996],
      orig: ['/day/A/a.mp4', '/day/B/b c.mp4'],
      dur: [12_346, 2_000],
    });
  });

  it('lists only the files without a timecode, after every copy was made', async () => {
    const paths = ['/d/1.mp4', '/d/2.mp4', '/d/3.mp4', '/d/4.mp4'];
    const { fragmented, steps } = fakeMedia({
      '/d/1.mp4': probeOf('10:00:00:00'),
      '/d/2.mp4': probeOf(null),
      '/d/3.mp4': probeOf('10:00:10:00'),
      '/d/4.mp4': 'fail',
    });
    const failure = await prepareLocalClips(paths).then(
      () => 'resolved',
      (e: Error) => e.message,
    );
    expect(failure).toBe(`${MISSING_TIMECODE}/d/2.mp4, /d/4.mp4`);
    expect(failure.slice(MISSING_TIMECODE.length).split(', ')).toEqual(['/d/2.mp4', '/d/4.mp4']);
    expect(fragmented.sort()).toEqual(paths);
    expect(steps).toEqual([...Array(4).fill('copied'), ...Array(4).fill('probed')]);
  });

  it.each([
    ['the format tag when no stream has one', { streams: [{ codec_type: 'video', r_frame_rate: '25/1' }], format: { duration: '1', tags: { timecode: '00:00:01:00' } } }, 1000],
    ['the first stream that has a tag, before the format tag', { streams: [{ codec_type: 'video', r_frame_rate: '25/1' }, { codec_type: 'data', tags: { timecode: '00:00:02:00' } }], format: { tags: { timecode: '00:00:09:00' } } }, 2000],
    ['25 fps when the video rate is unusable', { streams: [{ codec_type: 'video', r_frame_rate: '0/0', tags: { timecode: '00:00:00:24' } }], format: {} }, 960],
  ])('takes %s', async (_, probe, startMs) => {
    fakeMedia({ '/a.mp4': probe });
    const clips = await prepareLocalClips(['/a.mp4']);
    expect(clips.tc).toEqual([startMs]);
  });

  it('answers a duration of 0 when the format has none', async () => {
    fakeMedia({ '/a.mp4': { streams: [{ codec_type: 'video', tags: { timecode: '00:00:00:00' } }], format: {} } });
    expect((await prepareLocalClips(['/a.mp4'])).dur).toEqual([0]);
  });

  it('runs every core command through the given limiter', async () => {
    const { core } = fakeMedia(Object.fromEntries(['/1', '/2', '/3'].map((p) => [p, probeOf('00:00:00:00')])));
    const run = concurrencyLimiter(1);
    let inFlight = 0;
    let peak = 0;
    const counting = <T,>(task: () => Promise<T>) =>
      run(async () => {
        peak = Math.max(peak, ++inFlight);
        try {
          return await task();
        } finally {
          inFlight--;
        }
      });
    await prepareLocalClips(['/1', '/2', '/3'], undefined, counting);
    expect(peak).toBe(1);
    expect(core.calls).toHaveLength(6);
  });
});
