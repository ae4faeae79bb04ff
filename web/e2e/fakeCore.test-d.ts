// Read by the type check only (`npm run check`), never run: the journeys' fake core takes
// answers only for commands that exist, in the shape each one answers.

import { openContext } from './rig.mjs';
import type { FakeAnswers } from './fakeCore';

declare const browser: Parameters<typeof openContext>[0];

export const fine: FakeAnswers = {
  trace_start: { json: '/data/traces/trace.ndjson' },
  read_local_range: { bytes: [0, 1] },
  set_content_protection: { fail: 'no main window' },
  velkora_upload_file: {
    json: null,
    events: [['velkora-upload-progress', { progressId: 'up_1', loaded: 1, total: 2 }]],
  },
};

export const wrong: FakeAnswers[] = [
  // @ts-expect-error a misspelt command name
  { trace_strat: { json: '/a' } },
  // @ts-expect-error an answer of the wrong shape
  { trace_start: { json: 42 } },
  // @ts-expect-error a byte answer given as JSON
  { read_local_range: { json: [0, 1] } },
  // @ts-expect-error an event the core does not send
  { velkora_upload_file: { json: null, events: [['velkora-upload-progres', {}]] } },
];

export const opened = openContext(browser, 'http://127.0.0.1:1', {
  // @ts-expect-error the journeys' answers are checked where they are given
  trace_stop: { json: 'stopped' },
});
