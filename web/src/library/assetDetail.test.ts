// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import type { Saga } from '../broker/wire';
import {
  EMPTY_TRACK,
  downloadName,
  durationText,
  etaText,
  isPlayableVariant,
  minutesText,
  phasePercentText,
  previewKind,
  producedExportKind,
  scrubMove,
  scrubRelease,
  sizeText,
  snapTime,
  trackSaga,
  variantLabel,
  variantSize,
  assetFrameRate,
  type AssetVariant,
} from './assetDetail';
import { loadSubclips, newSubclip, saveSubclips, subclipsKey } from './subclips';

const variant = (kind: string, props: Record<string, unknown> = {}): AssetVariant => ({ kind, props });

describe('the preview and the frame rate', () => {
  it('previews an MXF original through its H.264 export, else the original anyway', () => {
    const mxf = variant('original', { probe: { container: 'MXF' } });
    expect(previewKind([mxf, variant('export-prores_422'), variant('export-h264_720p')])).toBe('export-h264_720p');
    expect(previewKind([mxf])).toBe('original');
    expect(previewKind([variant('original', { container: 'mp4' }), variant('export-h264_720p')])).toBe('original');
    expect(previewKind([])).toBeNull();
  });

  it('counts every variant but the original as playable when no container is known', () => {
    expect(isPlayableVariant(variant('original'))).toBe(false);
    expect(isPlayableVariant(variant('proxy'))).toBe(true);
    expect(isPlayableVariant(variant('proxy', { container: 'mxf' }))).toBe(false);
  });

  it('reads the original\'s rate from its probe first', () => {
    const original = variant('original', { frame_rate: 30, probe: { frame_rate: '25', video: { frame_rate: '24000/1001' } } });
    expect(assetFrameRate([original])).toBeCloseTo(23.976, 3);
    expect(assetFrameRate([variant('original', { frame_rate: 'n/a' })])).toBeNaN();
  });

  it('snaps to frames only at a known rate', () => {
    expect(snapTime(1.03, 25)).toBeCloseTo(1.04, 10);
    expect(snapTime(1.03, NaN)).toBe(1.03);
  });
});

describe('the scrub bar', () => {
  it('keeps IN one frame before OUT when dragged past it, 1/25 s at an unknown rate', () => {
    const step = scrubMove('in', 9, { inSecs: 2, outSecs: 5 }, 0, NaN);
    expect(step.inSecs).toBeCloseTo(4.96, 10);
    expect(step.outSecs).toBe(5);
    expect(scrubMove('out', 1, { inSecs: 2, outSecs: 5 }, 0, 50).outSecs).toBeCloseTo(2.02, 10);
  });

  it('treats a range released within 0.05 s of its press as a click: seek there, range cleared', () => {
    expect(scrubRelease('range', 3.04, { inSecs: 3, outSecs: 3.04 }, 3)).toEqual({ inSecs: null, outSecs: null, seek: 3 });
    expect(scrubRelease('range', 3.2, { inSecs: 3, outSecs: 3.2 }, 3)).toEqual({ inSecs: 3, outSecs: 3.2, seek: null });
    expect(scrubMove('range', 1, { inSecs: 3, outSecs: 3 }, 3, null)).toEqual({ inSecs: 1, outSecs: 3, seek: null });
  });
});

describe('labels, sizes and names', () => {
  it.each([
    [variant('export-prores_422_hq-clip-9f3a2b7c'), 'Prores 422 Hq · sub-clip 3A2B7C'],
    [variant('export-h264_720p-clip-x1', { in_point: '00:00:01:00', out_point: '00:00:02:00' }), 'H264 720p · sub-clip 00:00:01:00 → 00:00:02:00'],
    [variant('original', { probe: { container: 'mxf' } }), 'Original (MXF)'],
    [variant('proxy', { container: 'mp4' }), 'Streaming proxy (MP4)'],
    [variant('export-variant_h264_intra'), 'Variant H264 Intra'],
  ])('%j reads %j', (v, label) => {
    expect(variantLabel(v)).toBe(label);
  });

  it.each([
    [0, '—'],
    [undefined, '—'],
    [512, '512 B'],
    [1536, '1.5 KB'],
    [10_485_760, '10 MB'],
  ])('%j bytes read %j', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  it('reads a size beside the kind, else among the properties', () => {
    expect(sizeText(variantSize({ kind: 'proxy', props: { size: 1536 } }))).toBe('1.5 KB');
    expect(sizeText(variantSize({ kind: 'proxy', size: 2048, props: { size: 1536 } }))).toBe('2 KB');
  });

  it('names a sub-clip export\'s download after the clean name, format, clip and container', () => {
    const clip = variant('export-prores_422_hq-clip-9f3a2b7c', { format: 'prores_422_hq', container: 'mov' });
    expect(downloadName('My Clip (v2)_OP1A.mxf', 'a1', clip)).toBe('My_Clip_v2_-prores_422_hq-clip-3A2B7C.mov');
    expect(downloadName('???.mxf', 'a1', variant('proxy'))).toBe('a1-proxy');
  });

  it('downloads the kind the export produced: the saga\'s word, else the new clip kind', () => {
    const saga: Saga = { status: 'completed', result: { variant_kind: 'export-h264_720p-clip-abc123' } };
    expect(producedExportKind('h264_720p', true, saga, [], [])).toBe('export-h264_720p-clip-abc123');
    const before = ['export-h264_720p-clip-old001'];
    const after = [...before, 'export-h264_720p', 'export-h264_720p-clip-new002'];
    expect(producedExportKind('h264_720p', true, { status: 'completed' }, before, after)).toBe('export-h264_720p-clip-new002');
    expect(producedExportKind('h264_720p', true, { status: 'completed' }, before, before)).toBeNull();
    expect(producedExportKind('h264_720p', false, { status: 'completed' }, [], [])).toBe('export-h264_720p');
  });

  it('formats durations', () => {
    expect([65_000, 999, 3_600_000].map(minutesText)).toEqual(['1:05', '0:00', '60:00']);
    expect([durationText(59_999), durationText(125_000), etaText(59.4), etaText(61)]).toEqual(['59s', '2m 5s', '59s', '1m 1s']);
  });
});

describe('following a saga', () => {
  it('closes step timings once and draws the phase timeline with its percents', () => {
    const polls: Array<[number, Saga]> = [
      [1000, { status: 'running', steps: [{ name: 'probe', status: 'running' }], progress: { phase: 'probe', percent: 0 } }],
      [2000, { status: 'running', steps: [{ name: 'probe', status: 'completed' }], progress: { phase: 'encode', percent: 40 } }],
      [3000, { status: 'running', steps: [{ name: 'probe', status: 'completed' }, { name: 'upload_s3', status: 'failed' }], progress: { phase: 'encode', percent: 70.6 } }],
    ];
    const track = polls.reduce((t, [now, saga]) => trackSaga(t, saga, now), EMPTY_TRACK);
    expect(track.timings).toEqual({ probe: { startedAt: 1000, endedAt: 2000 }, upload_s3: { startedAt: 3000, endedAt: 3000 } });
    expect(track.timeline.map((e) => [e.name, e.endedAt, phasePercentText(e)])).toEqual([
      ['probe', 2000, '· 0%→40%'],
      ['encode', null, '· 40%'],
    ]);
  });

  it('names the phase by progress, step, then status, with spaces for underscores', () => {
    const track = trackSaga(EMPTY_TRACK, { status: 'queued', current_step: 'wait_for_slot' }, 0);
    expect(track.timeline[0].name).toBe('wait for slot');
    expect(trackSaga(EMPTY_TRACK, { status: '' }, 0).timeline[0].name).toBe('starting');
  });
});

describe('sub-clips in local storage', () => {
  beforeEach(() => localStorage.clear());

  it('keeps a saved list across reads and ignores a stored value that is not a list', () => {
    const first = newSubclip([], 1, 2, 1_700_000_000_000);
    expect(first).toMatchObject({ name: 'Sub-clip 1', inSecs: 1, outSecs: 2 });
    expect(first.id).toMatch(/^sub_1700000000000_[0-9a-z]{6}$/);
    saveSubclips('a1', [first, newSubclip([first], 3, 4)]);
    expect(loadSubclips('a1').map((s) => s.name)).toEqual(['Sub-clip 1', 'Sub-clip 2']);
    localStorage.setItem(subclipsKey('a1'), '{"id":1}');
    expect(loadSubclips('a1')).toEqual([]);
  });
});
