// Brings the core's local transcript index up to date with the tenant's transcripts on the
// broker: only transcripts it does not hold yet are fetched, one at a time in listing order, so
// an index that is already current costs one listing and one id query. One run goes at a time
// in the whole page: a run asked for while another goes waits for it, so two never store the
// same transcript at once.

import { brokerClient } from '../broker/client';
import { getTranscript, listTranscripts, transcriptAsset, type TranscriptEntry } from '../broker/graph';
import { currentQrv2Session } from '../broker/session';
import type { Transcript } from '../broker/wire';
import { transcriptIndexedIds, transcriptIndexUpsert, transcriptSearchClear } from '../core';
import { errorText } from '../services/errorText';
import { indexUtterances } from './searchLogic';

export const FINDING_PHASE = 'Finding transcripts…';
export const INDEXING_PHASE = 'Indexing transcripts…';
export const NOT_SIGNED_IN = 'Sign in to QRV 2.0 first.';

/** Transcripts in these states have nothing final to index. */
const UNFINISHED = new Set(['running', 'pending', 'failed']);

export interface IndexProgress {
  done: number;
  total: number;
  phase: string;
}

export interface IndexOutcome {
  indexed: number;
  /** Kept transcripts the index already held. */
  skipped: number;
  /** Kept transcripts: those not unfinished. */
  total: number;
}

/** Where the transcripts come from: the tenant's, on the broker. */
export interface TranscriptSource {
  listTranscripts(): Promise<TranscriptEntry[]>;
  getTranscript(id: string): Promise<Transcript>;
  transcriptAsset(id: string): Promise<{ assetId: string; assetName: string | null } | null>;
}

export interface IndexOptions {
  /** Empty the index first, so every transcript is fetched again. */
  rebuild?: boolean;
  onProgress?: (progress: IndexProgress) => void;
  /** Asked before each transcript: true ends the run there. */
  stopped?: () => boolean;
}

/** The signed-in tenant's transcripts; fails without a broker session with a token and a tenant. */
export function sessionTranscriptSource(): TranscriptSource {
  const session = currentQrv2Session();
  if (!session?.token || !session.tenantId) throw new Error(NOT_SIGNED_IN);
  const client = brokerClient(session.token);
  const tenantId = session.tenantId;
  return {
    listTranscripts: () => listTranscripts(client, tenantId),
    getTranscript: (id) => getTranscript(client, tenantId, id),
    transcriptAsset: (id) => transcriptAsset(client, tenantId, id),
  };
}

let previous: Promise<unknown> = Promise.resolve();

/** Runs after any run already going has ended. */
export function runIndex(source: TranscriptSource, options: IndexOptions = {}): Promise<IndexOutcome> {
  const run = previous.then(
    () => indexOnce(source, options),
    () => indexOnce(source, options),
  );
  previous = run.catch(() => undefined);
  return run;
}

async function indexOnce(source: TranscriptSource, { rebuild = false, onProgress, stopped }: IndexOptions): Promise<IndexOutcome> {
  if (rebuild) await transcriptSearchClear();
  onProgress?.({ done: 0, total: 0, phase: FINDING_PHASE });
  const kept = (await source.listTranscripts()).filter((t) => !UNFINISHED.has(t.status));
  const indexed = new Set(await transcriptIndexedIds());
  const todo = kept.filter((t) => !indexed.has(t.id));
  const outcome: IndexOutcome = { indexed: 0, skipped: kept.length - todo.length, total: kept.length };
  let done = 0;
  for (const { id } of todo) {
    if (stopped?.()) break;
    onProgress?.({ done, total: todo.length, phase: INDEXING_PHASE });
    try {
      const [transcript, asset] = await Promise.all([source.getTranscript(id), source.transcriptAsset(id)]);
      await transcriptIndexUpsert({
        transcriptId: id,
        assetId: asset?.assetId ?? 'unknown',
        assetName: asset?.assetName ?? null,
        cover: null,
        utterances: indexUtterances(transcript),
      });
      outcome.indexed++;
    } catch (err) {
      console.warn(`[search] index failed for ${id}: ${errorText(err)}`);
    }
    done++;
    onProgress?.({ done, total: todo.length, phase: INDEXING_PHASE });
  }
  return outcome;
}
