import { describe, expect, it, vi } from 'vitest';
import { PreviewUrls, type UrlFinder } from './previewUrls';

describe('preview URLs', () => {
  it.each([
    ['the proxy', async () => 'https://store.test/proxy', async () => 'https://store.test/play', 'https://store.test/proxy', 0],
    ['a playable variant when there is no proxy', async () => '', async () => 'https://store.test/play', 'https://store.test/play', 1],
    ['a playable variant when the proxy fails', async () => Promise.reject(new Error('no proxy')), async () => 'https://store.test/play', 'https://store.test/play', 1],
    ['none when both fail', async () => Promise.reject(new Error('no proxy')), async () => Promise.reject(new Error('gone')), null, 1],
    ['none when neither exists', async () => null, async () => null, null, 1],
  ])('takes %s', async (_case, proxyAnswer, playableAnswer, expected, playableCalls) => {
    const proxy = vi.fn<UrlFinder>(proxyAnswer);
    const playable = vi.fn<UrlFinder>(playableAnswer);
    const known = vi.fn();
    const urls = new PreviewUrls(proxy, playable, known);
    expect(await urls.request('as-1')).toBe(expected);
    expect(known).toHaveBeenCalledWith('as-1', expected);
    expect(playable).toHaveBeenCalledTimes(playableCalls);
  });

  it('asks once per clip, even while the first question is open', async () => {
    let answer!: (url: string) => void;
    const proxy = vi.fn<UrlFinder>(() => new Promise((resolve) => (answer = resolve)));
    const known = vi.fn();
    const urls = new PreviewUrls(proxy, async () => null, known);
    const first = urls.request('as-1');
    const second = urls.request('as-1');
    answer('https://store.test/proxy');
    expect(await Promise.all([first, second, urls.request('as-1')])).toEqual(Array(3).fill('https://store.test/proxy'));
    expect(proxy).toHaveBeenCalledOnce();
    expect(known).toHaveBeenCalledOnce();
  });
});
