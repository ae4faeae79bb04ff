// Keeps a shoot's channel labels in step with the shoot's labels document on the platform while
// the vault workspace is open: the document's labels are taken in once at mount, and from then on
// every change of this folder's labels goes up after a quiet spell.

import { audioLabels, labelsOfFolder, setLabel, type FolderLabel } from '../../edit/audioLabels';
import { readAudioLabels, writeAudioLabels, type AudioLabelsDocument } from '../../documents/carrier';
import type { BrokerClient } from '../../broker';

export const LABEL_SAVE_QUIET_MS = 1_500;

export interface LabelHost {
  /** The stored document, or null when there is none; rejects when it could not be read. */
  loadLabels: (folderKey: string) => Promise<AudioLabelsDocument | null>;
  saveLabels: (folderKey: string, labels: FolderLabel[]) => Promise<void>;
}

/** The labels documents of a tenant's carrier; without a broker session with a tenant there is no document. */
export function carrierLabelHost(client: BrokerClient | null, tenantId: string | null): LabelHost {
  return {
    loadLabels: (folderKey) => (client && tenantId ? readAudioLabels(client, tenantId, folderKey) : Promise.resolve(null)),
    saveLabels: (folderKey, labels) =>
      client && tenantId ? writeAudioLabels(client, tenantId, folderKey, labels) : Promise.resolve(),
  };
}

function storedEntries(doc: AudioLabelsDocument | null): FolderLabel[] {
  const out: FolderLabel[] = [];
  for (const entry of doc?.labels ?? []) {
    if (entry === null || typeof entry !== 'object') continue;
    const { roll, ch, label } = entry as Record<string, unknown>;
    if (typeof roll !== 'string' || roll === '' || typeof ch !== 'number' || !Number.isFinite(ch)) continue;
    if (typeof label !== 'string' || label.trim() === '') continue;
    out.push({ roll, ch, label });
  }
  return out;
}

/** The folder's labels as a comparable text, so that other shoots' edits schedule nothing. */
function folderText(folderKey: string): string {
  return JSON.stringify(
    labelsOfFolder(folderKey)
      .map((l) => [l.roll, l.ch, l.label] as const)
      .sort((a, b) => (a[0] === b[0] ? a[1] - b[1] : a[0] < b[0] ? -1 : 1)),
  );
}

/**
 * Loads the folder's document, then saves the folder's labels 1,500 ms after each change (and
 * once after a successful load, so that labels made here before reach the document). A load that
 * failed saves nothing by itself: the local labels, perhaps none, must not replace a document
 * that could not be read. The answer stops it all; a save not yet sent is dropped, and the
 * labels go up with that shoot's next save.
 */
export function startLabelSync(folderKey: string, host: LabelHost): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let unsubscribe: (() => void) | null = null;

  const schedule = () => {
    if (timer !== null) clearTimeout(timer);
    timer = setTimeout(() => {
      timer = null;
      if (stopped) return;
      host.saveLabels(folderKey, labelsOfFolder(folderKey)).catch((err) => console.warn('[labels] save failed:', err));
    }, LABEL_SAVE_QUIET_MS);
  };

  const loaded = (saveNow: boolean) => {
    if (stopped) return;
    let last = folderText(folderKey);
    unsubscribe = audioLabels.subscribe(() => {
      const now = folderText(folderKey);
      if (now === last) return;
      last = now;
      schedule();
    });
    if (saveNow) schedule();
  };

  host.loadLabels(folderKey).then(
    (doc) => {
      if (stopped) return;
      for (const { roll, ch, label } of storedEntries(doc)) setLabel(folderKey, roll, ch, label);
      loaded(true);
    },
    (err) => {
      console.warn('[labels] load failed:', err);
      loaded(false);
    },
  );

  return () => {
    stopped = true;
    if (timer !== null) clearTimeout(timer);
    timer = null;
    unsubscribe?.();
  };
}
