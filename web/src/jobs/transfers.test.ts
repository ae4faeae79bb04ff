import '../../test/pageGlobals';
import { createHash } from 'node:crypto';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore, type FakeCore } from '../../test/fakeCore';
import { emitCoreEvent } from '../../test/pageGlobals';
import type { ReviewSeed } from '../../test/platform/uploadsApi';
import { useUploadsStandIn } from '../../test/platform/uploadsStandIn';
import { onTraceEvent } from '../services/trace';
import {
  NOT_SIGNED_IN,
  dismissTransfer,
  encodingMessage,
  localFileSource,
  retryTransfer,
  startTransfer,
  transfers,
  uploadToReviewArea,
  type ReviewUploadPhase,
} from './transfers';
import { convertFileSrc, type RenderEditRequest } from '../core';

const auth = vi.hoisted(() => ({ token: 'id-token-7' as string | null }));
vi.mock('../signin/firebase', () => ({
  currentIdToken: async () => {
    if (!auth.token) throw new Error('Not authenticated');
    return auth.token;
  },
}));

const standIn = useUploadsStandIn();
const PART = 1000;
const OUTPUT = '/tmp/renders/cut-3.mp4';

/** Bytes that differ at every offset, so a part sent from the wrong place changes the file's hash. */
function bytesOf(size: number): Uint8Array {
  return Uint8Array.from({ length: size }, (_, i) => (i * 7 + (i >> 8)) & 0xff);
}
const sha256 = (b: Uint8Array) => createHash('sha256').update(b).digest('hex');
const calls = (path: string) => standIn().api.log().uploads.filter((c) => c.path === path);
const completed = (fileId: string | undefined) =>
  calls('/multipartUpload/completeUpload').find((c) => c.body.fileId === fileId)?.file;
const peakPuts = () => Math.max(0, ...calls('/parts').map((c) => Number(c.body.inFlight)));

/** Parts read but not yet stored, at the most: every part upload reads its part first. */
let partsUnderWay = 0;

/** The core over one local file held in memory: its size, ranged reads, renders and deletes. */
function fileCore(file: Uint8Array): FakeCore {
  let reads = 0;
  partsUnderWay = 0;
  return installFakeCore({
    local_file_size: () => file.length,
    read_local_range: ({ start, length }) => {
      reads += 1;
      partsUnderWay = Math.max(partsUnderWay, reads - calls('/parts').length);
      return file.slice(start, start + length);
    },
    render_edit: ({ request }) => JSON.parse(request).outputPath,
    delete_rendered_file: () => null,
  });
}

function seed(review: ReviewSeed) {
  standIn().api.state({ uploads: { review } });
}

const UPLOAD = { productionId: 'prod-9', fileName: 'cut-3.mp4', mimeType: 'video/mp4', viewers: ['u1', 'u2'] };

beforeEach(() => {
  auth.token = 'id-token-7';
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  for (const t of get(transfers)) dismissTransfer(t.id);
});

describe('the review upload', () => {
  it.each([
    // parts, addresses per answer, PUTs held until this many are in flight, the peak expected
    [3, undefined, 3, 3],
    [20, 8, 6, 6],
  ])('%s parts (%s addresses a batch) go out %s at once and arrive whole', async (parts, batch, hold, peak) => {
    const file = bytesOf(parts * PART - 250);
    fileCore(file);
    seed({ partSize: PART, batch, holdPuts: hold });
    const reports: [ReviewUploadPhase, number][] = [];
    const { reviewFileId } = await uploadToReviewArea(await localFileSource(OUTPUT), UPLOAD, (phase, loaded, total) => {
      expect(total).toBe(file.length);
      reports.push([phase, loaded]);
    });

    expect(peakPuts()).toBe(peak);
    expect(partsUnderWay).toBe(peak);
    expect(completed(reviewFileId)).toEqual({ size: file.length, sha256: sha256(file) });
    expect(calls('/multipartUpload/getUploadUrls')).toHaveLength(Math.ceil(parts / (batch ?? parts)) + 1);
    expect(reports[0]).toEqual(['register', 0]);
    expect(reports.at(-1)).toEqual(['finalize', file.length]);
    const sent = reports.filter(([p]) => p === 'upload').map(([, n]) => n);
    expect(sent).toHaveLength(parts);
    expect(sent).toEqual([...sent].sort((a, b) => a - b));
    expect(sent.at(-1)).toBe(file.length);
    expect(calls('/reviewFileCreateUpload')[0].body).toEqual({
      productionId: 'prod-9',
      reviewFileFiles: [{ mimeType: 'video/mp4', name: 'cut-3.mp4', size: file.length }],
      reviewFilePrefix: '',
      reviewFileTeams: [],
      reviewFileUsersDownload: ['u1', 'u2'],
      reviewFileUsersView: ['u1', 'u2'],
      uploadDescription: 'Velkora Desktop',
    });
  });

  it('reports an ETag answered in double quotes without them', async () => {
    fileCore(bytesOf(2 * PART));
    seed({ partSize: PART, etag: '"abc"' });
    await uploadToReviewArea(await localFileSource(OUTPUT), UPLOAD);
    expect(calls('/multipartUpload/completePartUpload').map((c) => c.body.eTag)).toEqual(['abc', 'abc']);
  });

  it.each([
    ['no ETag', { noEtag: true }, 'Part 1 PUT response missing ETag header (CORS may be blocking it)'],
    ['a refused part', { refusePart: 2 }, 'Part 2 PUT failed: 403 Forbidden'],
    ['no ID token', {}, NOT_SIGNED_IN],
  ])('%s fails the upload with its text and never completes it', async (what, review, text) => {
    if (what === 'no ID token') auth.token = null;
    fileCore(bytesOf(3 * PART));
    seed({ partSize: PART, ...review });
    await expect(uploadToReviewArea(await localFileSource(OUTPUT), UPLOAD)).rejects.toThrow(text);
    expect(calls('/multipartUpload/completeUpload')).toEqual([]);
  });

  it('a refused route fails with its path, status, status text and body', async () => {
    fileCore(bytesOf(PART));
    standIn().api.state({ uploads: { failing: { '/multipartUpload/createUpload': 500 } } });
    await expect(uploadToReviewArea(await localFileSource(OUTPUT), UPLOAD)).rejects.toThrow(
      '/multipartUpload/createUpload failed: 500 Internal Server Error stand-in refused /multipartUpload/createUpload',
    );
  });

  it('puts no part address and no ID token in the console or the trace', async () => {
    const seen: string[] = [];
    const stop = onTraceEvent((category, name, props) => seen.push(`${category} ${name} ${JSON.stringify(props)}`));
    for (const method of ['log', 'warn', 'error', 'info', 'debug'] as const) {
      vi.spyOn(console, method).mockImplementation((...args: unknown[]) => void seen.push(args.map(String).join(' ')));
    }
    fileCore(bytesOf(3 * PART));
    seed({ partSize: PART, refusePart: 3 });
    const { id, finished } = startTransfer({
      renderRequest: { outputPath: OUTPUT } as RenderEditRequest,
      productionId: 'prod-9',
      fileName: 'cut-3.mp4',
      mimeType: 'video/mp4',
      recipientUserIds: [],
    });
    await finished;
    stop();
    expect(get(transfers).find((t) => t.id === id)?.stage).toBe('upload-failed');
    expect(seen.filter((line) => line.includes('/parts/') || line.includes('id-token-7'))).toEqual([]);
  });
});

describe('byte sources', () => {
  it("reads a local file in windows of at most the core's limit", async () => {
    // A small window stands for the core's 64 MiB: the same reads, without moving 64 MiB around.
    const window = 1024;
    const file = new Uint8Array(window + 10);
    file[window + 9] = 7;
    const core = fileCore(file);
    const source = await localFileSource(OUTPUT, window);
    expect(source.size).toBe(window + 10);
    const bytes = await source.read(5, window + 10);
    expect(bytes.length).toBe(window + 5);
    expect(bytes.at(-1)).toBe(7);
    // By the file's asset address, which the core's ranged reads take (a bare path fails there).
    const src = convertFileSrc(OUTPUT);
    expect(core.calls.filter((c) => c.cmd === 'read_local_range').map((c) => [c.args.src, c.args.start, c.args.length])).toEqual([
      [src, 5, window],
      [src, window + 5, 5],
    ]);
    expect(core.calls.find((c) => c.cmd === 'local_file_size')?.args.src).toBe(src);
  });
});

describe('transfers', () => {
  it.each([
    ['frame=9 time=00:01:02.50 bitrate=1200kbits/s', 'Encoding · 00:01:02.50'],
    ['x'.repeat(90), 'x'.repeat(80)],
  ])('the encoder line %s reads %s', (line, message) => {
    expect(encodingMessage(line)).toBe(message);
  });

  it('renders, uploads the rendered file in parts and deletes it; a failed render retries from the render', async () => {
    const file = bytesOf(2 * PART + 1);
    const core = fileCore(file);
    let renders = 0;
    core.on('render_edit', ({ request }) => {
      renders += 1;
      emitCoreEvent('render-progress', { step: 'encoding', message: 'frame=9 time=00:01:02.50 bitrate' });
      if (renders === 1) throw 'ffmpeg exited with status 1';
      return JSON.parse(request).outputPath;
    });
    seed({ partSize: PART });
    const messages: string[] = [];
    const stop = transfers.subscribe((all) => all[0] && messages.push(all[0].statusMessage));
    const { id, finished } = startTransfer({
      renderRequest: { outputPath: OUTPUT, segments: [], videoBitrateKbps: 8000, audioBitrateKbps: 192, timecode: '01:00:00:00' },
      productionId: 'prod-9',
      fileName: 'cut-3.mp4',
      mimeType: 'video/mp4',
      recipientUserIds: ['u5'],
    });
    await finished;
    const transfer = () => get(transfers).find((t) => t.id === id);
    expect(transfer()).toMatchObject({ stage: 'render-failed', statusMessage: 'Render failed', error: 'ffmpeg exited with status 1' });

    await retryTransfer(id);
    stop();
    expect(transfer()).toMatchObject({ stage: 'done', statusMessage: 'Uploaded to web app', error: null, uploadLoaded: 0, uploadTotal: 0 });
    expect(completed(transfer()?.reviewFileId)).toEqual({ size: file.length, sha256: sha256(file) });
    expect(messages).toEqual(
      expect.arrayContaining(['Encoding · 00:01:02.50', 'Render complete', 'Registering upload…', 'Finalizing…']),
    );
    expect(calls('/reviewFileCreateUpload').at(-1)?.body).toMatchObject({
      uploadDescription: 'Vault desktop: cut-3.mp4',
      reviewFileUsersView: ['u5'],
    });
    expect(core.names().filter((n) => n === 'delete_rendered_file')).toHaveLength(1);
    expect(core.names()).not.toContain('read_rendered_file');
  });

  it('a failed upload retries the upload only; dismissing removes the transfer', async () => {
    const core = fileCore(bytesOf(3 * PART));
    seed({ partSize: PART, refusePart: 2 });
    const { id, finished } = startTransfer({
      renderRequest: { outputPath: OUTPUT } as RenderEditRequest,
      productionId: 'prod-9',
      fileName: 'cut-3.mp4',
      mimeType: 'video/mp4',
      recipientUserIds: [],
    });
    await finished;
    const transfer = () => get(transfers).find((t) => t.id === id);
    expect(transfer()).toMatchObject({ stage: 'upload-failed', statusMessage: 'Upload failed', error: 'Part 2 PUT failed: 403 Forbidden' });

    seed({ partSize: PART });
    await retryTransfer(id);
    expect(transfer()?.stage).toBe('done');
    expect(core.names().filter((n) => n === 'render_edit')).toHaveLength(1);
    await retryTransfer(id);
    expect(core.names().filter((n) => n === 'render_edit')).toHaveLength(1);

    dismissTransfer(id);
    expect(transfer()).toBeUndefined();
  });
});
