import { describe, expect, it } from 'vitest';
import { installFakeCore } from '../../test/fakeCore';
import { REFUSED_LINK, openDownload } from './openDownload';

describe('openDownload', () => {
  it('hands only https addresses to the shell', async () => {
    const core = installFakeCore({ 'plugin:shell|open': () => null });
    await openDownload('https://store.example/o/a.mp4?sig=1');
    for (const url of ['http://store.example/o/a.mp4', 'file:///etc/passwd', 'javascript:alert(1)', 'not a url', '']) {
      await expect(openDownload(url)).rejects.toThrow(REFUSED_LINK);
    }
    expect(core.calls).toEqual([{ cmd: 'plugin:shell|open', args: { path: 'https://store.example/o/a.mp4?sig=1' } }]);
  });
});
