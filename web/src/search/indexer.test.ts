import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeKeyring, installFakeCore } from '../../test/fakeCore';
import { transcriptIndex } from '../../test/fakeTranscriptIndex.mjs';
import type { TranscriptEntry } from '../broker/graph';
import { sessionWritesDone, signIn, signOut } from '../broker/session';
import type { Transcript } from '../broker/wire';
import { runIndex, sessionTranscriptSource, type IndexProgress, type TranscriptSource } from './indexer';

afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

const said = (text: string): Transcript => ({ utterances: [{ start_ms: 0, end_ms: 900, text }] });

/** A broker of scripted transcripts; `fails` names those whose fetch fails. */
function broker(listing: TranscriptEntry[], { fails = [] as string[], assets = {} as Record<string, string | null> } = {}) {
  const fetched: string[] = [];
  const source: TranscriptSource = {
    listTranscripts: async () => listing,
    getTranscript: async (id) => {
      fetched.push(id);
      if (fails.includes(id)) throw new Error('not found: transcript');
      return said(`words of ${id}`);
    },
    transcriptAsset: async (id) => {
      const name = id in assets ? assets[id] : `${id}.mp4`;
      return name === null ? null : { assetId: `as-${id}`, assetName: name };
    },
  };
  return { source, fetched };
}

const listing: TranscriptEntry[] = [
  { id: 't1', status: 'completed' },
  { id: 't2', status: 'running' },
  { id: 't3', status: 'pending' },
  { id: 't4', status: 'failed' },
  { id: 't5', status: '' },
  { id: 't6', status: 'completed' },
];

describe('bringing the index up to date', () => {
  it('indexes each finished transcript it lacks in order; a failed fetch is counted and warned about', async () => {
    const index = transcriptIndex();
    const core = installFakeCore(index.handlers);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { source, fetched } = broker(listing, { fails: ['t5'], assets: { t6: null } });
    const progress: IndexProgress[] = [];

    const outcome = await runIndex(source, { onProgress: (p) => progress.push(p) });

    expect(outcome).toEqual({ indexed: 2, skipped: 0, total: 3 });
    expect(fetched).toEqual(['t1', 't5', 't6']);
    expect(warn).toHaveBeenCalledOnce();
    expect(warn.mock.calls[0][0]).toMatch(/^\[search\] index failed for t5: not found: transcript$/);
    expect(progress.at(0)).toEqual({ done: 0, total: 0, phase: 'Finding transcripts…' });
    expect(progress.at(-1)).toEqual({ done: 3, total: 3, phase: 'Indexing transcripts…' });
    expect(progress.map((p) => p.done)).toEqual([0, 0, 1, 1, 2, 2, 3]);
    const upserts = core.calls.filter((c) => c.cmd === 'transcript_index_upsert').map((c) => c.args);
    expect(upserts).toEqual([
      {
        transcriptId: 't1',
        assetId: 'as-t1',
        assetName: 't1.mp4',
        cover: null,
        utterances: [{ text: 'words of t1', start_ms: 0, end_ms: 900, speaker: null }],
      },
      {
        transcriptId: 't6',
        assetId: 'unknown',
        assetName: null,
        cover: null,
        utterances: [{ text: 'words of t6', start_ms: 0, end_ms: 900, speaker: null }],
      },
    ]);
  });

  it('asks only for the listing and the ids when the index is current, and fetches all again after a rebuild', async () => {
    const index = transcriptIndex();
    const core = installFakeCore(index.handlers);
    const { source, fetched } = broker(listing);
    await runIndex(source);
    core.calls.length = 0;
    fetched.length = 0;

    expect(await runIndex(source)).toEqual({ indexed: 0, skipped: 3, total: 3 });
    expect(core.names()).toEqual(['transcript_indexed_ids']);
    expect(fetched).toEqual([]);

    core.calls.length = 0;
    expect(await runIndex(source, { rebuild: true })).toEqual({ indexed: 3, skipped: 0, total: 3 });
    expect(core.names().slice(0, 2)).toEqual(['transcript_search_clear', 'transcript_indexed_ids']);
    expect(fetched).toEqual(['t1', 't5', 't6']);
  });

  it('ends after the transcript in hand once stopped', async () => {
    installFakeCore(transcriptIndex().handlers);
    const { source, fetched } = broker(listing);
    let stop = false;
    const outcome = await runIndex(source, {
      onProgress: (p) => {
        if (p.done === 0 && p.total > 0) stop = true;
      },
      stopped: () => stop,
    });
    expect(fetched).toEqual(['t1']);
    expect(outcome.indexed).toBe(1);
  });

  it('starts a second run only after the first has ended', async () => {
    const index = transcriptIndex();
    const core = installFakeCore(index.handlers);
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    const slow = broker([{ id: 't1', status: 'completed' }]);
    const held: TranscriptSource = {
      ...slow.source,
      getTranscript: async (id) => {
        await gate;
        return slow.source.getTranscript(id);
      },
    };
    const first = runIndex(held);
    const second = runIndex(broker([{ id: 't1', status: 'completed' }]).source);
    await vi.waitFor(() => expect(slow.fetched.length + core.calls.length).toBeGreaterThan(0));
    release();
    expect(await first).toEqual({ indexed: 1, skipped: 0, total: 1 });
    // The second saw what the first stored, so nothing was fetched twice.
    expect(await second).toEqual({ indexed: 0, skipped: 1, total: 1 });
    expect(core.names().filter((n) => n === 'transcript_index_upsert')).toHaveLength(1);
  });

  it('needs a broker session with a token and a tenant', async () => {
    installFakeCore(fakeKeyring().handlers);
    signOut();
    expect(() => sessionTranscriptSource()).toThrow('Sign in to QRV 2.0 first.');
    signIn('https://broker.test', 'tok', 'ann', 3600, null);
    expect(() => sessionTranscriptSource()).toThrow('Sign in to QRV 2.0 first.');
    signIn('https://broker.test', 'tok', 'ann', 3600, 't1');
    expect(() => sessionTranscriptSource()).not.toThrow();
    signOut();
    await sessionWritesDone();
  });
});
