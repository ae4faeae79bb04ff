export {
  Mp4Parser,
  serializeBox,
  type Mp4AudioTrack,
  type Mp4Box,
  type Mp4Movie,
  type Mp4OtherTrack,
  type Mp4Sample,
  type Mp4SampleEntry,
  type Mp4VideoTrack,
} from './parser';
export {
  aacAudioSpecificConfig,
  mfraSizeFromMfro,
  moovEnd,
  readMfra,
  readTfra,
  scanForMfra,
  topLevelBoxes,
  type BoxSpan,
  type Tfra,
  type TfraEntry,
} from './boxes';
