// Names for the sound channels of each camera angle, scoped to one shoot (its folder key), and
// named sets of them (templates) saved from one shoot and applied to another. The edit and vault
// workspaces and the assistant's host tools all read and write these stores, so the labels
// survive restarts in local storage and, through the durable mirror, a cleared web cache.

import { get, writable, type Readable, type Writable } from 'svelte/store';
import { randomBase36 } from '../documents/carrier';
import { durableMirror } from '../documents/editStores';
import { readStoredJson, writeStored } from '../services/storage';

const LABELS_KEY = 'velkora-edit-audio-labels';
const TEMPLATES_KEY = 'velkora-edit-audio-label-templates';
/** Joins folder key, angle and channel in a label's key; no folder path or angle name holds it. */
export const LABEL_KEY_SEPARATOR = '\u001f';

/** Folder key + U+001F + angle + U+001F + zero-based channel → label (trimmed, never empty). */
export type AudioLabels = Record<string, string>;

export interface AudioLabelTemplate {
  id: string;
  name: string;
  createdAt: number;
  /** Angle → zero-based channel as text → label. */
  map: Record<string, Record<string, string>>;
}

export interface FolderLabel {
  roll: string;
  ch: number;
  label: string;
}

export interface AngleLayout {
  /** The open shoot's folder key, or null when none is open. */
  folder: string | null;
  angles: { roll: string; channels: number }[];
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** Only non-empty text labels, so a hand-edited or foreign value cannot put anything else on screen. */
function cleanLabels(value: unknown): AudioLabels {
  const out: AudioLabels = {};
  if (!isRecord(value)) return out;
  for (const [key, label] of Object.entries(value)) {
    if (typeof label !== 'string') continue;
    const trimmed = label.trim();
    if (trimmed !== '') out[key] = trimmed;
  }
  return out;
}

function cleanTemplates(value: unknown): AudioLabelTemplate[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (t): t is AudioLabelTemplate => isRecord(t) && typeof t.id === 'string' && typeof t.name === 'string' && isRecord(t.map),
  );
}

const labelsValue = writable<AudioLabels>(cleanLabels(readStoredJson(LABELS_KEY)));
labelsValue.subscribe((labels) => writeStored(LABELS_KEY, JSON.stringify(labels)));

/** What the durable mirror restores goes through the same cleaning as local storage. */
const mirroredLabels: Writable<AudioLabels> = {
  subscribe: labelsValue.subscribe,
  set: (value) => labelsValue.set(cleanLabels(value)),
  update: (fn) => labelsValue.set(cleanLabels(fn(get(labelsValue)))),
};

const templatesValue = writable<AudioLabelTemplate[]>(cleanTemplates(readStoredJson(TEMPLATES_KEY)));
templatesValue.subscribe((list) => writeStored(TEMPLATES_KEY, JSON.stringify(list)));

const layoutValue = writable<AngleLayout>({ folder: null, angles: [] });

/** Every channel label of every shoot; changed only through `setLabel` and `applyLabelTemplate`. */
export const audioLabels: Readable<AudioLabels> = { subscribe: labelsValue.subscribe };

/** Label templates, newest first; global, not scoped to a shoot. */
export const audioLabelTemplates: Readable<AudioLabelTemplate[]> = { subscribe: templatesValue.subscribe };

/** Which angles, with how many channels, the open shoot has. */
export const angleLayout: Readable<AngleLayout> = { subscribe: layoutValue.subscribe };

/** What the open workspace writes whenever its folder, angles or channel counts change. */
export function setAngleLayout(layout: AngleLayout): void {
  layoutValue.set({ folder: layout.folder, angles: layout.angles.map((a) => ({ roll: a.roll, channels: a.channels })) });
}

export function resetAngleLayout(): void {
  layoutValue.set({ folder: null, angles: [] });
}

let labelsMirror: (() => void) | null = null;

/** Mirrors the labels to "durable-audio-labels.json"; once per page. */
export function mirrorAudioLabels(): void {
  labelsMirror ??= durableMirror('audio-labels', mirroredLabels, (labels) => !isRecord(labels) || Object.keys(labels).length === 0);
}

// ---- the seven operations -------------------------------------------------------------------------

function labelKey(folder: string | null, roll: string, channel: number): string {
  return `${folder ?? ''}${LABEL_KEY_SEPARATOR}${roll}${LABEL_KEY_SEPARATOR}${channel}`;
}

/** The label of a channel (zero-based), or "". */
export function labelOf(labels: AudioLabels, folder: string | null, roll: string, channel: number): string {
  return labels[labelKey(folder, roll, channel)] ?? '';
}

/** Stores the trimmed text; a blank text removes the label. */
export function setLabel(folder: string | null, roll: string, channel: number, text: string): void {
  const key = labelKey(folder, roll, channel);
  const label = text.trim();
  const labels = get(labelsValue);
  if ((labels[key] ?? '') === label) return;
  const next = { ...labels };
  if (label === '') delete next[key];
  else next[key] = label;
  labelsValue.set(next);
}

const CHANNEL_TEXT = /^\d+$/;

/** The folder's labels; the separator after the key keeps '/a/b' from listing '/a/bc'. */
export function labelsOfFolder(folder: string | null): FolderLabel[] {
  const prefix = `${folder ?? ''}${LABEL_KEY_SEPARATOR}`;
  const out: FolderLabel[] = [];
  for (const [key, label] of Object.entries(get(labelsValue))) {
    if (!key.startsWith(prefix)) continue;
    const parts = key.split(LABEL_KEY_SEPARATOR);
    if (parts.length !== 3 || !CHANNEL_TEXT.test(parts[2])) continue;
    out.push({ roll: parts[1], ch: Number(parts[2]), label });
  }
  return out;
}

export function newTemplateId(nowMs = Date.now()): string {
  return `tpl_${nowMs.toString(36)}_${randomBase36(5)}`;
}

/** A new template of the folder's labels, first in the list; null when the folder has none. */
export function saveLabelTemplate(name: string, folder: string | null): AudioLabelTemplate | null {
  const labels = labelsOfFolder(folder);
  if (labels.length === 0) return null;
  const map: AudioLabelTemplate['map'] = {};
  for (const { roll, ch, label } of labels) (map[roll] ??= {})[String(ch)] = label;
  const now = Date.now();
  const template: AudioLabelTemplate = { id: newTemplateId(now), name: name.trim() || 'Untitled template', createdAt: now, map };
  templatesValue.update((list) => [template, ...list]);
  return template;
}

/** Channel keys that name a channel: whole non-negative numbers, as labels are keyed. */
function channelOfKey(text: string): number | null {
  if (text.trim() === '') return null;
  const n = Number(text);
  return Number.isInteger(n) && n >= 0 ? n : null;
}

/** Sets the template's labels on the folder; answers how many entries were applied. */
export function applyLabelTemplate(template: AudioLabelTemplate, folder: string | null): number {
  let applied = 0;
  for (const [roll, channels] of Object.entries(template.map)) {
    if (!isRecord(channels)) continue;
    for (const [key, label] of Object.entries(channels)) {
      const channel = channelOfKey(key);
      if (channel === null || typeof label !== 'string') continue;
      setLabel(folder, roll, channel, label);
      applied += 1;
    }
  }
  return applied;
}

export function deleteLabelTemplate(id: string): void {
  templatesValue.update((list) => list.filter((t) => t.id !== id));
}

/** Every channel entry of the template, usable or not. */
export function labelTemplateSize(template: AudioLabelTemplate): number {
  let size = 0;
  for (const channels of Object.values(template.map)) if (isRecord(channels)) size += Object.keys(channels).length;
  return size;
}

// ---- status texts ---------------------------------------------------------------------------------

/** The status after saving a template, or after finding nothing to save. */
export function templateSavedStatus(template: AudioLabelTemplate | null): string {
  return template === null ? 'No labels to save as a template yet' : `Saved audio template “${template.name}”`;
}

export function templateAppliedStatus(template: AudioLabelTemplate, applied: number): string {
  return `Applied “${template.name}” — ${applied} ${applied === 1 ? 'label' : 'labels'}`;
}
