// Answers the assistant's host calls for the whole page, from the panel's first opening until the
// broker session ends. The core holds its session while it waits for an answer (up to ten
// minutes), so a call must be answered whether or not the panel is on screen.

import { get } from 'svelte/store';
import { brokerClient } from '../broker/client';
import { getAsset, getTranscript, listTranscripts, transcriptAsset } from '../broker/graph';
import { currentQrv2Session } from '../broker/session';
import { pickPlayableVariant } from '../broker/variants';
import { askVelkoraHostResult, EVENTS, onCoreEvent, type AskVelkoraEvent } from '../core';
import { savePlaylist } from '../documents/carrier';
import { angleLayout, audioLabels, labelOf, saveLabelTemplate, setLabel } from '../edit/audioLabels';
import { runHostTool, type HostToolDeps } from './hostTools';

/** The page's own stores and the shared broker client. */
export const pageHostDeps: HostToolDeps = {
  layout: () => get(angleLayout),
  labels: () => get(audioLabels),
  labelOf,
  setLabel,
  saveLabelTemplate,
  session: () => currentQrv2Session(),
  playlistOps: (token, tenantId) => {
    const client = () => brokerClient(token);
    return {
      listTranscripts: () => listTranscripts(client(), tenantId),
      getTranscript: (id) => getTranscript(client(), tenantId, id),
      transcriptAsset: (id) => transcriptAsset(client(), tenantId, id),
      getAsset: (id) => getAsset(client(), tenantId, id),
      pickPlayableVariant,
      savePlaylist: (meta, segments) => savePlaylist(client(), tenantId, meta, segments),
    };
  },
};

let stop: (() => void) | null = null;

/** Starts answering; a second start while answering changes nothing. */
export function startHostCalls(deps: HostToolDeps = pageHostDeps): void {
  if (stop) return;
  stop = onCoreEvent(EVENTS.askVelkora, (event: AskVelkoraEvent) => {
    if (event?.kind !== 'host_call') return;
    void answer(event.call_id, event.tool, event.args ?? {}, deps);
  });
}

export function stopHostCalls(): void {
  stop?.();
  stop = null;
}

export function answeringHostCalls(): boolean {
  return stop !== null;
}

async function answer(callId: string, tool: string, args: unknown, deps: HostToolDeps): Promise<void> {
  const result = await runHostTool(tool, args, deps);
  try {
    await askVelkoraHostResult(callId, result);
  } catch {
    // The core stopped waiting (or never waited): there is no one left to tell.
  }
}
