import '../../test/pageGlobals';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore } from '../../test/fakeCore';
import { emitCoreEvent } from '../../test/pageGlobals';
import { useUploadsStandIn } from '../../test/platform/uploadsStandIn';
import { until } from '../../test/platform/until';
import {
  cancelUploadAction,
  createRushesBatch,
  pauseAllUploads,
  pauseUpload,
  startAllUploads,
  startUpload,
  uploadBatchesStore,
  type BatchSnapshot,
} from './rushes';

vi.mock('../signin/firebase', () => ({ currentIdToken: async () => 'id-token-1' }));

const standIn = useUploadsStandIn();

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(async () => {
  // Every batch of a test is over before the next one starts.
  await until(() => get(uploadBatchesStore).every((b) => !['running'].includes(b.status)), 'batches to settle');
});

const apiCalls = (path: string) => standIn().api.log().uploads.filter((c) => c.path === path);
const batchOf = (id: string) => get(uploadBatchesStore).find((b) => b.id === id) as BatchSnapshot;
const memoryFile = (name: string, size: number) => ({ file: new Blob([new Uint8Array(size)], { type: 'video/mp4' }), name });

function settled(id: string, statuses = ['complete', 'partial', 'failed', 'cancelled', 'paused']) {
  return until(() => statuses.includes(batchOf(id)?.status), `batch ${id} to settle`);
}

/** A core whose streamed uploads wait until the test lets them finish or the upload is cancelled. */
function heldDiskCore() {
  const held = new Map<string, { finish: () => void; cancel: () => void }>();
  const core = installFakeCore({
    velkora_upload_file: ({ progressId }) =>
      new Promise<null>((resolve, reject) => {
        emitCoreEvent('velkora-upload-progress', { progressId, loaded: 400, total: 1000 });
        held.set(progressId, { finish: () => resolve(null), cancel: () => reject('cancelled') });
      }),
    cancel_export: ({ jobId }) => {
      held.get(jobId)?.cancel();
      held.delete(jobId);
      return null;
    },
  });
  return { core, held };
}

describe('a batch from the page’s memory', () => {
  it('registers the batch, PUTs every file with its own URL and marks each uploaded', async () => {
    const done = vi.fn();
    const created = await createRushesBatch({
      productionId: 'p1',
      productionName: 'Harbour',
      uploadName: 'Day 1',
      uploadPath: '2025-01-01',
      files: [memoryFile('A/R1/a.mp4', 1000), memoryFile('A/R1/b.mp4', 3000)],
      onComplete: done,
    });
    expect(apiCalls('/rushesCreateUpload')[0].body).toEqual({
      productionId: 'p1',
      uploadDescription: 'Day 1',
      uploadFiles: [
        { name: '2025-01-01/A/R1/a.mp4', mimeType: 'video/mp4', size: 1000 },
        { name: '2025-01-01/A/R1/b.mp4', mimeType: 'video/mp4', size: 3000 },
      ],
    });
    expect(created).toMatchObject({ status: 'running', numFiles: 2, bytesTotal: 4000, productionName: 'Harbour' });
    await settled(created.id);
    expect(batchOf(created.id)).toMatchObject({ status: 'complete', bytesCurrent: 4000 });
    expect(batchOf(created.id).files.map((f) => f.name)).toEqual(['2025-01-01/A/R1/a.mp4', '2025-01-01/A/R1/b.mp4']);
    expect(apiCalls('/getRushesPresignedUrl').map((c) => c.body.proxiedRushes)).toEqual([true, true]);
    expect(apiCalls('/rushesCreate').map((c) => c.body.uploadId)).toEqual([created.id, created.id]);
    expect(standIn().api.log().uploads.every((c) => c.status === 200)).toBe(true);
    expect(done).toHaveBeenCalledTimes(1);
  });

  it('leaves out a file the platform allocated but nobody sent', async () => {
    standIn().api.state({ uploads: { extraFile: true } });
    const { id, numFiles } = await createRushesBatch({
      productionId: 'p1',
      productionName: 'Harbour',
      uploadName: 'Extra',
      files: [memoryFile('a.mp4', 10)],
    });
    expect(numFiles).toBe(1);
    await settled(id);
    expect(batchOf(id).files.map((f) => f.name)).toEqual(['a.mp4']);
    expect(apiCalls('/getRushesPresignedUrl').map((c) => c.body.fileName)).toEqual(['a.mp4']);
  });

  it('ends "partial" without its completion callback when one of three PUTs is refused', async () => {
    standIn().store.fault({ kind: 'status', status: 403, method: 'PUT' });
    const done = vi.fn();
    const { id } = await createRushesBatch({
      productionId: 'p1',
      productionName: 'Harbour',
      uploadName: 'Day 2',
      files: [memoryFile('a.mp4', 10), memoryFile('b.mp4', 10), memoryFile('c.mp4', 10)],
      onComplete: done,
    });
    await settled(id);
    const batch = batchOf(id);
    expect(batch.status).toBe('partial');
    expect(batch.files.map((f) => f.status).sort()).toEqual(['complete', 'complete', 'failed']);
    expect(batch.bytesCurrent).toBe(20);
    expect(apiCalls('/rushesCreate')).toHaveLength(2);
    expect(done).not.toHaveBeenCalled();
  });

  it('skips the registration of a file cancelled while its PUT runs; the batch follows the others', async () => {
    standIn().store.fault({ kind: 'slow', delayMs: 60_000 });
    const { id } = await createRushesBatch({
      productionId: 'p1',
      productionName: 'Harbour',
      uploadName: 'Day 3',
      files: [memoryFile('slow.mp4', 10), memoryFile('quick.mp4', 10)],
    });
    await until(() => standIn().store.log().length >= 1 && apiCalls('/rushesCreate').length === 1, 'the quick file');
    const slow = batchOf(id).files.find((f) => f.name === 'slow.mp4')!;
    cancelUploadAction(id, slow.id);
    await settled(id, ['complete']);
    expect(batchOf(id).files.map((f) => [f.name, f.status])).toEqual([
      ['slow.mp4', 'cancelled'],
      ['quick.mp4', 'complete'],
    ]);
    expect(apiCalls('/rushesCreate').map((c) => c.body.fileId)).not.toContain(slow.id);
    await until(() => apiCalls('/uploads/cancelUploadFile').length === 1, 'the cancel');
    expect(apiCalls('/uploads/cancelUploadFile')[0].body).toEqual({ fileId: slow.id, uploadId: id });
  });

  it('calls the completion callback once, whatever is done with the batch afterwards', async () => {
    const done = vi.fn();
    const { id } = await createRushesBatch({
      productionId: 'p1',
      productionName: 'Harbour',
      uploadName: 'Day 4',
      files: [memoryFile('a.mp4', 10)],
      onComplete: done,
    });
    await settled(id);
    const [file] = batchOf(id).files;
    for (let i = 0; i < 5; i++) {
      startAllUploads(id);
      startUpload(id, file.id);
      pauseAllUploads(id);
      cancelUploadAction(id, file.id);
    }
    expect(batchOf(id).status).toBe('complete');
    expect(done).toHaveBeenCalledTimes(1);
  });

  it('counts a file’s bytes once when it is sent again after its registration failed', async () => {
    standIn().api.state({ uploads: { failing: { '/rushesCreate': 500 } } });
    const { id } = await createRushesBatch({ productionId: 'p1', productionName: 'H', uploadName: 'Again', files: [memoryFile('a.mp4', 1000)] });
    await settled(id, ['failed']);
    const [file] = batchOf(id).files;
    expect(file).toMatchObject({ status: 'failed', bytesCurrent: 1000 });
    standIn().api.state({ uploads: {} });
    const seen: number[] = [];
    const stop = uploadBatchesStore.subscribe((all) => {
      const batch = all.find((b) => b.id === id);
      if (batch) seen.push(batch.bytesCurrent, batch.files[0].bytesCurrent);
    });
    startUpload(id, file.id);
    await settled(id, ['complete']);
    stop();
    expect(batchOf(id)).toMatchObject({ bytesCurrent: 1000, bytesTotal: 1000 });
    expect(Math.max(...seen)).toBe(1000);
  });
});

describe('a batch from disk', () => {
  const diskFile = (name: string) => ({ srcPath: `/rushes/${name}`, sizeBytes: 1000, name });

  it('pausing cancels the core’s upload, leaves the file "paused" and takes its bytes back; resuming completes it', async () => {
    const { core, held } = heldDiskCore();
    const { id } = await createRushesBatch({ productionId: 'p1', productionName: 'H', uploadName: 'Disk', files: [diskFile('a.mov')] });
    await until(() => held.size === 1, 'the upload');
    const [file] = batchOf(id).files;
    await until(() => batchOf(id).bytesCurrent === 400, 'the progress');
    pauseUpload(id, file.id);
    await settled(id, ['paused']);
    expect(core.calls.filter((c) => c.cmd === 'cancel_export').map((c) => c.args)).toEqual([{ jobId: file.id }]);
    expect(batchOf(id).files[0]).toMatchObject({ status: 'paused', bytesCurrent: 0 });
    expect(apiCalls('/rushesCreate')).toHaveLength(0);

    startUpload(id, file.id);
    await until(() => held.size === 1, 'the second attempt');
    expect(apiCalls('/getRushesPresignedUrl')).toHaveLength(2);
    held.get(file.id)!.finish();
    await settled(id, ['complete']);
    expect(apiCalls('/rushesCreate')).toHaveLength(1);
    const upload = core.calls.find((c) => c.cmd === 'velkora_upload_file')!.args;
    expect(upload).toMatchObject({ srcPath: '/rushes/a.mov', contentType: 'application/octet-stream', progressId: file.id });
  });

  it('warns and skips the registration when a cancelled file’s upload still finishes', async () => {
    const { held } = heldDiskCore();
    const warn = vi.mocked(console.warn);
    const { id } = await createRushesBatch({ productionId: 'p1', productionName: 'H', uploadName: 'Late', files: [diskFile('late.mov')] });
    await until(() => held.size === 1, 'the upload');
    const [file] = batchOf(id).files;
    const finish = held.get(file.id)!.finish;
    held.clear(); // the core has already sent the last byte: the cancel finds no job
    cancelUploadAction(id, file.id);
    finish();
    await until(() => warn.mock.calls.length > 0, 'the warning');
    expect(String(warn.mock.calls[0][0])).toBe(
      '[upload] late.mov status changed mid-flight to "cancelled" — skipping /rushesCreate. THIS WILL PREVENT THE FILE FROM REGISTERING AS READY FOR TRANSCODE.',
    );
    expect(apiCalls('/rushesCreate')).toHaveLength(0);
    expect(batchOf(id).status).toBe('cancelled');
  });

  it('runs 50 files at once: the 51st waits for a free place, and one aborted while waiting fails with its reason', async () => {
    const { core, held } = heldDiskCore();
    const files = Array.from({ length: 52 }, (_, i) => diskFile(`c${String(i).padStart(2, '0')}.mov`));
    const { id } = await createRushesBatch({ productionId: 'p1', productionName: 'H', uploadName: 'Many', files });
    await until(() => held.size === 50, '50 uploads');
    const snapshot = batchOf(id).files;
    const [last, lastButOne] = [snapshot[51], snapshot[50]];
    expect([...held.keys()]).not.toContain(lastButOne.id);
    pauseUpload(id, last.id);
    await until(() => batchOf(id).files[51].status === 'paused', 'the waiting file to give up');

    held.get(snapshot[0].id)!.finish();
    await until(() => held.has(lastButOne.id), 'the 51st to start');
    const uploads = () => core.calls.filter((c) => c.cmd === 'velkora_upload_file').map((c) => c.args.progressId);
    expect(uploads()).not.toContain(last.id);
    for (const h of [...held.values()]) h.finish();
    await until(() => batchOf(id).status === 'paused', 'the rest');
    expect(batchOf(id).files.filter((f) => f.status === 'complete')).toHaveLength(51);
    expect(uploads()).toHaveLength(51);
  });
});
