// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore, type FakeCore } from '../../test/fakeCore';
import type { TranscriptHit } from '../core';
import { seekIntent } from '../documents/editStores';
import type { TranscriptSource } from './indexer';
import SearchPanel from './SearchPanel.svelte';

const broker = vi.hoisted(() => ({ source: null as null | TranscriptSource }));
vi.mock('./indexer', async (original) => ({
  ...(await original<typeof import('./indexer')>()),
  sessionTranscriptSource: () => broker.source!,
}));
vi.mock('./previewUrls', async (original) => ({
  ...(await original<typeof import('./previewUrls')>()),
  sessionUrlFinders: () => ({ proxy: async () => null, playable: async () => null }),
}));

let component: ReturnType<typeof mount> | null = null;

beforeEach(() => {
  vi.useFakeTimers();
  broker.source = { listTranscripts: async () => [], getTranscript: async () => ({}), transcriptAsset: async () => null };
});

afterEach(() => {
  if (component) unmount(component);
  component = null;
  document.body.replaceChildren();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  seekIntent.set(null);
});

const hit = (asset: string, snippet: string, extra: Partial<TranscriptHit> = {}): TranscriptHit => ({
  asset_id: asset,
  asset_name: `${asset}.mp4`,
  cover: null,
  transcript_id: `tr-${asset}`,
  start_ms: 1000,
  end_ms: 3000,
  speaker: null,
  snippet,
  ...extra,
});

/** The panel over a fake core whose searches answer through `answer`. */
async function open(answer: (query: string) => TranscriptHit[] | Promise<TranscriptHit[]>) {
  const core = installFakeCore({
    transcript_indexed_ids: () => [],
    transcript_search: ({ query }) => answer(query),
    'plugin:media|origin': () => null,
  });
  const onClose = vi.fn();
  component = mount(SearchPanel, { target: document.body, props: { onClose } });
  flushSync();
  await vi.advanceTimersByTimeAsync(0);
  return { core, onClose };
}

async function type(text: string) {
  const field = document.querySelector<HTMLInputElement>('.sp-field')!;
  field.value = text;
  field.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
  await vi.advanceTimersByTimeAsync(140);
  flushSync();
}

const texts = (selector: string) => [...document.querySelectorAll(selector)].map((e) => e.textContent?.trim());
const searches = (core: FakeCore) => core.calls.filter((c) => c.cmd === 'transcript_search').map((c) => c.args.query);

describe('the search panel', () => {
  it('drops a search that settles after a newer one', async () => {
    let late!: (hits: TranscriptHit[]) => void;
    const { core } = await open((query) =>
      query === 'st' ? new Promise((resolve) => (late = resolve)) : [hit('as-new', 'stop here')],
    );
    await type('st');
    await type('sto');
    late([hit('as-old', 'stale')]);
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    expect(searches(core)).toEqual(['st', 'sto']);
    expect(texts('.sp-clip-name')).toEqual(['as-new.mp4']);
  });

  it('keeps the results of the last search when a search fails, and shows why', async () => {
    await open((query) => {
      if (query === 'boom') throw 'search query: fts5: syntax error';
      return [hit('as-1', 'roll camera')];
    });
    await type('roll');
    await type('boom');
    expect(document.querySelector('.sp-error')?.textContent).toBe('search query: fts5: syntax error');
    expect(texts('.sp-clip-name')).toEqual(['as-1.mp4']);
  });

  it('filters by the chosen speakers and counts them', async () => {
    await open(() => [
      hit('as-1', 'stop one', { speaker: 'A' }),
      hit('as-2', 'stop two', { speaker: '0' }),
      hit('as-1', 'stop three', { speaker: '0' }),
    ]);
    await type('stop');
    expect(texts('.sp-chip')).toEqual(['Speaker 1', 'Speaker A']);
    expect(document.querySelector('.sp-clear')).toBeNull();

    document.querySelectorAll<HTMLButtonElement>('.sp-chip')[1].click();
    flushSync();
    expect(texts('.sp-summary')).toEqual(['1 match across 1 clip · 1 speaker']);
    expect(texts('.sp-snippet')).toEqual(['stop one']);

    document.querySelector<HTMLButtonElement>('.sp-clear')!.click();
    flushSync();
    expect(texts('.sp-summary')).toEqual(['3 matches across 2 clips']);
  });

  it('forgets a chosen speaker once a search no longer finds them', async () => {
    await open((query) =>
      query === 'only'
        ? [hit('as-1', 'only one', { speaker: '0' }), hit('as-2', 'only two', { speaker: 'B' })]
        : [hit('as-1', 'stop one', { speaker: 'A' }), hit('as-2', 'stop two', { speaker: 'B' })],
    );
    await type('stop');
    document.querySelector<HTMLButtonElement>('.sp-chip')!.click();
    flushSync();
    expect(texts('.sp-chip[aria-pressed="true"]')).toEqual(['Speaker A']);

    await type('only');
    expect(texts('.sp-summary')).toEqual(['2 matches across 2 clips']);
    await type('stop');
    expect(texts('.sp-chip[aria-pressed="true"]')).toEqual([]);
    expect(texts('.sp-summary')).toEqual(['2 matches across 2 clips']);
  });

  it('draws 25 matches of a clip and counts the rest', async () => {
    await open(() => Array.from({ length: 26 }, (_, i) => hit('as-1', `take ${i}`, { start_ms: i * 1000 })));
    await type('take');
    expect(document.querySelectorAll('.sp-hit')).toHaveLength(25);
    expect(texts('.sp-more')).toEqual(['+1 more — refine your search to narrow these down']);
    expect(texts('.sp-count')).toEqual(['26']);
  });

  it('tells a search that found nothing from an empty query', async () => {
    await open(() => []);
    expect(texts('.sp-hint')[0]).toMatch(/^Type to search every transcript in the vault/);
    await type('  nobody ');
    expect(texts('.sp-hint')).toEqual(['No matches for “nobody”.']);
  });

  it('ends the index run after the transcript in hand when closed', async () => {
    let release!: () => void;
    const fetched: string[] = [];
    broker.source = {
      listTranscripts: async () => [
        { id: 't1', status: 'completed' },
        { id: 't2', status: 'completed' },
      ],
      getTranscript: async (id) => {
        fetched.push(id);
        await new Promise<void>((resolve) => (release = resolve));
        return { utterances: [{ text: 'said', start_ms: 0, end_ms: 1 }] };
      },
      transcriptAsset: async () => null,
    };
    const index = new Map<string, number>();
    installFakeCore({
      transcript_indexed_ids: () => [...index.keys()],
      transcript_index_upsert: ({ transcriptId, utterances }) => index.set(transcriptId, utterances.length).size,
    });
    component = mount(SearchPanel, { target: document.body, props: { onClose: () => {} } });
    flushSync();
    await vi.waitFor(() => expect(fetched).toEqual(['t1']));
    expect(texts('.sp-status')).toEqual(['Indexing transcripts… (0/2)']);

    unmount(component);
    component = null;
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect([...index.keys()]).toEqual(['t1']);
    expect(fetched).toEqual(['t1']);
  });

  it('shows the index run’s failure', async () => {
    broker.source = {
      listTranscripts: async () => Promise.reject(new Error('capability denied: scope')),
      getTranscript: async () => ({}),
      transcriptAsset: async () => null,
    };
    await open(() => []);
    await vi.advanceTimersByTimeAsync(0);
    flushSync();
    expect(document.querySelector('.sp-error')?.textContent).toBe('capability denied: scope');
    expect(get(seekIntent)).toBeNull();
  });
});
