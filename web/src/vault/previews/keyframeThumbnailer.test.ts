import { describe, expect, it } from 'vitest';
import type { DecodeOptions } from '../../playback/frameDecoder';
import type { SourceManifest } from '../../playback/probe';
import { KeyframeThumbnailer, keyFrameAt, type ThumbDecoder, type ThumbFrame, type ThumbSurface } from './keyframeThumbnailer';

function manifest(src: string, fragmentStarts: number[], opts: { fps?: number; seconds?: number; video?: boolean } = {}): SourceManifest {
  const fps = opts.fps ?? 25;
  const timescale = 12_800;
  return {
    src,
    sizeBytes: 0,
    video:
      opts.video === false
        ? null
        : {
            codec: 'avc1.64001f',
            codecDescription: new Uint8Array(),
            width: 1280,
            height: 720,
            timescale,
            fps,
            durationTicks: timescale * (opts.seconds ?? 600),
            ticksPerFrame: timescale / fps,
            startTcMs: 0,
            startTcKnown: false,
            trackId: 1,
          },
    audio: null,
    audioTracks: [],
    fragments: fragmentStarts.map((startFrame) => ({ byteOffset: 0, byteSize: 0, startFrame })),
    initSegment: new Uint8Array(),
  };
}

/** A scripted world: decoders that count their work, frames that count their closing. */
class Rig {
  decoders: FakeDecoder[] = [];
  decodes: string[] = [];
  framesOpen = 0;
  probes: string[] = [];
  probeAnswers = new Map<string, () => Promise<SourceManifest>>();
  draws: [number, number][] = [];
  frameSize = { displayWidth: 1280, displayHeight: 720 };
  failDecodeOf = new Set<number>();
  gate: Promise<void> | null = null;

  thumbnailer(): KeyframeThumbnailer {
    return new KeyframeThumbnailer({
      probe: (url) => {
        this.probes.push(url);
        const answer = this.probeAnswers.get(url);
        return answer ? answer() : Promise.reject(new Error(`no such file ${url}`));
      },
      createDecoder: () => {
        const d = new FakeDecoder(this);
        this.decoders.push(d);
        return d;
      },
      createSurface: (): ThumbSurface => {
        let last = '';
        return {
          draw: (frame, w, h) => {
            this.draws.push([w, h]);
            last = (frame as ThumbFrame & { label: string }).label;
          },
          toJpeg: (quality) => `data:image/jpeg;q=${quality};${last}`,
        };
      },
    });
  }
}

class FakeDecoder implements ThumbDecoder {
  url = '';
  closed = false;
  constructor(private rig: Rig) {}
  async configure(m: SourceManifest): Promise<void> {
    this.url = m.src;
  }
  async decodeFrameAt(frame: number, options?: DecodeOptions): Promise<ThumbFrame> {
    if (this.closed) throw new Error('Decoder closed');
    // Never a pipeline for one picture, nor any bytes of the fragment but its moof and key sample.
    expect(options).toEqual({ forcePerFrame: true, keyFrameOnly: true });
    this.rig.decodes.push(`${this.url}#${frame}`);
    if (this.rig.gate) await this.rig.gate;
    if (this.rig.failDecodeOf.has(frame)) throw new Error('corrupt');
    if (this.closed) throw new Error('Decoder closed');
    this.rig.framesOpen++;
    const rig = this.rig;
    let open = true;
    return {
      ...rig.frameSize,
      label: `${this.url}#${frame}`,
      close() {
        if (open) rig.framesOpen--;
        open = false;
      },
    } as ThumbFrame;
  }
  close(): void {
    this.closed = true;
  }
}

describe('the key frame for a time', () => {
  it.each<[string, number[], number, number]>([
    ['25-frame fragments, 0.5 s', [0, 25, 50], 500, 0],
    ['25-frame fragments, 0.9 s', [0, 25, 50], 900, 0],
    ['25-frame fragments, 1.0 s', [0, 25, 50], 1000, 25],
    ['before the first fragment', [10, 35], 100, 10],
    ['no fragments: the frame itself', [], 900, 23],
    ['past the end: the last frame', [0, 25, 50], 99_000, 50],
  ])('%s', (_, starts, ms, expected) => {
    expect(keyFrameAt(manifest('u', starts, { seconds: 3 }), ms)).toBe(expected);
  });

  it('counts at the file\'s rate, 25 without one, from 0 on', () => {
    expect(keyFrameAt(manifest('u', [], { fps: 50 }), 1000)).toBe(50);
    expect(keyFrameAt(manifest('u', [], { fps: 0 }), 1000)).toBe(25);
    expect(keyFrameAt(manifest('u', []), -500)).toBe(0);
  });
});

describe('grabbing', () => {
  it('inside one fragment: one decode, one picture, every frame closed', async () => {
    const rig = new Rig();
    const thumbs = rig.thumbnailer();
    thumbs.seed('a', manifest('a', [0, 25, 50]));
    const pictures = await Promise.all([500, 900, 40, 960].map((ms) => thumbs.grab('a', ms)));
    expect(rig.decodes).toEqual(['a#0']);
    expect(new Set(pictures)).toEqual(new Set(['data:image/jpeg;q=0.72;a#0']));
    expect(rig.probes).toEqual([]);
    expect(rig.framesOpen).toBe(0);
  });

  it('sizes the picture 240 wide at the frame\'s shape, 16:9 without one', async () => {
    const rig = new Rig();
    const thumbs = rig.thumbnailer();
    thumbs.seed('a', manifest('a', []));
    rig.frameSize = { displayWidth: 720, displayHeight: 1280 };
    await thumbs.grab('a', 0);
    rig.frameSize = { displayWidth: 0, displayHeight: 0 };
    await thumbs.grab('a', 1000);
    expect(rig.draws).toEqual([[240, 427], [240, 135]]);
  });

  it('one decoder at a time: a URL switch closes the old one', async () => {
    const rig = new Rig();
    const thumbs = rig.thumbnailer();
    thumbs.seed('a', manifest('a', [0, 25]));
    thumbs.seed('b', manifest('b', [0, 25]));
    await thumbs.grab('a', 0);
    await thumbs.grab('a', 1500);
    await thumbs.grab('b', 0);
    expect(rig.decoders.map((d) => [d.url, d.closed])).toEqual([['a', true], ['b', false]]);
    expect(rig.decodes).toEqual(['a#0', 'a#25', 'b#0']);
  });

  it('a stale job decodes nothing; a failed job answers null and the queue goes on', async () => {
    const rig = new Rig();
    const thumbs = rig.thumbnailer();
    thumbs.seed('a', manifest('a', [0, 25, 50]));
    rig.failDecodeOf.add(0);
    const [failed, stale, fine] = await Promise.all([thumbs.grab('a', 0), thumbs.grab('a', 1000, () => true), thumbs.grab('a', 2000)]);
    expect([failed, stale, fine]).toEqual([null, null, 'data:image/jpeg;q=0.72;a#50']);
    expect(rig.decodes).toEqual(['a#0', 'a#50']);
  });

  it('no URL, no video track, or a probe that fails: null', async () => {
    const rig = new Rig();
    const thumbs = rig.thumbnailer();
    thumbs.seed('audio-only', manifest('audio-only', [], { video: false }));
    expect(await thumbs.grab('', 0)).toBeNull();
    expect(await thumbs.grab('audio-only', 0)).toBeNull();
    expect(await thumbs.grab('missing', 0)).toBeNull();
    expect(rig.decodes).toEqual([]);
  });
});

describe('manifests', () => {
  it('two concurrent callers share one probe; a failed probe is tried again next time', async () => {
    const rig = new Rig();
    const thumbs = rig.thumbnailer();
    let attempt = 0;
    rig.probeAnswers.set('p', () => (++attempt === 1 ? Promise.reject(new Error('503')) : Promise.resolve(manifest('p', [0]))));
    const both = await Promise.allSettled([thumbs.manifestFor('p'), thumbs.manifestFor('p')]);
    expect(both.map((r) => r.status)).toEqual(['rejected', 'rejected']);
    expect(rig.probes).toEqual(['p']);
    expect(await thumbs.grab('p', 0)).not.toBeNull();
    await thumbs.grab('p', 0);
    expect(rig.probes).toEqual(['p', 'p']);
  });

  it('a seed does not replace what is known', async () => {
    const rig = new Rig();
    const thumbs = rig.thumbnailer();
    const first = manifest('a', [0]);
    thumbs.seed('a', first);
    thumbs.seed('a', manifest('a', [0, 25]));
    thumbs.seed('b', null);
    expect(await thumbs.manifestFor('a')).toBe(first);
    expect(thumbs.manifests.has('b')).toBe(false);
  });
});

describe('the picture cache', () => {
  async function filled(rig: Rig): Promise<KeyframeThumbnailer> {
    const thumbs = rig.thumbnailer();
    thumbs.seed('a', manifest('a', [], { seconds: 60 }));
    for (let frame = 0; frame < 240; frame++) await thumbs.grab('a', frame * 40);
    return thumbs;
  }

  it('the 241st picture pushes out the least recently used', async () => {
    const rig = new Rig();
    const thumbs = await filled(rig);
    await thumbs.grab('a', 240 * 40);
    expect(thumbs.cache.size).toBe(240);
    expect(thumbs.cache.has('a|0')).toBe(false);
    await thumbs.grab('a', 0);
    expect(rig.decodes.filter((d) => d === 'a#0')).toHaveLength(2);
  });

  it('a hit is used again and outlives older pictures', async () => {
    const rig = new Rig();
    const thumbs = await filled(rig);
    await thumbs.grab('a', 0);
    await thumbs.grab('a', 240 * 40);
    expect(thumbs.cache.has('a|0')).toBe(true);
    expect(thumbs.cache.has('a|1')).toBe(false);
    expect(rig.decodes).toHaveLength(241);
  });
});

describe('destroying', () => {
  it('closes the decoder, forgets everything, and later grabs answer null without probing', async () => {
    const rig = new Rig();
    const thumbs = rig.thumbnailer();
    thumbs.seed('a', manifest('a', [0]));
    await thumbs.grab('a', 0);
    thumbs.destroy();
    expect(rig.decoders[0].closed).toBe(true);
    expect([thumbs.manifests.size, thumbs.probing.size, thumbs.cache.size]).toEqual([0, 0, 0]);
    rig.probeAnswers.set('a', () => Promise.resolve(manifest('a', [0])));
    expect(await thumbs.grab('a', 0)).toBeNull();
    thumbs.seed('a', manifest('a', [0]));
    expect(await thumbs.grab('a', 0)).toBeNull();
    expect(rig.probes).toEqual([]);
    expect(rig.decoders).toHaveLength(1);
  });

  it('a decode under way when the workspace goes leaves no decoder and no open frame behind', async () => {
    const rig = new Rig();
    const thumbs = rig.thumbnailer();
    thumbs.seed('a', manifest('a', [0, 25]));
    let release!: () => void;
    rig.gate = new Promise((ok) => (release = ok));
    const running = thumbs.grab('a', 0);
    const queued = thumbs.grab('a', 1000);
    while (rig.decodes.length === 0) await Promise.resolve();
    thumbs.destroy();
    release();
    expect(await running).toBeNull();
    expect(await queued).toBeNull();
    expect(rig.decodes).toEqual(['a#0']);
    expect(rig.decoders.every((d) => d.closed)).toBe(true);
    expect(rig.framesOpen).toBe(0);
  });

  it('a probe settling after destroy is not kept', async () => {
    const rig = new Rig();
    const thumbs = rig.thumbnailer();
    let answer!: (m: SourceManifest) => void;
    rig.probeAnswers.set('p', () => new Promise((ok) => (answer = ok)));
    const grab = thumbs.grab('p', 0);
    thumbs.destroy();
    answer(manifest('p', [0]));
    expect(await grab).toBeNull();
    expect(thumbs.manifests.size).toBe(0);
    expect(rig.decoders).toHaveLength(0);
  });
});
