// The deliverable formats the broker renders and the rules on an asset's variant kinds:
// which are exports, which are deliverables, and which one a player should take.

import type { Variant } from './wire';

export interface ExportFormat {
  value: string;
  label: string;
  container: 'mp4' | 'mov' | 'mxf';
  family: 'H.264' | 'H.265' | 'ProRes' | 'DNxHD' | 'XDCAM';
}

/** In the order every format list is shown. */
export const EXPORT_FORMATS: readonly ExportFormat[] = [
  { value: 'h264_720p', label: 'H.264 720p (review)', container: 'mp4', family: 'H.264' },
  { value: 'h264_360p', label: 'H.264 360p (skim)', container: 'mp4', family: 'H.264' },
  { value: 'h265_720p', label: 'H.265 720p (review)', container: 'mp4', family: 'H.265' },
  { value: 'h265_360p', label: 'H.265 360p (skim)', container: 'mp4', family: 'H.265' },
  { value: 'prores_proxy', label: 'ProRes Proxy', container: 'mov', family: 'ProRes' },
  { value: 'prores_lt', label: 'ProRes LT', container: 'mov', family: 'ProRes' },
  { value: 'prores_422', label: 'ProRes 422', container: 'mov', family: 'ProRes' },
  { value: 'prores_422_hq', label: 'ProRes 422 HQ', container: 'mov', family: 'ProRes' },
  { value: 'prores_4444', label: 'ProRes 4444', container: 'mov', family: 'ProRes' },
  { value: 'dnxhd_36', label: 'DNxHD 36', container: 'mxf', family: 'DNxHD' },
  { value: 'dnxhd_115', label: 'DNxHD 115', container: 'mxf', family: 'DNxHD' },
  { value: 'dnxhd_145', label: 'DNxHD 145', container: 'mxf', family: 'DNxHD' },
  { value: 'dnxhd_185', label: 'DNxHD 185', container: 'mxf', family: 'DNxHD' },
  { value: 'dnxhd_220', label: 'DNxHD 220', container: 'mxf', family: 'DNxHD' },
  { value: 'dnxhd_220x', label: 'DNxHD 220x', container: 'mxf', family: 'DNxHD' },
  { value: 'dnxhd_444', label: 'DNxHD 444', container: 'mxf', family: 'DNxHD' },
  { value: 'xdcam_50', label: 'XDCAM 50', container: 'mxf', family: 'XDCAM' },
  { value: 'xdcam_35', label: 'XDCAM 35', container: 'mxf', family: 'XDCAM' },
];

const EXPORT_PREFIX = 'export-';
const FORMAT_VALUES = new Set(EXPORT_FORMATS.map((f) => f.value));

export function exportVariantKind(formatValue: string): string {
  return EXPORT_PREFIX + formatValue;
}

export function isExportKind(kind: string): boolean {
  return kind.startsWith(EXPORT_PREFIX);
}

export function exportVariants<V extends Pick<Variant, 'kind'>>(asset: { variants?: V[] }): V[] {
  return (asset.variants ?? []).filter((v) => isExportKind(v.kind));
}

/** An export of a whole format, or of a clip ("export-<a>-clip-<b>"). */
export function isDeliverableExport(variant: Pick<Variant, 'kind'>): boolean {
  if (!isExportKind(variant.kind)) return false;
  const rest = variant.kind.slice(EXPORT_PREFIX.length);
  return /^.+-clip-.+$/s.test(rest) || FORMAT_VALUES.has(rest);
}

export function splitExportVariants<V extends Pick<Variant, 'kind'>>(
  variants: V[],
): { exports: V[]; proxies: V[] } {
  const exports: V[] = [];
  const proxies: V[] = [];
  for (const v of variants) {
    if (!isExportKind(v.kind)) continue;
    (isDeliverableExport(v) ? exports : proxies).push(v);
  }
  return { exports, proxies };
}

const EDIT_ONLY = /aaf|prores|dnxhd|xdcam/i;

function firstStarting(kinds: string[], ...prefixes: string[]): string | undefined {
  return kinds.find((k) => {
    const lower = k.toLowerCase();
    return prefixes.some((p) => lower.startsWith(p));
  });
}

/** An export a browser-grade decoder can play: none of the edit and mastering formats. */
export function firstViewableExport(kinds: string[]): string | undefined {
  return kinds.find((k) => k.toLowerCase().startsWith(EXPORT_PREFIX) && !EDIT_ONLY.test(k));
}

/**
 * The proxies a vault shoot's clip may play from, best first: all-intra seeks to any frame at
 * once, long-GOP only from its key frames.
 */
export const SHOOT_PROXY_VARIANTS = [
  'variant-h265-intra-fragmented',
  'variant-h264-intra-fragmented',
  'variant-h265-gop-fragmented',
] as const;

/** The variant kind a player should load, or null. */
export function pickPlayableVariant(asset: { variants?: Pick<Variant, 'kind'>[] }): string | null {
  const kinds = (asset.variants ?? []).map((v) => v.kind);
  const exactly = (kind: string) => kinds.find((k) => k.toLowerCase() === kind);
  return (
    exactly('variant-h265-intra-fragmented') ??
    exactly('variant-h264-intra-fragmented') ??
    firstStarting(kinds, 'variant-h264-gop-fragmented', 'variant-h265-gop-fragmented') ??
    firstStarting(kinds, 'export-h264', 'export-h265') ??
    firstViewableExport(kinds) ??
    null
  );
}

/** For `playableUrl`: the kind to download, else whether the asset can be streamed. */
export function playableChoice(kinds: string[]): { download: string } | { stream: true } | null {
  const download =
    firstStarting(kinds, 'export-h264', 'export-h265') ??
    firstStarting(kinds, 'variant-h264', 'variant-h265') ??
    firstViewableExport(kinds);
  if (download !== undefined) return { download };
  if (kinds.some((k) => /velkora[-_]proxy|hls|streaming/i.test(k))) return { stream: true };
  return null;
}
