import { describe, expect, it } from 'vitest';
import type { SourceManifest } from '../../playback';
import { FrameThumbnailer, THUMBNAIL_CACHE, type ThumbnailDecoder } from './frameThumbnailer';
import { popupPosition, posterSecond, tileOrigin } from './geometry';
import { HoverThumbControl, type FrameGrabber, type HoverView } from './hoverThumb';
import { SpriteLoader } from './spriteLoader';

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (err: Error) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

/** Lets every settled promise's handlers run. */
const settle = () => new Promise<void>((resolve) => setImmediate(resolve));

describe('thumbnail geometry', () => {
  it.each([
    { duration: 60, preview: undefined, second: 6 },
    { duration: 4, preview: undefined, second: 2 },
    { duration: 1, preview: undefined, second: 0 },
    { duration: 60, preview: 90, second: 59.9 },
    { duration: 10, preview: undefined, second: 3 },
    { duration: 11, preview: undefined, second: 1 },
    { duration: 60, preview: -5, second: 0 },
    { duration: 0, preview: 4, second: 0 },
  ])('a $duration s file with preview $preview shows second $second', ({ duration, preview, second }) => {
    expect(posterSecond(duration, preview)).toBeCloseTo(second, 9);
    // The poster is cut from the tile of the whole second.
    expect(Math.floor(posterSecond(duration, preview))).toBe(Math.floor(second));
  });

  it.each([
    { width: 1000, tile: 23, origin: { x: 300, y: 112 } },
    { width: 1000, tile: 0, origin: { x: 0, y: 0 } },
    { width: 1000, tile: 9, origin: { x: 900, y: 0 } },
    { width: 1099, tile: 10, origin: { x: 0, y: 56 } },
    { width: 99, tile: 0, origin: null },
    { width: 0, tile: 3, origin: null },
  ])('tile $tile of a $width px sheet', ({ width, tile, origin }) => {
    expect(tileOrigin(width, tile)).toEqual(origin);
  });

  it.each([
    { box: { right: 1200, top: 20 }, window: [1280, 800], at: { left: 1024, top: 10 } },
    { box: { right: 100, top: 300 }, window: [1280, 800], at: { left: 108, top: 290 } },
    { box: { right: 100, top: 2 }, window: [1280, 800], at: { left: 108, top: 8 } },
    // 800 − (139.5 + 18) − 8
    { box: { right: 100, top: 790 }, window: [1280, 800], at: { left: 108, top: 634.5 } },
  ])('a pop-up beside a box at $box.right, $box.top', ({ box, window, at }) => {
    expect(popupPosition(box, window[0], window[1])).toEqual(at);
  });
});

describe('the sprite loader', () => {
  function fakeImages() {
    const loads: { url: string; done: ReturnType<typeof deferred<{ url: string }>> }[] = [];
    let inFlight = 0;
    let most = 0;
    const load = (url: string) => {
      const done = deferred<{ url: string }>();
      loads.push({ url, done });
      most = Math.max(most, ++inFlight);
      done.promise.then(
        () => inFlight--,
        () => inFlight--,
      );
      return done.promise;
    };
    return { load, loads, most: () => most };
  }

  it('keeps three sheets loading at a time, loads each address once, and goes on after a failure', async () => {
    const images = fakeImages();
    const loader = new SpriteLoader(images.load);
    const urls = Array.from({ length: 40 }, (_, i) => `https://store/sheet-${i}.jpg`);
    // Two tiles of one file ask for the same sheet.
    const answers = [...urls, urls[0], urls[5]].map((url) => loader.load(url).then((img) => img, (err: Error) => err));
    expect(images.loads.map((l) => l.url)).toEqual(urls.slice(0, 3));

    images.loads[1].done.reject(new Error('404'));
    await settle();
    expect(images.loads.map((l) => l.url)).toEqual(urls.slice(0, 4));

    for (let i = 0; i < images.loads.length; i++) {
      if (i !== 1) images.loads[i].done.resolve({ url: images.loads[i].url });
      await settle();
    }
    const settled = await Promise.all(answers);
    expect(images.most()).toBe(3);
    expect(images.loads.map((l) => l.url)).toEqual(urls);
    expect(settled[1]).toBeInstanceOf(Error);
    expect(settled[40]).toBe(settled[0]);
    expect(settled[41]).toBe(settled[5]);
    expect(loader.inFlight).toBe(0);

    // A loaded sheet answers at once; a failed one may be asked for again.
    expect(await loader.load(urls[7])).toBe(settled[7]);
    const again = loader.load(urls[1]);
    expect(images.loads.length).toBe(41);
    images.loads[40].done.resolve({ url: urls[1] });
    expect(await again).toEqual({ url: urls[1] });
  });

  it('goes on when the image loader throws instead of rejecting', async () => {
    let calls = 0;
    const loader = new SpriteLoader<string>((url) => {
      calls++;
      if (url === 'bad') throw new Error('no image');
      return Promise.resolve(url);
    }, 1);
    const bad = loader.load('bad').catch((err: Error) => err.message);
    const good = loader.load('good');
    expect(await bad).toBe('no image');
    expect(await good).toBe('good');
    expect(calls).toBe(2);
  });
});

// A clip of 100 frames at 25 fps on a 12800 timescale.
const MANIFEST = {
  src: 'https://store/clip.mp4',
  video: { fps: 25, timescale: 12800, durationTicks: 100 * 512, ticksPerFrame: 512 },
} as unknown as SourceManifest;

function fakeDecoder(options: { hold?: boolean } = {}) {
  const decoded: number[] = [];
  const open = new Set<object>();
  const waiting: (() => void)[] = [];
  let inFlight = 0;
  let most = 0;
  let closed = false;
  const decoder: ThumbnailDecoder = {
    configure: async () => {},
    async decodeFrameAt(frame: number) {
      decoded.push(frame);
      most = Math.max(most, ++inFlight);
      if (options.hold) await new Promise<void>((resolve) => waiting.push(resolve));
      else await settle();
      inFlight--;
      const made = { number: frame, displayWidth: 1920, displayHeight: 1080, close: () => open.delete(made) };
      open.add(made);
      return made as unknown as VideoFrame;
    },
    close: () => {
      closed = true;
    },
  };
  return {
    decoder,
    decoded,
    openFrames: () => open.size,
    most: () => most,
    closed: () => closed,
    release: () => waiting.splice(0).forEach((go) => go()),
  };
}

function thumbnailer(decoder: ThumbnailDecoder, toImage = (frame: VideoFrame) => `frame-${(frame as unknown as { number: number }).number}`) {
  let probes = 0;
  const t = new FrameThumbnailer(MANIFEST.src, 240, {
    probe: async () => {
      probes++;
      return MANIFEST;
    },
    createDecoder: () => decoder,
    toImage,
  });
  return { t, probes: () => probes };
}

describe('the frame thumbnailer', () => {
  it('decodes one frame at a time in request order, sharing one probe, and keeps the newest 64', async () => {
    const fake = fakeDecoder();
    const { t, probes } = thumbnailer(fake.decoder);
    const asked = [0, 40, 80, 3960, 1e9, -500];
    const images = await Promise.all(asked.map((ms) => t.grab(ms)));
    expect(images).toEqual(['frame-0', 'frame-1', 'frame-2', 'frame-99', 'frame-99', 'frame-0']);
    expect(probes()).toBe(1);
    expect(fake.most()).toBe(1);
    expect(fake.decoded).toEqual([0, 1, 2, 99]);
    expect(t.durationMs).toBe(4000);

    // 65 frames: the first falls out, the rest answer from the cache.
    const sweep = Array.from({ length: THUMBNAIL_CACHE + 1 }, (_, i) => i + 10);
    for (const frame of sweep) await t.grab(frame * 40);
    fake.decoded.length = 0;
    for (const frame of sweep.slice(1)) await t.grab(frame * 40);
    expect(fake.decoded).toEqual([]);
    await t.grab(sweep[0] * 40);
    expect(fake.decoded).toEqual([sweep[0]]);
    expect(fake.openFrames()).toBe(0);
  });

  it('closes the frame whatever happens, and answers null once destroyed', async () => {
    const failing = fakeDecoder();
    const broken = thumbnailer(failing.decoder, () => {
      throw new Error('canvas tainted');
    }).t;
    expect(await broken.grab(0)).toBeNull();
    expect(failing.openFrames()).toBe(0);

    const held = fakeDecoder({ hold: true });
    const { t } = thumbnailer(held.decoder);
    const first = t.grab(400);
    const queued = t.grab(800);
    await settle();
    t.destroy();
    held.release();
    expect(await first).toBeNull();
    expect(await queued).toBeNull();
    expect(held.decoded).toEqual([10]);
    expect(held.openFrames()).toBe(0);
    expect(held.closed()).toBe(true);
    expect(await t.grab(400)).toBeNull();
  });

  it('answers null for a clip without pictures or that cannot be probed', async () => {
    const silent = new FrameThumbnailer('x', 240, {
      probe: async () => ({ ...MANIFEST, video: null }),
      createDecoder: () => fakeDecoder().decoder,
    });
    await expect(silent.init()).rejects.toThrow('asset has no video track');
    expect(await silent.grab(0)).toBeNull();
    const lost = new FrameThumbnailer('x', 240, { probe: () => Promise.reject(new Error('404')) });
    expect(await lost.grab(0)).toBeNull();
  });
});

describe('the hover thumbnail', () => {
  function grabbers(durationMs = 4000) {
    const made: { url: string; asked: number[]; answers: ReturnType<typeof deferred<string | null>>[]; destroyed: boolean }[] = [];
    const create = (url: string): FrameGrabber => {
      const record = { url, asked: [] as number[], answers: [] as ReturnType<typeof deferred<string | null>>[], destroyed: false };
      made.push(record);
      return {
        durationMs,
        grab(ms) {
          record.asked.push(ms);
          const answer = deferred<string | null>();
          record.answers.push(answer);
          return answer.promise;
        },
        destroy: () => {
          record.destroyed = true;
        },
      };
    };
    return { made, create };
  }

  function control(create: (url: string) => FrameGrabber) {
    const views: HoverView[] = [];
    const c = new HoverThumbControl((view) => views.push(view), create);
    return { c, latest: () => c.view, views };
  }

  it('scrubs a clip without an end to the end of the media, showing only the newest position', async () => {
    const { made, create } = grabbers(4000);
    const { c, latest } = control(create);
    c.setClip({ resolveUrl: async () => 'clip-a', startMs: 1000, endMs: 0, keyId: 'a' });
    await settle();
    made[0].answers[0].resolve('box');
    await settle();
    expect(latest().box).toBe('box');

    await c.enter({ right: 1200, top: 20 }, 1280, 800);
    expect(latest().popup).toMatchObject({ left: 1024, top: 10, image: null, fraction: 0 });
    c.move(0.25);
    c.move(0.5);
    c.move(1.5);
    expect(latest().popup?.fraction).toBe(1);
    // The open grab was under way; the moves after it wait for it and only the last is asked.
    made[0].answers[1].resolve('start');
    await settle();
    expect(latest().popup?.image).toBeNull();
    expect(made[0].asked).toEqual([1000, 1000, 4000]);
    made[0].answers[2].resolve('end');
    await settle();
    expect(latest().popup?.image).toBe('end');

    c.leave();
    expect(latest().popup).toBeNull();
  });

  it('scrubs between the marks when the clip has an end', async () => {
    const { made, create } = grabbers();
    const { c } = control(create);
    c.setClip({ resolveUrl: async () => 'clip', startMs: 2000, endMs: 3000, keyId: 'k' });
    await settle();
    made[0].answers[0].resolve(null);
    await c.enter({ right: 10, top: 10 }, 1280, 800);
    made[0].answers[1].resolve('start');
    await settle();
    c.move(0.5);
    expect(made[0].asked).toEqual([2000, 2000, 2500]);
  });

  it('drops a URL answered for a clip no longer shown, and lets go of each thumbnailer', async () => {
    const { made, create } = grabbers();
    const { c, latest } = control(create);
    const first = deferred<string | null>();
    c.setClip({ resolveUrl: () => first.promise, startMs: 0, endMs: 0, keyId: 'a' });
    c.setClip({ resolveUrl: async () => 'clip-b', startMs: 0, endMs: 0, keyId: 'b' });
    first.resolve('clip-a');
    await settle();
    expect(made.map((m) => m.url)).toEqual(['clip-b']);
    made[0].answers[0].resolve('b-box');
    await settle();
    expect(latest().box).toBe('b-box');

    // The pointer leaves before the pop-up's thumbnailer is known: nothing is grabbed for it.
    const slow = deferred<string | null>();
    c.setClip({ resolveUrl: () => slow.promise, startMs: 0, endMs: 0, keyId: 'c' });
    expect(latest().box).toBeNull();
    await settle();
    expect(made[0].destroyed).toBe(true);
    const entering = c.enter({ right: 10, top: 10 }, 1280, 800);
    c.leave();
    slow.resolve('clip-c');
    await entering;
    await settle();
    expect(made[1].asked).toEqual([0]);

    c.destroy();
    await settle();
    expect(made[1].destroyed).toBe(true);
  });

  it('has no pop-up frame for a clip without a URL', async () => {
    const { made, create } = grabbers();
    const { c, latest } = control(create);
    c.setClip({ resolveUrl: () => Promise.reject(new Error('offline')), startMs: 0, endMs: 0, keyId: 'a' });
    await c.enter({ right: 10, top: 10 }, 1280, 800);
    c.move(0.5);
    expect(made).toEqual([]);
    expect(latest().popup?.image).toBeNull();
  });
});
