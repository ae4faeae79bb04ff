// A tenant's transcripts for the transcript search's tests: one of every state, one the broker
// cannot read, one with no words, one with no asset, speakers named "A" and "0", an utterance
// known only by its words, and one whose text is markup.

export const SEARCH_TOKEN = 'tok-search';
export const SEARCH_TENANT = 't-search';

/** The markup an utterance says; a page that renders it as HTML runs its handler. */
export const MARKUP_SNIPPET = 'The slate read <img src=x onerror="window.__pwned=1"> on take two';

/**
 * The broker's seed.
 * @param {{ proxyBytes?: number }} [options] the size of each clip's proxy
 */
export function searchBrokerSeed({ proxyBytes = 1024 } = {}) {
  const proxy = [{ kind: 'variant-h264-proxy', props: { content_type: 'video/mp4', size: proxyBytes } }];
  const clip = (id, name, variants = proxy) => ({ id, kind: 'qrv:Asset', name, parent: 'pkg-search', props: { mime: 'video/mp4' }, variants });
  const transcript = (id, parent, status, transcriptBody, extra = {}) => ({
    id,
    kind: 'qrv:Transcript',
    name: `${id} transcript`,
    parent,
    props: { status },
    transcript: transcriptBody,
    ...extra,
  });
  return {
    tokens: [{ token: SEARCH_TOKEN, user: 'ann' }],
    nodes: [
      { id: SEARCH_TENANT, kind: 'base:Tenant', name: 'Harbour Docs', role: 'editor' },
      { id: 'pkg-search', kind: 'base:Package', name: 'Interviews', parent: SEARCH_TENANT },
      clip('as-interview', 'Interview_01.mp4'),
      clip('as-street', 'Street_02.mp4'),
      clip('as-silent', 'Roomtone_03.mp4', []),
      transcript('tr-interview', 'as-interview', 'completed', {
        utterances: [
          { start_ms: 1000, end_ms: 5000, speaker: 'A', text: 'Roll camera, we stop at the harbour wall.' },
          { start_ms: 6000, end_ms: 9000, speaker: 0, text: "Don't stop, keep rolling until the boats are stopped." },
          { start_ms: 65_000, end_ms: 68_000, speaker: 'A', text: MARKUP_SNIPPET },
        ],
      }),
      transcript('tr-street', 'as-street', '', {
        utterances: [
          {
            speaker: 'A',
            words: [
              { text: 'Street', start: 2000, end: 2300 },
              { text: 'noise', start: 2300, end: 2600 },
              { text: 'stops', start: 2600, end: 3100 },
              { text: 'here.', start: 3100, end: 3400 },
            ],
          },
        ],
      }),
      transcript('tr-silent', 'as-silent', 'completed', { utterances: [{ start_ms: 0, end_ms: 4000, text: '', words: [] }] }),
      transcript('tr-orphan', 'pkg-search', 'completed', {
        utterances: [{ start_ms: 500, end_ms: 1500, speaker: 'A', text: 'A stopwatch with no clip.' }],
      }),
      transcript('tr-unreadable', 'as-street', 'completed', undefined, { unreadable: 'transcript store unavailable' }),
      transcript('tr-running', 'as-street', 'running', { utterances: [{ start_ms: 0, end_ms: 1, text: 'stop running' }] }),
      transcript('tr-pending', 'as-street', 'pending', { utterances: [{ start_ms: 0, end_ms: 1, text: 'stop pending' }] }),
      transcript('tr-failed', 'as-street', 'failed', { utterances: [{ start_ms: 0, end_ms: 1, text: 'stop failed' }] }),
    ],
  };
}
