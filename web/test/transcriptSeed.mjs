// A tenant's transcripts for the stand-in broker, one of each kind a reader of transcripts meets:
// finished ones (status in any case, or none at all), ones still running, pending or failed, one
// the platform cannot read, one with no word timings, speakers named "A" and numbered from 0.
// Two finished transcripts belong to one asset; the interview's words "Hello," and "hello" fall
// a second apart.

export const TRANSCRIPT_TENANT = 't-words';

/**
 * A node as the stand-in broker's state route takes it.
 * @typedef {{ id: string, kind: string, name?: string, parent?: string, role?: string, props?: Record<string, unknown>,
 *   variants?: { kind: string, props: Record<string, unknown> }[], transcript?: import('../src/broker/wire').Transcript, unreadable?: string }} SeedNode
 */

/** @param {string} text @param {number} start @param {number} end */
const w = (text, start, end) => ({ text, start, end });

/**
 * @param {string} id
 * @param {string} asset
 * @param {Record<string, unknown>} props
 * @param {Record<string, unknown>} [extra]
 * @returns {SeedNode}
 */
const transcript = (id, asset, props, extra = {}) => ({ id, kind: 'qrv:Transcript', name: `${id} transcript`, parent: asset, props, ...extra });

/** @type {SeedNode[]} */
export const TRANSCRIPT_NODES = [
  { id: TRANSCRIPT_TENANT, kind: 'base:Tenant', name: 'Words Unit', role: 'editor' },
  { id: 'pkg-words', kind: 'base:Package', name: 'Day 1', parent: TRANSCRIPT_TENANT },
  {
    id: 'as-interview',
    kind: 'qrv:Asset',
    name: 'Interview 01',
    parent: 'pkg-words',
    variants: [{ kind: 'variant-h264-gop-fragmented', props: { content_type: 'video/mp4' } }],
  },
  {
    id: 'as-street',
    kind: 'qrv:Asset',
    name: 'Street scene',
    parent: 'pkg-words',
    variants: [{ kind: 'variant-h264-intra-fragmented', props: { content_type: 'video/mp4' } }],
  },
  transcript(
    'tr-interview',
    'as-interview',
    { status: 'completed' },
    {
      transcript: {
        duration_in_seconds: 60,
        utterances: [
          {
            start_ms: 10_000,
            end_ms: 11_500,
            speaker: 'A',
            text: 'Hello, hello there.',
            words: [w('Hello,', 10_000, 10_500), w('hello', 11_000, 11_500), w('there.', 11_500, 11_900)],
          },
        ],
      },
    },
  ),
  transcript(
    'tr-interview-take2',
    'as-interview',
    { status: 'COMPLETED' },
    {
      transcript: {
        duration_in_seconds: 40,
        utterances: [
          { start_ms: 30_000, end_ms: 31_000, speaker: 0, text: 'HELLO again', words: [w('HELLO', 30_000, 30_400), w('again', 30_400, 31_000)] },
          { start_ms: 32_000, end_ms: 33_000, speaker: 1, text: 'Stop, stopped.', words: [w('Stop,', 32_000, 32_400), w('stopped.', 32_400, 33_000)] },
        ],
      },
    },
  ),
  transcript(
    'tr-street',
    'as-street',
    {},
    {
      transcript: {
        duration_in_seconds: 20,
        utterances: [{ start_ms: 5000, end_ms: 6000, speaker: 'A', text: 'hellos all', words: [w('hellos', 5000, 5500), w('all', 5500, 6000)] }],
      },
    },
  ),
  ...['running', 'pending', 'failed'].map((status) =>
    transcript(`tr-${status}`, 'as-street', { status }, {
      transcript: { utterances: [{ start_ms: 0, end_ms: 500, text: 'hello', words: [w('hello', 0, 500)] }] },
    }),
  ),
  transcript('tr-unreadable', 'as-street', { status: 'completed' }, { unreadable: 'transcript store unavailable' }),
  transcript(
    'tr-wordless',
    'as-street',
    { status: 'completed' },
    { transcript: { duration_in_seconds: 8, utterances: [{ start_ms: 1000, end_ms: 4000, speaker: 'A', text: 'Hello without word timings' }] } },
  ),
];

/** The assets' HasTranscript edges; ParentScope to the asset comes with each transcript's `parent`. */
export const TRANSCRIPT_EDGES = TRANSCRIPT_NODES.filter((n) => n.kind === 'qrv:Transcript').map((n) => ({
  from: /** @type {string} */ (n.parent),
  kind: 'HasTranscript',
  to: n.id,
}));
