// What the multicam export remembers between openings: the video bitrate and the watermark
// (on or off, and the owner's name). One record in local storage, always written whole.

import { readStoredJson, writeStored } from '../services/storage';
import { lastUsedWatermarkPreset } from './watermarkPresets';

export const EXPORT_SETTINGS_KEY = 'velkora-export-settings-v2';
export const DEFAULT_BITRATE_KBPS = 1500;
export const MIN_BITRATE_KBPS = 100;
export const MAX_BITRATE_KBPS = 20000;

export interface ExportSettings {
  videoBitrateKbps: number;
  watermarkEnabled: boolean;
  watermarkOwner: string;
}

const DEFAULTS: ExportSettings = { videoBitrateKbps: DEFAULT_BITRATE_KBPS, watermarkEnabled: true, watermarkOwner: '' };

/** Whole kbps within 100..20000; anything that is not a finite number gives the default. */
export function clampBitrate(kbps: unknown): number {
  if (typeof kbps !== 'number' || !Number.isFinite(kbps)) return DEFAULT_BITRATE_KBPS;
  return Math.min(MAX_BITRATE_KBPS, Math.max(MIN_BITRATE_KBPS, Math.round(kbps)));
}

/** The stored settings; a field of the wrong type, or a record that cannot be read, gives its default. */
export function readExportSettings(): ExportSettings {
  const stored = readStoredJson(EXPORT_SETTINGS_KEY);
  const r = stored !== null && typeof stored === 'object' && !Array.isArray(stored) ? (stored as Record<string, unknown>) : {};
  return {
    videoBitrateKbps: typeof r.videoBitrateKbps === 'number' ? clampBitrate(r.videoBitrateKbps) : DEFAULTS.videoBitrateKbps,
    watermarkEnabled: typeof r.watermarkEnabled === 'boolean' ? r.watermarkEnabled : DEFAULTS.watermarkEnabled,
    watermarkOwner: typeof r.watermarkOwner === 'string' ? r.watermarkOwner : DEFAULTS.watermarkOwner,
  };
}

function write(settings: ExportSettings): void {
  writeStored(EXPORT_SETTINGS_KEY, JSON.stringify(settings));
}

/** Keeps the bitrate rounded and clamped; answers what was kept. */
export function saveBitrate(kbps: number): number {
  const kept = clampBitrate(kbps);
  write({ ...readExportSettings(), videoBitrateKbps: kept });
  return kept;
}

/**
 * The watermark as the panel opens with it: the stored owner name, or, while none is stored, the
 * text of the preset used last, so an export proposes what the user burnt in before.
 */
export function readWatermark(): { enabled: boolean; owner: string } {
  const { watermarkEnabled, watermarkOwner } = readExportSettings();
  const owner = watermarkOwner.trim() !== '' ? watermarkOwner : (lastUsedWatermarkPreset()?.text ?? '');
  return { enabled: watermarkEnabled, owner };
}

export function saveWatermark(enabled: boolean, owner: string): void {
  write({ ...readExportSettings(), watermarkEnabled: enabled, watermarkOwner: owner });
}
