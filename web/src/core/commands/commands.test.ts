// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { installFakeCore } from '../../../test/fakeCore';
import {
  httpPutString,
  readLocalRange,
  saveDownloadFile,
  traceEvent,
  transcodeLocalFile,
  velkoraUploadFile,
  type TranscodeLocalResult,
} from '.';

const emit = (name: string, payload: unknown) => window.__velkoraEvent!(name, JSON.stringify(payload));

const transcoded: TranscodeLocalResult = {
  outputPath: '/b',
  sizeBytes: 1,
  codecName: 'h264',
  profile: 'High',
  level: 40,
  codecTagString: 'avc1',
  pixFmt: 'yuv420p',
  width: 1920,
  height: 1080,
  allIntra: false,
  contentType: 'video/mp4',
};

describe('command wrappers', () => {
  it('send composite records as JSON text under their argument key', async () => {
    const core = installFakeCore({ trace_event: () => null, transcode_local_file: () => transcoded });
    const record = { source: 'ui', category: 'probe', name: 'x', props: { n: 1 } };
    await traceEvent(record);
    await transcodeLocalFile({ id: 't1', inputPath: '/a', outputPath: '/b', videoEncoder: 'libx264' });
    expect(core.calls.map((c) => c.args)).toEqual([
      { payload: '{"source":"ui","category":"probe","name":"x","props":{"n":1}}' },
      { request: '{"id":"t1","inputPath":"/a","outputPath":"/b","videoEncoder":"libx264"}' },
    ]);
  });

  it('leave out optional arguments that were not given', async () => {
    const core = installFakeCore({ http_put_string: () => null });
    await httpPutString('https://x/y', 'body');
    await httpPutString('https://x/y', 'body', 'text/plain');
    expect(core.calls.map((c) => c.args)).toEqual([
      { url: 'https://x/y', body: 'body' },
      { url: 'https://x/y', body: 'body', contentType: 'text/plain' },
    ]);
  });

  it('hand byte answers over as Uint8Array', async () => {
    installFakeCore({ read_local_range: () => new Uint8Array([1, 2, 3]) });
    const bytes = await readLocalRange('asset://localhost/%2Fa', 0, 3);
    expect(bytes).toEqual(new Uint8Array([1, 2, 3]));
  });

  it.each([
    [
      'transcode lines by id',
      () => transcodeLocalFile({ id: 'mine', inputPath: '', outputPath: '', videoEncoder: '' }, seenPush),
      'variant-transcode-progress',
      [{ id: 'mine', line: 'complete' }, { id: 'other', line: 'complete' }],
    ],
    [
      'upload progress by progressId',
      () => velkoraUploadFile({ srcPath: '/a', uploadUrl: 'https://u', progressId: 'mine' }, seenPush),
      'velkora-upload-progress',
      [{ progressId: 'mine', loaded: 1, total: 2 }, { progressId: 'other', loaded: 1, total: 2 }],
    ],
    [
      'download progress by output path',
      () => saveDownloadFile('https://u', 'mine', seenPush),
      'save-download-progress',
      [{ path: 'mine', step: 'complete' }, { path: 'other', step: 'complete' }],
    ],
  ])('pass on only their own events: %s', async (_, call, event, [own, foreign]) => {
    seen.length = 0;
    installFakeCore({
      transcode_local_file: async () => (emit(event, own), emit(event, foreign), transcoded),
      velkora_upload_file: async () => (emit(event, own), emit(event, foreign), null),
      save_download_file: async () => (emit(event, own), emit(event, foreign), 'mine'),
    });
    await call();
    expect(seen).toEqual([own]);
  });
});

const seen: unknown[] = [];
function seenPush(p: unknown) {
  seen.push(p);
}
