// Test page of the edit workspace, filling the window as a screen would: its stores, the
// workspace's own seam for platform sources, and every status it showed, in order.
import '../../src/styles/global.css';
import { createRawSnippet, mount } from 'svelte';
import * as core from '../../src/core';
import { qrv2Session } from '../../src/broker/session';
import * as editStores from '../../src/documents/editStores';
import EditWorkspace from '../../src/edit/EditWorkspace.svelte';
import * as audioLabels from '../../src/edit/audioLabels';
import type { PlatformSourceInput } from '../../src/edit/workspace';
import { onTraceEvent, startTrace } from '../../src/services/trace';

declare global {
  interface Window {
    edit: {
      stores: typeof editStores;
      audioLabels: typeof audioLabels;
      statuses: string[];
      /** The players' trace records, name and properties. */
      traces: [string, Record<string, unknown>][];
      setPlatformSource(source: PlatformSourceInput): void;
      /** Signs in to the broker with a token, in a tenant. */
      setBrokerSession(baseUrl: string, token: string, tenantId: string): void;
      /** Starts the diagnostics trace, with which painted frames carry their fingerprints. */
      startTrace(): Promise<string | null>;
    };
  }
}

// "Load rushes folder" pressed before the workspace opens: `?intent=<times>`.
const raised = Number(new URLSearchParams(location.search).get('intent') ?? 0);
for (let i = 0; i < raised; i++) editStores.requestRushesLoad();

const statuses: string[] = [];
// Where the sequence's save controls will sit: a name field like theirs.
const sequenceControls = createRawSnippet(() => ({ render: () => '<input class="eh-sequence-name" aria-label="Sequence name" />' }));
const workspace = mount(EditWorkspace, { target: document.getElementById('app')!, props: { sequenceControls } });
window.edit = {
  stores: editStores,
  audioLabels,
  statuses,
  traces: [],
  setPlatformSource: (source) => workspace.setPlatformSource(source),
  setBrokerSession: (baseUrl, token, tenantId) =>
    qrv2Session.set({ baseUrl, token, user: 'ann', tenantId, expiresAt: Date.now() + 3_600_000, authSource: 'broker' }),
  startTrace,
};

// The toast shows one line at a time; the tests read its history.
let last = '';
new MutationObserver(() => {
  const text = document.querySelector('.ew-toast')?.textContent ?? '';
  if (text !== last && text !== '') statuses.push(text);
  last = text;
}).observe(document.body, { subtree: true, childList: true, characterData: true });

onTraceEvent((_category, name, props) => window.edit.traces.push([name, props]));

void core.reportReady();
