import { describe, expect, it } from 'vitest';
import {
  EXPORT_FORMATS,
  exportVariantKind,
  exportVariants,
  isDeliverableExport,
  pickPlayableVariant,
  splitExportVariants,
} from './variants';

const v = (...kinds: string[]) => kinds.map((kind) => ({ kind, props: {} }));

describe('export formats', () => {
  it('lists the 18 deliverable formats in display order, each kind "export-" + value', () => {
    expect(EXPORT_FORMATS.map((f) => f.value)).toEqual([
      'h264_720p', 'h264_360p', 'h265_720p', 'h265_360p',
      'prores_proxy', 'prores_lt', 'prores_422', 'prores_422_hq', 'prores_4444',
      'dnxhd_36', 'dnxhd_115', 'dnxhd_145', 'dnxhd_185', 'dnxhd_220', 'dnxhd_220x', 'dnxhd_444',
      'xdcam_50', 'xdcam_35',
    ]);
    expect(EXPORT_FORMATS[3]).toEqual({ value: 'h265_360p', label: 'H.265 360p (skim)', container: 'mp4', family: 'H.265' });
    expect(EXPORT_FORMATS[7]).toEqual({ value: 'prores_422_hq', label: 'ProRes 422 HQ', container: 'mov', family: 'ProRes' });
    expect(exportVariantKind('dnxhd_220x')).toBe('export-dnxhd_220x');
  });
});

describe('isDeliverableExport', () => {
  it.each([
    ['export-h264_720p', true],
    ['export-xdcam_35', true],
    ['export-a-clip-b', true],
    ['export-h264_720p-clip-00012', true],
    ['export-h264_720p_x', false],
    ['export--clip-', false],
    ['export-a-clip-', false],
    ['export--clip-b', false],
    ['export-', false],
    ['export-proxy', false],
    ['variant-h264_720p', false],
    ['h264_720p', false],
  ])('%s is %s', (kind, expected) => {
    expect(isDeliverableExport({ kind })).toBe(expected);
  });

  it('splits exports into deliverables and proxies and drops the rest', () => {
    const variants = v('export-h264_720p', 'export-proxy-lo', 'variant-h264-gop-fragmented', 'export-x-clip-y');
    expect(splitExportVariants(variants)).toEqual({
      exports: v('export-h264_720p', 'export-x-clip-y'),
      proxies: v('export-proxy-lo'),
    });
    expect(exportVariants({ variants }).map((x) => x.kind)).toEqual(['export-h264_720p', 'export-proxy-lo', 'export-x-clip-y']);
  });
});

describe('pickPlayableVariant', () => {
  it.each([
    [['export-h264_720p', 'variant-h264-intra-fragmented', 'VARIANT-H265-INTRA-FRAGMENTED'], 'VARIANT-H265-INTRA-FRAGMENTED'],
    [['variant-h265-gop-fragmented', 'variant-h264-intra-fragmented'], 'variant-h264-intra-fragmented'],
    [['export-h264_720p', 'variant-h265-gop-fragmented-v2', 'variant-h264-gop-fragmented'], 'variant-h265-gop-fragmented-v2'],
    [['export-prores_422', 'Export-H265_360p', 'export-h264_720p'], 'Export-H265_360p'],
    [['export-AAF-master', 'export-ProRes_lt', 'export-DNxHD_36', 'export-xdcam_50', 'export-mpeg2-x'], 'export-mpeg2-x'],
    [['export-aaf', 'export-prores_4444', 'variant-h264-intra'], null],
    [[], null],
  ])('%j gives %s', (kinds, expected) => {
    expect(pickPlayableVariant({ variants: v(...kinds) })).toBe(expected);
  });

  it('is null for an asset without variants', () => {
    expect(pickPlayableVariant({})).toBeNull();
  });
});
