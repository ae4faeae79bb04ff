import { describe, expect, it, vi } from 'vitest';
import { useUploadsStandIn } from '../../test/platform/uploadsStandIn';
import {
  formatBytes,
  getRushesPresignedUrl,
  multipartCompletePartUpload,
  platformPost,
  putPart,
  putWholeFile,
  rushesCreate,
  rushesCreateUpload,
  setFilesystemUsage,
} from './platform';

vi.mock('../signin/firebase', () => ({ currentIdToken: async () => 'id-token-1' }));

const standIn = useUploadsStandIn();

const calls = () => standIn().api.log().uploads;
const putUrl = (key: string) => standIn().store.sign('PUT', key, 60);

describe('platform requests', () => {
  it('send the raw ID token and read the answers of both versions', async () => {
    const url = await getRushesPresignedUrl('p1', 'u1', 'A/R1/a.mov');
    expect(new URL(url).origin).toBe(standIn().urls.store);
    expect(await rushesCreate('f1', 'p1', 'u1')).toBeUndefined();
    await setFilesystemUsage('p1', { rushes: 500 });
    expect(calls()).toEqual([
      { version: 1, path: '/getRushesPresignedUrl', body: { productionId: 'p1', uploadId: 'u1', fileName: 'A/R1/a.mov', proxiedRushes: true }, status: 200 },
      { version: 2, path: '/rushesCreate', body: { fileId: 'f1', productionId: 'p1', uploadId: 'u1' }, status: 200 },
      { version: 1, path: '/setFilesystemUsage', body: { filesystemUsage: { p1: { review: 0, rushes: 500 } } }, status: 200 },
    ]);
  });

  it('echo the names of a new batch, with an unmatched extra when the platform adds one', async () => {
    standIn().api.state({ uploads: { extraFile: true } });
    const { upload } = await rushesCreateUpload('p1', 'Day 1', [{ name: 'a.mov', mimeType: 'video/quicktime', size: 3 }]);
    expect(upload.files.map((f) => f.name)).toEqual(['a.mov', 'nobody-sent-this.mov']);
  });

  it('fail with the path, status and body', async () => {
    standIn().api.state({ uploads: { failing: { '/rushesCreate': 409 } } });
    await expect(rushesCreate('f1', 'p1', 'u1')).rejects.toThrow('/rushesCreate 409: stand-in refused /rushesCreate');
  });

  it('are refused without a credential', async () => {
    const res = await fetch(`${standIn().urls.api}/v2/rushesCreate`, { method: 'POST', body: '{}' });
    expect(res.status).toBe(401);
  });

  it('stop when their abort handle fires', async () => {
    const abort = new AbortController();
    abort.abort('gone');
    await expect(
      multipartCompletePartUpload({ productionId: 'p', uploadId: 'u', multipartUploadId: 'm', eTag: 'e', partNumber: 1 }, abort.signal),
    ).rejects.toBe('gone');
    await expect(platformPost(2, '/uploads/cancelUpload', { uploadId: 'u' })).resolves.toBeUndefined();
  });
});

describe('direct PUTs', () => {
  it('send a whole body with its type and report its progress', async () => {
    const seen: [number, number][] = [];
    await putWholeFile(putUrl('a'), new Uint8Array(2048), 'video/mp4', (l, t) => seen.push([l, t]));
    expect(standIn().store.get('a')).toMatchObject({ contentType: 'video/mp4' });
    expect(standIn().store.get('a')?.bytes.length).toBe(2048);
    expect(seen.at(-1)).toEqual([2048, 2048]);
  });

  it.each([
    ['a refusal', { kind: 'status', status: 403, method: 'PUT' }, 'PUT 403: Forbidden'],
    ['a dropped connection', { kind: 'drop' }, 'PUT network error'],
  ])('fail on %s', async (_, fault, text) => {
    standIn().store.fault(fault);
    await expect(putWholeFile(putUrl('b'), new Uint8Array(8), undefined)).rejects.toThrow(text);
  });

  it.each([
    ['paused', 'paused'],
    [undefined, 'aborted'],
  ])('fail with the abort reason (%s)', async (reason, text) => {
    standIn().store.fault({ kind: 'slow', delayMs: 60_000 });
    const abort = new AbortController();
    const put = putWholeFile(putUrl('c'), new Uint8Array(8), undefined, () => abort.abort(reason), abort.signal);
    await expect(put).rejects.toThrow(text);
  });

  it.each([
    ['a quoted ETag', null],
    ['an unquoted ETag', { kind: 'unquoted-etag' }],
  ])('answer the part’s ETag without quotes for %s', async (_, fault) => {
    if (fault) standIn().store.fault(fault);
    const bytes = new TextEncoder().encode('part one');
    const etag = await putPart(putUrl('part/1'), bytes);
    expect(etag).toBe(standIn().store.get('part/1')?.etag);
    expect(etag).toMatch(/^[0-9a-f]{32}$/);
  });

  it('fail a part answered without an ETag', async () => {
    standIn().store.fault({ kind: 'no-etag' });
    await expect(putPart(putUrl('part/2'), new Uint8Array(4))).rejects.toThrow('Part upload returned no ETag');
  });
});

describe('byte sizes', () => {
  it.each([
    [500, '500 B'],
    [1536, '1.5 KB'],
    [10240, '10 KB'],
    [0, '0 B'],
    [-1, '0 B'],
    [Number.NaN, '0 B'],
    [Number.POSITIVE_INFINITY, '0 B'],
    [10 * 1024 ** 3, '10 GB'],
    [2 * 1024 ** 3, '2.0 GB'],
    [3 * 1024 ** 5, '3072 TB'],
  ])('%s bytes read "%s"', (bytes, text) => expect(formatBytes(bytes)).toBe(text));
});
