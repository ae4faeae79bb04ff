import { describe, expect, it } from 'vitest';
import { shortUrl } from './urls';

describe('shortUrl', () => {
  it.each([
    ['https://store.example.com/bucket/key.mp4?sig=x&expires=1', 'store.example.com/bucket/…'],
    ['https://localhost:8443/o/day1/A001.mp4?signature=abc', 'localhost:8443/o/…'],
    ['https://store.example.com', 'store.example.com/…'],
    ['https://store.example.com/?sig=x', 'store.example.com/…'],
    ['asset://localhost/%2Fhome%2Fed%2FA001.mp4', 'localhost/%2Fhome%2Fed%2FA001.mp4/…'],
    ['', '<none>'],
    [null, '<none>'],
    [undefined, '<none>'],
    ['not a url', '<invalid>'],
  ])('%s → %s', (url, short) => {
    expect(shortUrl(url)).toBe(short);
  });
});
