// The model vendors the assistant can run on, the model last used with each, and how a cost in
// pounds reads.

import type { AskProvider } from '../core';
import { readStored, writeStored } from '../services/storage';

export interface Vendor {
  id: AskProvider;
  label: string;
  defaultModel: string;
  /** How the vendor's keys begin, shown in the empty key field. */
  keyPrefix: string;
  /** What follows the prefix in the key field's placeholder. */
  keyNote: string;
}

/**
 * Where the core keeps provider keys, in the words every text about it uses: the system keyring
 * here, so no text may name another store.
 */
export const KEY_STORE = {
  savedTag: '(keyring)',
  savedSecurely: 'saved securely to your keyring',
  saved: 'saved to your keyring',
} as const;

export const VENDORS: readonly Vendor[] = [
  { id: 'anthropic', label: 'Claude', defaultModel: 'claude-opus-4-8', keyPrefix: 'sk-ant-', keyNote: KEY_STORE.savedSecurely },
  {
    id: 'gemini',
    label: 'Gemini',
    defaultModel: 'gemini-3.5-flash',
    keyPrefix: 'AIza',
    keyNote: `Google AI Studio key, ${KEY_STORE.saved}`,
  },
  { id: 'grok', label: 'Grok', defaultModel: 'grok-4', keyPrefix: 'xai-', keyNote: KEY_STORE.saved },
];

export function vendorOf(id: string): Vendor {
  return VENDORS.find((v) => v.id === id) ?? VENDORS[0];
}

export function keyPlaceholder(vendor: Vendor): string {
  return `${vendor.keyPrefix}… — ${vendor.keyNote}`;
}

export function savedKeyText(vendor: Vendor): string {
  return `🔒 ${vendor.label} API key saved ${KEY_STORE.savedTag}`;
}

const modelKey = (id: AskProvider) => `ask-velkora-model-${id}`;

/** The model last started with this vendor, else its default. */
export function storedModel(vendor: Vendor): string {
  const stored = readStored(modelKey(vendor.id));
  return stored !== null && stored.trim() !== '' ? stored : vendor.defaultModel;
}

export function storeModel(vendor: Vendor, model: string): void {
  writeStored(modelKey(vendor.id), model);
}

/** Pounds: four decimals below a penny, where two would read as nothing. */
export function costText(gbp: number): string {
  return `£${gbp.toFixed(gbp < 0.01 ? 4 : 2)}`;
}

/** A count with the digit grouping of `locale` (the user's when none is given). */
export function groupedCount(n: number, locale?: string): string {
  return new Intl.NumberFormat(locale, { maximumFractionDigits: 0 }).format(n);
}
