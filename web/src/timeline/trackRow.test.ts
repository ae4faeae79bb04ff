import { describe, expect, it } from 'vitest';
import { clipLabel, hoverTime, offsetBadge, previewCenter, ThumbRequests, trackStatus } from './trackRow';
import type { Clip } from './types';

describe('offset badge', () => {
  it.each([
    [-1500, '\u22121.50s'],
    [40, '+40ms'],
    [999.6, '+1000ms'],
    [-40.4, '\u221240ms'],
    [1000, '+1.00s'],
    [12_345, '+12.35s'],
  ])('%s ms shows %s', (ms, text) => {
    expect(offsetBadge(ms)).toBe(text);
  });
});

describe('track status', () => {
  const clip = (timed: boolean, transcoding: boolean) => ({ tc: timed ? {} : null, transcoding }) as unknown as Clip;
  it.each([
    [[clip(false, true), clip(false, true)], '⏳ transcoding 2 clips — check back shortly'],
    [[clip(false, true)], '⏳ transcoding 1 clip — check back shortly'],
    [[clip(false, true), clip(false, false)], 'external audio only'],
    [[], 'external audio only'],
    [[clip(true, false), clip(false, true)], '+1 transcoding'],
    [[clip(true, false)], null],
  ])('%#: %s', (clips, text) => {
    expect(trackStatus({ clips })?.text ?? null).toBe(text);
  });

  it('titles the pill with the count', () => {
    expect(trackStatus({ clips: [clip(true, false), clip(false, true)] })).toMatchObject({
      title: "1 of this camera's clips are still transcoding",
    });
  });
});

describe('block labels and preview', () => {
  it.each([
    ['/media/A001/A001C003.mov', 'A001C003'],
    ['C:\\cards\\B002.MXF', 'B002'],
    ['clip.final.mp4', 'clip.final'],
    ['noext', 'noext'],
  ])('%s is labelled %s', (name, label) => {
    expect(clipLabel(name)).toBe(label);
  });

  it.each([
    [0, 1000, 108],
    [500, 1000, 500],
    [995, 1000, 892],
  ])('a pointer at %s in a %s px window centres the preview at %s', (x, width, centre) => {
    expect(previewCenter(x, width)).toBe(centre);
  });

  it('shows whole seconds', () => {
    expect(hoverTime(36_061_999)).toBe('10:01:01');
  });
});

describe('hover thumbnails', () => {
  function deferred() {
    let resolve!: (v: string | null) => void;
    let reject!: (e: unknown) => void;
    const promise = new Promise<string | null>((res, rej) => ((resolve = res), (reject = rej)));
    return { promise, resolve, reject };
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it('never lets an older, slower answer replace a newer one', async () => {
    const shown: (string | null)[] = [];
    const thumbs = new ThumbRequests((img) => shown.push(img));
    thumbs.enter();
    const [older, newer] = [deferred(), deferred()];
    thumbs.request(() => older.promise);
    thumbs.request(() => newer.promise);
    newer.resolve('new.jpg');
    await settle();
    older.resolve('old.jpg');
    await settle();
    expect(shown).toEqual(['new.jpg']);
  });

  it('runs one request at a time and keeps only the newest waiting one during a sweep', async () => {
    const shown: (string | null)[] = [];
    const thumbs = new ThumbRequests((img) => shown.push(img));
    thumbs.enter();
    const started: { at: number; answer: ReturnType<typeof deferred> }[] = [];
    const load = (at: number) => () => {
      const answer = deferred();
      started.push({ at, answer });
      return answer.promise;
    };
    for (let x = 0; x < 100; x++) thumbs.request(load(x));
    expect(started.map((s) => s.at)).toEqual([0]);
    started[0].answer.resolve('0.jpg');
    await settle();
    expect(started.map((s) => s.at)).toEqual([0, 99]);
    started[1].answer.resolve('99.jpg');
    await settle();
    expect(started).toHaveLength(2);
    expect(shown).toEqual(['99.jpg']);

    thumbs.request(load(100));
    thumbs.request(load(101));
    thumbs.leave();
    started[2].answer.resolve('100.jpg');
    await settle();
    expect(started.map((s) => s.at)).toEqual([0, 99, 100]);
    expect(shown).toEqual(['99.jpg', null]);
  });

  it('drops an answer that arrives after the pointer left, and clears on failure', async () => {
    const shown: (string | null)[] = [];
    const thumbs = new ThumbRequests((img) => shown.push(img));
    thumbs.enter();
    const late = deferred();
    thumbs.request(() => late.promise);
    thumbs.leave();
    late.resolve('late.jpg');
    await settle();
    thumbs.enter();
    const failing = deferred();
    thumbs.request(() => failing.promise);
    failing.reject(new Error('no sprite'));
    await settle();
    expect(shown).toEqual([null, null]);
  });
});
