// Requests to the vault workspace from the sidebar and the review picker, and what the
// workspace publishes for the sidebar. A request waits in its store until the workspace of
// its session takes it (the transcript search's `seekIntent` is taken by any session).

import { writable } from 'svelte/store';

export interface SequenceRequest {
  sessionId: string;
  sequenceId: string;
  reviewAssetId: string;
  reviewName: string;
}

export interface SubclipRequest {
  sessionId: string;
  sourceAssetId: string;
  sourceName: string;
  inMs: number;
  outMs: number;
}

export interface ReviewRequest {
  sessionId: string;
  assetId: string;
  name: string;
}

export const requestSequence = writable<SequenceRequest | null>(null);
export const requestSubclip = writable<SubclipRequest | null>(null);
export const requestReview = writable<ReviewRequest | null>(null);

/** Video start timecodes (ms) by asset id, as the workspace's probes found them. */
export const sourceTcByAsset = writable<Record<string, number>>({});

/** Whether a request is for the workspace of `sessionId` (a workspace without one takes none). */
export function forSession(sessionId: string | null): (request: { sessionId: string }) => boolean {
  return (request) => sessionId !== null && request.sessionId === sessionId;
}
