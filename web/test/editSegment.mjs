// An edit segment as the edit workspace holds one, for the side-document tests: a span of camera
// A's clip at 10:00:00:00, on a platform asset's proxy variant.

/** @type {import('../src/documents/editSegment').EditSegment} */
export const SAMPLE_SEGMENT = {
  id: 'seg-1',
  sourceClipId: 'clip-7',
  cameraRoll: 'A',
  sourceName: 'A001C003.mov',
  sourceInTcMs: 36_000_000,
  sourceOutTcMs: 36_004_000,
  durationMs: 4000,
  sourceClipStartTcMs: 35_990_000,
  qrv2AssetId: 'asset:7',
  qrv2Variant: 'variant-h264-gop-fragmented',
  proxyUrl: null,
  editStartMs: 0,
  editEndMs: 4000,
  chosenAltIndex: null,
};
