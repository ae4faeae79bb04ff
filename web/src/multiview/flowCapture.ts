// The Flow Capture credentials that multicam uploads use. The base URL, API id and project id
// live in local storage; the API key lives in the system keyring through the core and nowhere
// else. Records written by older versions may still hold the key in the clear: loading moves it
// to the keyring and rewrites the record without it. When the keyring cannot take a key, the
// key is kept in memory for this page's life only and is asked for again next time.
//
// Writes are serialised and only the newest waiting one runs, so a quick second save or a
// clear is never overtaken by an earlier save finishing late.

import { secretDelete, secretRead, secretSave } from '../core';
import { errorText } from '../services/errorText';
import { readStoredJson, removeStored, writeStored } from '../services/storage';
import { settings } from '../settings';

export interface FlowCaptureSettings {
  /** Without trailing slashes. */
  baseUrl: string;
  /** The Flow Capture account's e-mail address. */
  apiId: string;
  apiKey: string;
  projectId: string;
}

export const FLOW_CAPTURE_SETTINGS_KEY = 'velkora-flow-capture-settings';
const KEY_ACCOUNT = 'flow-capture-api-key';

/** The service's production API endpoint. */
export const DEFAULT_FLOW_CAPTURE_BASE_URL: string = stripTrailingSlashes(settings.flowCaptureBaseUrl);

export const BASE_URL_REFUSED = 'The API base URL must start with https://.';

function stripTrailingSlashes(url: string): string {
  return url.replace(/\/+$/, '');
}

/**
 * Null when the API key may be sent to `baseUrl`; else the text that says why not. Only https
 * endpoints get it, and plain http only on this machine's loopback, where stand-ins listen.
 */
export function baseUrlRefusal(baseUrl: string): string | null {
  let url: URL;
  try {
    url = new URL(baseUrl.trim());
  } catch {
    return BASE_URL_REFUSED;
  }
  if (url.protocol === 'https:' && url.hostname !== '') return null;
  if (url.protocol === 'http:' && (url.hostname === 'localhost' || url.hostname === '127.0.0.1')) return null;
  return BASE_URL_REFUSED;
}

// ---- the key kept for this page only ----------------------------------------------------------

/** A key the keyring would not take: newer than whatever the keyring holds. */
let pageOnlyKey: string | null = null;

async function keepKey(apiKey: string): Promise<void> {
  try {
    if (apiKey === '') await secretDelete(KEY_ACCOUNT);
    else await secretSave(KEY_ACCOUNT, apiKey);
    pageOnlyKey = null;
  } catch (err) {
    pageOnlyKey = apiKey === '' ? null : apiKey;
    console.warn('[flow capture] the API key could not be kept in the keyring; it lasts for this window only:', errorText(err));
  }
}

// ---- serialised writes ------------------------------------------------------------------------

type Write = () => Promise<void>;

let waiting: Write | null = null;
let draining: Promise<void> | null = null;

function enqueue(write: Write): Promise<void> {
  waiting = write;
  draining ??= drain();
  return writesDone();
}

async function drain(): Promise<void> {
  try {
    while (waiting) {
      const write = waiting;
      waiting = null;
      try {
        await write();
      } catch (err) {
        console.warn('[flow capture] a settings write failed:', errorText(err));
      }
    }
  } finally {
    draining = null;
  }
}

/** Settles once every write asked for so far has run (or been replaced by a newer one). */
async function writesDone(): Promise<void> {
  while (draining) await draining;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** Moves a key that an older version left in the stored record to the keyring. */
async function moveStoredKey(): Promise<void> {
  const stored = readStoredJson(FLOW_CAPTURE_SETTINGS_KEY);
  if (!isRecord(stored) || !('apiKey' in stored)) return;
  const { apiKey, ...rest } = stored;
  if (typeof apiKey === 'string' && apiKey.trim() !== '') await keepKey(apiKey.trim());
  writeStored(FLOW_CAPTURE_SETTINGS_KEY, JSON.stringify(rest), () => removeStored(FLOW_CAPTURE_SETTINGS_KEY));
}

// ---- the four functions -----------------------------------------------------------------------

/**
 * The stored settings, or null when there are none, the record is unreadable or has no text
 * base URL, or no API key is found.
 */
export async function loadFlowCaptureSettings(): Promise<FlowCaptureSettings | null> {
  await writesDone();
  const stored = readStoredJson(FLOW_CAPTURE_SETTINGS_KEY);
  let legacyKey: string | null = null;
  if (isRecord(stored) && 'apiKey' in stored) {
    // A save or clear asked for meanwhile must not be replaced by this older content: it
    // rewrites the record anyway, so read again once it has.
    if (waiting) return loadFlowCaptureSettings();
    legacyKey = typeof stored.apiKey === 'string' ? stored.apiKey.trim() : null;
    await enqueue(moveStoredKey);
  }
  if (!isRecord(stored) || typeof stored.baseUrl !== 'string') return null;

  let apiKey = legacyKey || pageOnlyKey;
  if (!apiKey) {
    try {
      apiKey = await secretRead(KEY_ACCOUNT);
    } catch (err) {
      console.warn('[flow capture] the API key could not be read from the keyring:', errorText(err));
    }
  }
  if (!apiKey) return null;

  const apiId = typeof stored.apiId === 'string' ? stored.apiId : typeof stored.email === 'string' ? stored.email : '';
  return {
    baseUrl: stripTrailingSlashes(stored.baseUrl),
    apiId,
    apiKey,
    projectId: typeof stored.projectId === 'string' ? stored.projectId : '',
  };
}

/** Keeps the settings: the key in the keyring first, then the record without it. Never fails. */
export function saveFlowCaptureSettings(next: FlowCaptureSettings): Promise<void> {
  const record = {
    baseUrl: stripTrailingSlashes(next.baseUrl.trim()),
    apiId: next.apiId.trim(),
    projectId: next.projectId.trim(),
  };
  const apiKey = next.apiKey.trim();
  return enqueue(async () => {
    await keepKey(apiKey);
    writeStored(FLOW_CAPTURE_SETTINGS_KEY, JSON.stringify(record));
  });
}

/** Forgets the record and the key. Never fails. */
export function clearFlowCaptureSettings(): Promise<void> {
  return enqueue(async () => {
    removeStored(FLOW_CAPTURE_SETTINGS_KEY);
    await keepKey('');
  });
}

/** True when the base URL, API id, API key and project id are all there and not empty. */
export async function hasFlowCaptureSettings(): Promise<boolean> {
  const s = await loadFlowCaptureSettings();
  return !!s && [s.baseUrl, s.apiId, s.apiKey, s.projectId].every((v) => v.trim() !== '');
}
