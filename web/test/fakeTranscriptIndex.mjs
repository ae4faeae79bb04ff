// The core's transcript index for page tests, in memory: the four transcript commands with the
// core's rules (a query's every term, reduced to letters and digits, is a word prefix of the
// utterance; names and covers outlive a clear). Hits come in the order the utterances were
// stored, which the page must take as "best first" whatever it is. Shared by the Vitest fake
// core and the journeys' rig.

/** @param {string} text */
const words = (text) => text.toLowerCase().split(/[^\p{L}\p{N}]+/u).filter((w) => w !== '');

/**
 * @param {{ failSearch?: string | null }} [options] a failure text every search answers
 */
export function transcriptIndex({ failSearch = null } = {}) {
  /** @type {Map<string, { assetId: string, utterances: import('../src/core').UtteranceIn[] }>} */
  const transcripts = new Map();
  /** @type {Map<string, { name: string | null, cover: string | null }>} */
  const assets = new Map();
  const state = { failSearch };

  /** @type {Required<Pick<import('../e2e/fakeCore').FakeHandlers, 'transcript_index_upsert' | 'transcript_indexed_ids' | 'transcript_search' | 'transcript_search_clear'>>} */
  const handlers = {
    transcript_index_upsert: ({ transcriptId, assetId, assetName, cover, utterances }) => {
      const known = assets.get(assetId);
      assets.set(assetId, { name: assetName ?? known?.name ?? null, cover: cover ?? known?.cover ?? null });
      transcripts.delete(transcriptId);
      transcripts.set(transcriptId, { assetId, utterances: utterances.map((u) => ({ ...u })) });
      return utterances.length;
    },
    transcript_indexed_ids: () => [...transcripts.keys()],
    transcript_search: ({ query, limit }) => {
      if (state.failSearch !== null) throw state.failSearch;
      const terms = query
        .split(/\s+/u)
        .map((t) => t.replace(/[^\p{L}\p{N}]/gu, '').toLowerCase())
        .filter((t) => t !== '');
      if (terms.length === 0) return [];
      /** @type {import('../src/core').TranscriptHit[]} */
      const hits = [];
      for (const [transcriptId, { assetId, utterances }] of transcripts) {
        for (const u of utterances) {
          const said = words(u.text);
          if (!terms.every((t) => said.some((w) => w.startsWith(t)))) continue;
          const asset = assets.get(assetId);
          hits.push({
            asset_id: assetId,
            asset_name: asset?.name ?? null,
            cover: asset?.cover ?? null,
            transcript_id: transcriptId,
            start_ms: u.start_ms,
            end_ms: u.end_ms,
            speaker: u.speaker ?? null,
            snippet: u.text,
          });
        }
      }
      return hits.slice(0, Math.min(limit ?? 500, 2000));
    },
    transcript_search_clear: () => {
      transcripts.clear();
      return null;
    },
  };
  return { handlers, state, transcripts };
}
