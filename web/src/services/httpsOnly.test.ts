import { describe, expect, it } from 'vitest';
import { httpsOnly } from './httpsOnly';

describe('https-only addresses', () => {
  it.each([
    ['https://cdn/x.png', 'https://cdn/x.png'],
    ['http://cdn/x.png', null],
    ['javascript:alert(1)', null],
    ['data:image/png;base64,AA', null],
    ['not a url', null],
    ['', null],
    [null, null],
  ])('takes %j as %j', (url, taken) => {
    expect(httpsOnly(url)).toBe(taken);
  });
});
