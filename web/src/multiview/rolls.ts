// What a camera roll's name says about it, and how the monitored audio source is named.

import type { AudioFileProbe } from '../core';
import type { MonitorSource } from './sessions';

const AUDIO_ROLL = /audio|sound|snd/i;
// At most one character between the words: "External-Audio" and "ExternalAudio" are recorders,
// "External  Audio" is a camera someone happened to name so.
const EXTERNAL_AUDIO_ROLL = /external.?audio/i;

/** A sound recorder's roll: never ticked by default and never prepared as a picture pane. */
export function isAudioRoll(roll: string): boolean {
  return AUDIO_ROLL.test(roll);
}

/** An external recorder's roll, whose row lists its files' audio tracks. */
export function isExternalAudioRoll(roll: string): boolean {
  return EXTERNAL_AUDIO_ROLL.test(roll);
}

/**
 * "B (slot 2)", "B (unselected)" or "Audio · External Audio", then the chosen track and channel.
 * `track` and `ch` are kept from zero and shown from one, as the rows number them.
 */
export function monitorLabel(monitor: MonitorSource, orderedSelection: readonly string[]): string {
  const { roll } = monitor;
  let label: string;
  if (isExternalAudioRoll(roll)) label = `Audio · ${roll}`;
  else {
    const slot = orderedSelection.indexOf(roll);
    label = slot >= 0 ? `${roll} (slot ${slot + 1})` : `${roll} (unselected)`;
  }
  if (monitor.track !== undefined) label += ` · track ${monitor.track + 1}`;
  if (monitor.ch !== undefined) label += ` · ch ${monitor.ch + 1}`;
  return label;
}

export type AudioTrackInfo = AudioFileProbe['tracks'][number];

/** An external recorder's tracks over all its files: each index once, with its widest count. */
export function mergeAudioTracks(files: readonly { tracks: readonly AudioTrackInfo[] }[]): AudioTrackInfo[] {
  const widest = new Map<number, number>();
  for (const file of files)
    for (const { trackIndex, channels } of file.tracks) widest.set(trackIndex, Math.max(channels, widest.get(trackIndex) ?? 0));
  return [...widest]
    .sort(([a], [b]) => a - b)
    .map(([trackIndex, channels]) => ({ trackIndex, channels }));
}
