// The quick-solo chips of every shoot, kept in local storage so that they outlive the page.

import { get, writable, type Readable } from 'svelte/store';
import { readStoredJson, writeStored } from '../../services/storage';
import {
  buildDefaultChips,
  defaultChipNames,
  labelledChannels,
  readSoloFavourites,
  withChip,
  withoutChip,
  type LabelOf,
  type SoloAngleChannels,
  type SoloFavouritesValue,
  type TrackRef,
} from './soloLogic';

export const SOLO_FAVOURITES_KEY = 'vault-solo-favourites';

const value = writable<SoloFavouritesValue>(readSoloFavourites(readStoredJson(SOLO_FAVOURITES_KEY)));

/** Folder key → its chips in display order; a folder without an entry has never had its defaults built. */
export const soloFavourites: Readable<SoloFavouritesValue> = { subscribe: value.subscribe };

function change(next: SoloFavouritesValue): void {
  value.set(next);
  writeStored(SOLO_FAVOURITES_KEY, JSON.stringify(next));
}

export function setFolderChips(folder: string, chips: readonly TrackRef[]): void {
  change({ ...get(value), [folder]: chips.map((c) => ({ roll: c.roll, ch: c.ch })) });
}

export function addSoloChip(folder: string, chip: TrackRef): void {
  setFolderChips(folder, withChip(get(value)[folder] ?? [], chip));
}

export function removeSoloChip(folder: string, chip: TrackRef): void {
  setFolderChips(folder, withoutChip(get(value)[folder] ?? [], chip));
}


/**
 * Builds a shoot's chips from the default names the first time it has labelled tracks; the list
 * found, even empty, is stored, so that chips the user removes are not built again.
 */
export function ensureDefaultChips(
  folder: string,
  angles: readonly SoloAngleChannels[],
  labelOf: LabelOf,
  personalNames: readonly string[],
): void {
  if (Object.hasOwn(get(value), folder) || angles.length === 0) return;
  if (labelledChannels(angles, labelOf).length === 0) return;
  setFolderChips(folder, buildDefaultChips(angles, labelOf, defaultChipNames(personalNames)));
}
