// The rules of solo listening in the vault, without a screen: which tracks form the stereo
// pairs, which labelled tracks exist, the quick-solo chips (as stored, as built by default,
// as found from a typed text), which clip of the solo angle plays beside the Source's clip,
// and where the channel menu opens.

import type { VaultAngle, VaultClip } from '../workspaceModel';

/** Angles shown when a roll's channel count is not known yet. */
export const UNKNOWN_CHANNELS = 8;
/** Clips whose start timecodes differ by less than this are taken as the same take. */
export const START_MATCH_MS = 2_000;
/** Without start timecodes, clips whose lengths differ by less than this are taken as the same take. */
export const LENGTH_MATCH_MS = 1_500;
export const GUEST_CHIP_NAMES: readonly string[] = ['Guest 1', 'Guest 2', 'Guest 3', 'Guest 4'];

/** None, or a mono track (`chR` null) or a stereo pair of one roll. */
export interface SoloSelection {
  roll: string;
  ch: number;
  chR: number | null;
  /** Shown for a pair. */
  name?: string;
}

export interface TrackRef {
  roll: string;
  ch: number;
}

export interface LabelledChannel {
  label: string;
  ref: TrackRef;
}

/** An angle as the solo rules see it: its roll and how many audio tracks it has. */
export interface SoloAngleChannels {
  roll: string;
  channels: number;
}

/** The label of (roll, channel), or the empty text. */
export type LabelOf = (roll: string, ch: number) => string;

export function sameSolo(a: SoloSelection | null, b: SoloSelection | null): boolean {
  return a !== null && b !== null && a.roll === b.roll && a.ch === b.ch && a.chR === b.chR;
}

export function sameChip(a: TrackRef, b: TrackRef): boolean {
  return a.roll === b.roll && a.ch === b.ch;
}

/** Every non-blank label of the shoot, angles in shoot order, sorted by label. */
export function labelledChannels(angles: readonly SoloAngleChannels[], labelOf: LabelOf): LabelledChannel[] {
  const out: LabelledChannel[] = [];
  for (const angle of angles) {
    for (let ch = 0; ch < angle.channels; ch++) {
      const label = labelOf(angle.roll, ch).trim();
      if (label !== '') out.push({ label, ref: { roll: angle.roll, ch } });
    }
  }
  return out.sort((a, b) => a.label.localeCompare(b.label));
}

export const MIX_PAIR = { name: 'Mix L/R', left: 'tx l', right: 'tx r' } as const;
export const AUDIENCE_PAIR = { name: 'Audience L/R', left: 'audience post l', right: 'audience post r' } as const;

/**
 * The first angle holding a track whose label contains `left` and one whose label contains
 * `right` (lower case), as a stereo selection of the first such track of each side.
 */
export function findPair(
  angles: readonly SoloAngleChannels[],
  labelOf: LabelOf,
  pair: { name: string; left: string; right: string },
): SoloSelection | null {
  for (const angle of angles) {
    let left = -1;
    let right = -1;
    for (let ch = 0; ch < angle.channels; ch++) {
      const label = labelOf(angle.roll, ch).toLowerCase();
      if (left < 0 && label.includes(pair.left)) left = ch;
      if (right < 0 && label.includes(pair.right)) right = ch;
    }
    if (left >= 0 && right >= 0) return { roll: angle.roll, ch: left, chR: right, name: pair.name };
  }
  return null;
}

/** "<roll> · ch <n>" for a track without a label. */
export function chipName(chip: TrackRef, labelOf: LabelOf): string {
  return labelOf(chip.roll, chip.ch).trim() || `${chip.roll} · ch ${chip.ch + 1}`;
}

export type SoloFavouritesValue = Record<string, TrackRef[]>;

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/**
 * The chips as read from storage. A folder whose stored entries are all unusable is dropped,
 * so that its default chips are built again; an empty list is the user's choice and stays.
 */
export function readSoloFavourites(raw: unknown): SoloFavouritesValue {
  const out: SoloFavouritesValue = {};
  if (!isRecord(raw)) return out;
  for (const [folder, list] of Object.entries(raw)) {
    if (!Array.isArray(list)) continue;
    const chips = list
      .filter((e): e is TrackRef => isRecord(e) && typeof e.roll === 'string' && typeof e.ch === 'number' && Number.isFinite(e.ch))
      .map((e) => ({ roll: e.roll, ch: e.ch }));
    if (list.length > 0 && chips.length === 0) continue;
    out[folder] = chips;
  }
  return out;
}

export function defaultChipNames(personal: readonly string[]): string[] {
  return [...personal, ...GUEST_CHIP_NAMES];
}

/** Per name, the first track whose label contains it; names that match nothing give no chip. */
export function buildDefaultChips(angles: readonly SoloAngleChannels[], labelOf: LabelOf, names: readonly string[]): TrackRef[] {
  const chips: TrackRef[] = [];
  for (const name of names) {
    const needle = name.toLowerCase();
    if (needle === '') continue;
    const found = firstTrack(angles, (roll, ch) => labelOf(roll, ch).toLowerCase().includes(needle));
    if (found) chips.push(found);
  }
  return chips;
}

function firstTrack(angles: readonly SoloAngleChannels[], test: (roll: string, ch: number) => boolean): TrackRef | null {
  for (const angle of angles) for (let ch = 0; ch < angle.channels; ch++) if (test(angle.roll, ch)) return { roll: angle.roll, ch };
  return null;
}

export function withChip(list: readonly TrackRef[], chip: TrackRef): TrackRef[] {
  return list.some((c) => sameChip(c, chip)) ? [...list] : [...list, { roll: chip.roll, ch: chip.ch }];
}

export function withoutChip(list: readonly TrackRef[], chip: TrackRef): TrackRef[] {
  return list.filter((c) => !sameChip(c, chip));
}

/** The dragged chip taken out and put back at the target's position. */
export function movedChip(list: readonly TrackRef[], from: number, to: number): TrackRef[] {
  if (from === to || from < 0 || to < 0 || from >= list.length || to >= list.length) return [...list];
  const next = [...list];
  const [moved] = next.splice(from, 1);
  next.splice(to, 0, moved);
  return next;
}

/** The labelled channel a typed chip text names: an exact label first, else the first containing it. */
export function chipForText(labelled: readonly LabelledChannel[], text: string): TrackRef | null {
  const q = text.trim().toLowerCase();
  if (q === '') return null;
  const hit = labelled.find((c) => c.label.toLowerCase() === q) ?? labelled.find((c) => c.label.toLowerCase().includes(q));
  return hit ? { ...hit.ref } : null;
}

// ---- which clip the solo plays --------------------------------------------------------------------

/** What the solo reads of a shoot's clip. */
export type SoloClip = Pick<VaultClip, 'assetId' | 'proxyUrl'>;

export interface SoloAngle<C extends SoloClip = SoloClip> extends Pick<VaultAngle, 'cameraRoll'> {
  playableClips: readonly C[];
}

export interface SoloClipContext<C extends SoloClip> {
  angles: readonly SoloAngle<C>[];
  currentAngle: number;
  currentClip: number;
  /** The video start timecode of an asset in ms, when the probe knows it. */
  startTcMs: (assetId: string) => number | undefined;
  /** The measured duration of an asset in ms, when known. */
  measuredMs: (assetId: string) => number | undefined;
  /** The Source's duration in ms; 0 when not known. */
  sourceDurationMs: number;
}

export interface SoloClipChoice<C extends SoloClip> {
  angle: number;
  clip: number;
  value: C;
}

/**
 * The clip of the solo's angle that plays beside the Source's clip: the same index on the
 * same angle; else the take whose start timecode is within 2 s; else, without timecodes, the
 * take of about the same length; else the same index.
 */
export function soloClipFor<C extends SoloClip>(solo: SoloSelection | null, at: SoloClipContext<C>): SoloClipChoice<C> | null {
  if (!solo) return null;
  const angle = at.angles.findIndex((a) => a.cameraRoll === solo.roll);
  if (angle < 0) return null;
  const clips = at.angles[angle].playableClips;
  const pick = (clip: number): SoloClipChoice<C> | null => (clip >= 0 && clip < clips.length ? { angle, clip, value: clips[clip] } : null);
  if (angle === at.currentAngle) return pick(at.currentClip);
  const current = at.angles[at.currentAngle]?.playableClips[at.currentClip];
  const currentStart = current ? at.startTcMs(current.assetId) : undefined;
  if (currentStart !== undefined) {
    const byStart = clips.findIndex((c) => {
      const start = at.startTcMs(c.assetId);
      return start !== undefined && Math.abs(start - currentStart) < START_MATCH_MS;
    });
    if (byStart >= 0) return pick(byStart);
  }
  const d = at.sourceDurationMs > 0 ? at.sourceDurationMs : current ? (at.measuredMs(current.assetId) ?? 0) : 0;
  if (d > 0) {
    const byLength = clips.findIndex((c) => {
      const length = at.measuredMs(c.assetId);
      return length !== undefined && Math.abs(length - d) < LENGTH_MATCH_MS;
    });
    if (byLength >= 0) return pick(byLength);
  }
  return pick(at.currentClip);
}

// ---- screen rules ---------------------------------------------------------------------------------

export const CHANNEL_MENU_WIDTH = 268;

/** The channel menu's corner: under its button, kept 8 px inside the window. */
export function channelMenuPlacement(
  button: { left: number; bottom: number },
  channels: number,
  win: { width: number; height: number },
): { left: number; top: number } {
  return {
    left: Math.max(8, Math.min(button.left, win.width - CHANNEL_MENU_WIDTH)),
    top: Math.max(8, Math.min(button.bottom + 4, win.height - (64 + 30 * channels) - 12)),
  };
}

/** The mapping table's track columns: every channel of the widest angle and every labelled one. */
export function mappingColumns(angles: readonly SoloAngleChannels[], labelledIndexes: readonly number[]): number {
  const widest = Math.max(1, ...angles.map((a) => a.channels));
  return Math.max(widest, 1 + Math.max(-1, ...labelledIndexes));
}

/** The end of a URL without its query, for traces: never the signature, rarely a folder. */
export function traceUrl(url: string): string {
  const cut = url.indexOf('?');
  const bare = cut < 0 ? url : url.slice(0, cut);
  return bare.slice(-40);
}

/** What the solo bar shows for a shoot: the pairs that exist and the chips with their names. */
export function soloBarModel(
  angles: readonly SoloAngleChannels[],
  labelOf: LabelOf,
  chips: readonly TrackRef[],
): { mixPair: SoloSelection | null; audiencePair: SoloSelection | null; chips: { chip: TrackRef; name: string }[] } {
  return {
    mixPair: findPair(angles, labelOf, MIX_PAIR),
    audiencePair: findPair(angles, labelOf, AUDIENCE_PAIR),
    chips: chips.map((chip) => ({ chip, name: chipName(chip, labelOf) })),
  };
}
