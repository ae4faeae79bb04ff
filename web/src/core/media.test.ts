// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore, type FakeCore } from '../../test/fakeCore';

const ORIGIN = { origin: 'http://127.0.0.1:41234', token: 'abc123' };

async function freshMedia() {
  vi.resetModules();
  return import('./media');
}

describe('asset URLs', () => {
  it('percent-encodes the whole path and reads it back from every asset form', async () => {
    const { convertFileSrc, assetUrlPath } = await freshMedia();
    const path = '/media/Day 1/A001#2?.mp4';
    const url = convertFileSrc(path);
    expect(url).toBe('asset://localhost/%2Fmedia%2FDay%201%2FA001%232%3F.mp4');
    const encoded = encodeURIComponent(path);
    for (const prefix of ['asset://localhost/', 'https://asset.localhost/', 'http://asset.localhost/', 'asset://']) {
      expect(assetUrlPath(prefix + encoded)).toBe(path);
    }
    expect(assetUrlPath('https://example.com/a.mp4')).toBeNull();
    expect(assetUrlPath('asset://localhost/%E0%A4%A')).toBeNull();
  });
});

describe('media sources in the desktop host', () => {
  let core: FakeCore;
  beforeEach(() => {
    core = installFakeCore({ 'plugin:media|origin': () => ORIGIN });
  });

  it.each([
    ['a local file', 'asset://localhost/%2Fmedia%2Fa%20b.mp4', 'http://127.0.0.1:41234/asset/abc123/%2Fmedia%2Fa%20b.mp4'],
    ['the https asset form', 'https://asset.localhost/%2Fmedia%2Fa.mp4', 'http://127.0.0.1:41234/asset/abc123/%2Fmedia%2Fa.mp4'],
    ['a stored download', 'velkora://localhost/file-42', 'http://127.0.0.1:41234/velkora/abc123/file-42'],
    ['a stored download, http form', 'http://velkora.localhost/file-42', 'http://127.0.0.1:41234/velkora/abc123/file-42'],
    ['a page media file', '/test/preview-placeholder.mp4', 'http://127.0.0.1:41234/page/abc123/test/preview-placeholder.mp4'],
    ['a remote proxy', 'https://cdn.example.com/p.mp4', 'https://cdn.example.com/p.mp4'],
    ['a blob URL', 'blob:http://localhost:3000/1234', 'blob:http://localhost:3000/1234'],
  ])('maps %s', async (_, url, expected) => {
    const { mediaUrl } = await freshMedia();
    expect(await mediaUrl(url)).toBe(expected);
  });

  it('asks the host for its media origin once', async () => {
    const { mediaUrl } = await freshMedia();
    await Promise.all([mediaUrl('velkora://localhost/a'), mediaUrl('velkora://localhost/b')]);
    await mediaUrl('velkora://localhost/c');
    expect(core.names()).toEqual(['plugin:media|origin']);
  });

  it('lets the last source given to an element win', async () => {
    const { setMediaSource } = await freshMedia();
    const video = document.createElement('video');
    const first = setMediaSource(video, 'velkora://localhost/first');
    const second = setMediaSource(video, 'velkora://localhost/second');
    await Promise.all([first, second]);
    expect(video.src).toBe('http://127.0.0.1:41234/velkora/abc123/second');
    await setMediaSource(video, '');
    expect(video.hasAttribute('src')).toBe(false);
  });
});

describe('media sources outside the desktop host', () => {
  it('leaves every URL as it is', async () => {
    vi.stubGlobal('fetch', async () => {
      throw new TypeError('Failed to fetch');
    });
    const { setMediaSource } = await freshMedia();
    const video = document.createElement('video');
    await setMediaSource(video, 'asset://localhost/%2Fa.mp4');
    expect(video.getAttribute('src')).toBe('asset://localhost/%2Fa.mp4');
  });
});
