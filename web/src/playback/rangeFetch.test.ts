import { readFileSync } from 'node:fs';
import { describe, expect, it, vi } from 'vitest';
import { installFakeCore } from '../../test/fakeCore';
import { localFileHandlers, packRemoteRange, remoteRangeHandlers } from '../../test/fakeMediaCore.mjs';
import { mediaFixtures } from '../../test/media';
import { patternBytes } from '../../test/platform';
import { useStandIn } from '../../test/platform/standIn';
import { isAssetUrl, rangeFetch, readRemoteRangeAnswer } from './rangeFetch';
import { shortUrl } from './urls';

const platform = useStandIn();

/** The store holding only `size` pattern bytes under `key` (faults and log cleared); its signed URL. */
function storeObject(key: string, size: number) {
  const { store } = platform();
  store.state({ objects: { [key]: { size } } });
  return store.sign('GET', key, 600);
}

/**
 * The object's address as the fetch road sees it: a blob: URL, which the page's fetch reaches
 * here through to the store itself, with its real range answers and faults.
 */
function throughFetch(url: string): string {
  const network = globalThis.fetch;
  vi.stubGlobal('fetch', (input: string, init?: RequestInit) => network(input.replace(/^blob:/, ''), init));
  return 'blob:' + url;
}

async function storeLog() {
  const res = await fetch(`${platform().urls.store}/__test/log`);
  return (await res.json()) as { method: string; range: string | null; status: number }[];
}

describe('rangeFetch', () => {
  it('refuses an end before the start', async () => {
    await expect(rangeFetch('https://x.test/a', 10, 9)).rejects.toThrow('Invalid range: 10-9');
  });

  it.each([
    ['asset://localhost/', true],
    ['asset://', true],
    ['https://asset.localhost/', true],
    ['http://asset.localhost/', true],
    ['https://store.test/', false],
    ['blob:http://127.0.0.1/', false],
  ])('%s is a local file: %s', (prefix, local) => {
    expect(isAssetUrl(prefix + '%2Ftmp%2Fa.mp4')).toBe(local);
  });

  describe('local files, through the core', () => {
    it.each(['asset://localhost/', 'https://asset.localhost/', 'http://asset.localhost/'])(
      'reads %s… with the URL unchanged, and the size from local_file_size',
      async (prefix) => {
        const { 'h264-gop': path } = await mediaFixtures('h264-gop');
        const core = installFakeCore(localFileHandlers());
        const src = prefix + encodeURIComponent(path);
        const { bytes, totalSize } = await rangeFetch(src, 4, 11);
        expect(Buffer.from(bytes).equals(readFileSync(path).subarray(4, 12))).toBe(true);
        expect(totalSize).toBe((await localFileHandlers().local_file_size({ src })) as number);
        expect(core.calls).toEqual([
          { cmd: 'read_local_range', args: { src, start: 4, length: 8 } },
          { cmd: 'local_file_size', args: { src } },
        ]);
      },
    );

    it('fails on an empty read, passes the core’s failures on, and does without a size', async () => {
      const src = 'asset://localhost/%2Fmedia%2Fgone.mp4';
      installFakeCore({ read_local_range: () => new Uint8Array(0) });
      await expect(rangeFetch(src, 700, 799)).rejects.toThrow('Range fetch read 0 bytes (start=700)');

      installFakeCore({
        read_local_range: () => {
          throw 'open /media/gone.mp4: No such file or directory (os error 2)';
        },
      });
      await expect(rangeFetch(src, 0, 9)).rejects.toBe('open /media/gone.mp4: No such file or directory (os error 2)');

      const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
      installFakeCore({
        read_local_range: () => new Uint8Array([1, 2, 3]),
        local_file_size: () => {
          throw 'stat /media/gone.mp4: Permission denied (os error 13)';
        },
      });
      expect(await rangeFetch(src, 0, 9)).toEqual({ bytes: new Uint8Array([1, 2, 3]), totalSize: null });
      expect(warn).toHaveBeenCalledWith(
        '[rangeFetch] local_file_size FAILED for src=localhost/%2Fmedia%2Fgone.mp4/… → stat /media/gone.mp4: Permission denied (os error 13)',
      );
    });
  });

  describe('remote files, through the core', () => {
    it.each([
      ['bytes 0-9/12345', 12345],
      ['bytes 0-9/*', null],
      ['bytes 0-9/', null],
      [null, null],
    ])('Content-Range %s gives the total %s', async (contentRange, total) => {
      const body = new Uint8Array([9, 8, 7]);
      const core = installFakeCore({ range_fetch_remote: () => packRemoteRange(contentRange, body) });
      expect(await rangeFetch('https://store.test/o/a.mp4?sig=1', 0, 9)).toEqual({ bytes: body, totalSize: total });
      // One call; a short body is returned short.
      expect(core.calls).toEqual([
        { cmd: 'range_fetch_remote', args: { url: 'https://store.test/o/a.mp4?sig=1', start: 0, endInclusive: 9 } },
      ]);
    });

    it('fails on an empty body and on an answer it cannot read', async () => {
      installFakeCore({ range_fetch_remote: () => packRemoteRange('bytes 5-9/10', new Uint8Array(0)) });
      await expect(rangeFetch('http://store.test/a', 5, 9)).rejects.toThrow('Remote range fetch read 0 bytes (start=5)');
      expect(() => readRemoteRangeAnswer(new Uint8Array(7))).toThrow('Remote range answer too short: 7 bytes');
      const lying = packRemoteRange('bytes 0-1/2', new Uint8Array([1, 2]));
      lying[0] = 200;
      expect(() => readRemoteRangeAnswer(lying)).toThrow('Remote range answer declares a 200-byte header in 13 bytes');
    });

    it.each([
      [undefined, 100_000],
      ['no-content-range', null],
      ['unknown-total', null],
    ] as const)('reads the object store (fault %s) and learns the total %s', async (fault, total) => {
      const url = storeObject('remote/a.bin', 100_000);
      if (fault) platform().store.fault({ kind: fault });
      installFakeCore(remoteRangeHandlers());
      const { bytes, totalSize } = await rangeFetch(url, 5000, 5999);
      expect(Buffer.from(bytes).equals(patternBytes(1000, 5000))).toBe(true);
      expect(totalSize).toBe(total);
    });
  });

  describe('any other URL, through fetch', () => {
    it('asks for the range, and no further than the total it learns', async () => {
      const url = throughFetch(storeObject('fetch/a.bin', 1000));
      const debug = vi.spyOn(console, 'debug').mockImplementation(() => {});
      const whole = await rangeFetch(url, 0, 5000);
      expect(whole.totalSize).toBe(1000);
      expect(Buffer.from(whole.bytes).equals(patternBytes(1000))).toBe(true);
      const part = await rangeFetch(url, 990, 5000);
      expect(Buffer.from(part.bytes).equals(patternBytes(10, 990))).toBe(true);
      expect((await storeLog()).map((e) => [e.range, e.status])).toEqual([
        ['bytes=0-5000', 206],
        ['bytes=990-5000', 206],
      ]);
      const lines = debug.mock.calls.map((c) => String(c[0]));
      expect(lines[0]).toBe(`[rangeFetch] → 0-5000  src=${shortUrl(url)}`);
      expect(lines[1]).toMatch(/^\[rangeFetch\] ← 206 in \d+ms {2}CR=bytes 0-999\/1000$/);
    });

    it('ends at a 416 once bytes have come, and fails on a 416 before any', async () => {
      const url = throughFetch(storeObject('fetch/b.bin', 1000));
      vi.spyOn(console, 'debug').mockImplementation(() => {});
      platform().store.fault({ kind: 'unknown-total', times: 'always' });
      const { bytes, totalSize } = await rangeFetch(url, 200, 1499);
      expect(bytes.length).toBe(800);
      expect(totalSize).toBeNull();
      expect((await storeLog()).map((e) => [e.range, e.status])).toEqual([
        ['bytes=200-1499', 206],
        ['bytes=1000-1499', 416],
      ]);
      await expect(rangeFetch(url, 2000, 2100)).rejects.toThrow(
        'Range fetch failed: 416 Range Not Satisfiable (bytes=2000-2100)',
      );
      platform().store.fault({ kind: 'status', status: 503 });
      await expect(rangeFetch(url, 0, 10)).rejects.toThrow('Range fetch failed: 503 Service Unavailable (bytes=0-10)');
    });

    it('takes the total from Content-Length only for a read from byte 0', async () => {
      const url = throughFetch(storeObject('fetch/c.bin', 1000));
      vi.spyOn(console, 'debug').mockImplementation(() => {});
      platform().store.fault({ kind: 'no-content-range', times: 'always' });
      expect((await rangeFetch(url, 0, 99)).totalSize).toBe(100);
      expect((await rangeFetch(url, 10, 99)).totalSize).toBeNull();
    });

    it('joins short answers, and gives up after 1024 requests', async () => {
      vi.spyOn(console, 'debug').mockImplementation(() => {});
      const file = patternBytes(5000);
      const served: string[] = [];
      vi.stubGlobal('fetch', async (_url: string, init: RequestInit) => {
        const range = new Headers(init.headers).get('Range')!;
        served.push(range);
        const [from, to] = range.replace('bytes=', '').split('-').map(Number);
        const piece = file.subarray(from, Math.min(to + 1, from + 300));
        return new Response(new Uint8Array(piece), {
          status: 206,
          headers: { 'Content-Range': `bytes ${from}-${from + piece.length - 1}/5000` },
        });
      });
      const { bytes } = await rangeFetch('blob:http://127.0.0.1/1', 100, 999);
      expect(Buffer.from(bytes).equals(file.subarray(100, 1000))).toBe(true);
      expect(served).toEqual(['bytes=100-999', 'bytes=400-999', 'bytes=700-999']);

      let calls = 0;
      vi.stubGlobal('fetch', async () => {
        calls++;
        return new Response(new Uint8Array([1]), { status: 200 });
      });
      await expect(rangeFetch('blob:http://127.0.0.1/2', 1, 5000)).rejects.toThrow(
        'Range fetch exceeded 1024 attempts (pos=1025, end=5000)',
      );
      expect(calls).toBe(1024);
    });

    it('passes a thrown fetch on after logging it', async () => {
      const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
      vi.spyOn(console, 'debug').mockImplementation(() => {});
      const refused = new TypeError('Failed to fetch');
      vi.stubGlobal('fetch', async () => {
        throw refused;
      });
      await expect(rangeFetch('blob:http://127.0.0.1/3', 0, 9)).rejects.toBe(refused);
      expect(String(warn.mock.calls[0][0])).toMatch(/^\[rangeFetch\] ✗ fetch threw after \d+ms:$/);
      expect(warn.mock.calls[0][1]).toBe(refused);
    });
  });
});
