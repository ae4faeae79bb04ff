// The vault workspace over a test's shoot: `refreshClipUrl` answers from the addresses the test
// seeded on the stand-in, each answer held back until the test lets it go or made to fail, and
// the page's stores are exposed for the test to read and to fill as the sidebar would. The
// real-window journey mounts it in the application's own page (test/vaultWorkspaceBundle.mjs).
import '../../src/styles/global.css';
import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import { seekIntent } from '../../src/documents/editStores';
import { frameFingerprint } from '../../src/playback/fingerprint';
import { angleLayout } from '../../src/edit/audioLabels';
import { suppressThumbnails } from '../../src/library/thumbs/suppress';
import { transcriptPanelAvailable } from '../../src/services/panels';
import { requestReview, requestSequence, requestSubclip, sourceTcByAsset } from '../../src/vault/lanes/requests';
import * as sessionEdits from '../../src/vault/sessionEdits';
import type { VaultShoot } from '../../src/vault/workspaceModel';
import { canvasFingerprint } from './paneFrames';
import VaultWorkspaceHarness from './VaultWorkspaceHarness.svelte';

export { requestReview, requestSequence, requestSubclip, seekIntent, sessionEdits };
export { adoptStyles } from './styles';
export { onTraceEvent } from '../../src/services/trace';

export interface HarnessAsset {
  assetId: string;
  name: string;
}

export interface WorkspaceOptions {
  shoot: VaultShoot;
  sessionId: string | null;
  /** Asset id → the address `refreshClipUrl` answers. */
  urls: Record<string, string>;
  /** Assets the asset tree offers for dragging. */
  assets: HarnessAsset[];
}

interface Deferred {
  promise: Promise<void>;
  release: () => void;
}

function deferred(): Deferred {
  let release = () => {};
  const promise = new Promise<void>((resolve) => (release = resolve));
  return { promise, release };
}

let view: ReturnType<typeof mount> | null = null;
const held = new Map<string, Deferred>();
const failing = new Set<string>();
/** Asset ids in the order their resolutions finished. */
export const settled: string[] = [];
/** Whether the workspace took each key press (it prevents the default of those it acts on). */
export const keysTaken: { key: string; taken: boolean }[] = [];
let urls: Record<string, string> = {};

async function refreshClipUrl(assetId: string): Promise<string> {
  try {
    await held.get(assetId)?.promise;
    if (failing.has(assetId)) throw new Error(`no proxy for ${assetId}`);
    return urls[assetId] ?? '';
  } finally {
    settled.push(assetId);
  }
}

/** Holds back the resolutions of these assets until `release`. */
export function hold(...assetIds: string[]): void {
  for (const id of assetIds) held.set(id, deferred());
}

export function release(assetId: string): void {
  held.get(assetId)?.release();
  held.delete(assetId);
}

export function fail(assetId: string): void {
  failing.add(assetId);
}

const recordKey = (event: KeyboardEvent) => keysTaken.push({ key: event.key, taken: event.defaultPrevented });

/** Mounts the workspace in `target`, the harness page's #app unless given. */
export function mountWorkspace(options: WorkspaceOptions, target = document.getElementById('app')): void {
  urls = { ...options.urls };
  if (!target) throw new Error('no #app');
  view = mount(VaultWorkspaceHarness, {
    target,
    props: { shoot: options.shoot, sessionId: options.sessionId, assets: options.assets, refreshClipUrl },
  });
  flushSync();
  // Added after the workspace's own listener, so it sees what the workspace did with the key.
  window.addEventListener('keydown', recordKey);
}

/** Leaves the workspace, as the vault layout does when the session closes. */
export function leave(): void {
  window.removeEventListener('keydown', recordKey);
  if (view) void unmount(view);
  view = null;
  flushSync();
}

/** The page-wide stores the workspace writes, as they are now. */
export function stores() {
  return {
    angleLayout: get(angleLayout),
    snipPanelData: get(sessionEdits.snipPanelData),
    suppressThumbnails: get(suppressThumbnails),
    transcriptPanelAvailable: get(transcriptPanelAvailable),
    sourceTcByAsset: get(sourceTcByAsset),
  };
}

/** The fingerprint of the frame a monitor shows ("source" or "record"). */
export function monitorFingerprint(monitor: 'source' | 'record'): string | null {
  return canvasFingerprint(document.querySelector(`.vw-${monitor} .mcp-pane[data-pane="0"] canvas`));
}

/** The fingerprint of the picture the hover preview shows, or null while it shows none. */
export function previewFingerprint(): string | null {
  const image = document.querySelector('.vw-preview-picture');
  if (!(image instanceof HTMLImageElement) || !image.complete || image.naturalWidth === 0) return null;
  return frameFingerprint(image);
}

/** The session's edits as the store holds them now. */
export function editsOf(sessionId: string) {
  return sessionEdits.sessionEditsOf(get(sessionEdits.sessionEdits), sessionId);
}
