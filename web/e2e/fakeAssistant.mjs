// The core's assistant for page journeys, answered in Node: provider keys, one session, and
// each send playing the next script of events. A script's host call waits, as the core does,
// until the page answers it; a `hold` step waits until the journey releases it. Events reach
// the page through `page`'s fake core while the send is still running.

/** @typedef {import('../src/core').AskVelkoraEvent} AskVelkoraEvent */
/** @typedef {AskVelkoraEvent | { hold: string }} ScriptStep */

/**
 * @param {{
 *   keys?: string[],
 *   validKeys?: Record<string, string>,
 *   sends?: ScriptStep[][],
 * }} [options] `keys`: providers whose key the keyring holds; `validKeys`: the key each provider accepts
 */
export function fakeAssistant({ keys = [], validKeys = {}, sends = [] } = {}) {
  const saved = new Set(keys);
  const scripts = [...sends];
  /** @type {{ callId: string, result: unknown }[]} */
  const hostResults = [];
  /** @type {Map<string, (result: unknown) => void>} */
  const waiting = new Map();
  /** @type {{ count: number, resolve: () => void }[]} */
  const resultWaiters = [];
  /** @type {() => void} */
  let markReset = () => {};
  const wasReset = new Promise((resolve) => (markReset = () => resolve(undefined)));
  /** @typedef {{ reach: () => void, release: () => void, reached: Promise<void>, released: Promise<void> }} Hold */
  /** @type {Map<string, Hold>} */
  const holds = new Map();
  /** @type {{ started: boolean, provider?: import('../src/core').AskProvider, model?: string, transcript: import('../src/core').AskTranscriptEntry[] }} */
  let session = { started: false, transcript: [] };

  /** @returns {Hold} */
  const hold = (/** @type {string} */ name) => {
    const known = holds.get(name);
    if (known) return known;
    /** @type {() => void} */
    let reach = () => {};
    /** @type {() => void} */
    let release = () => {};
    const reached = new Promise((resolve) => (reach = () => resolve(undefined)));
    const released = new Promise((resolve) => (release = () => resolve(undefined)));
    /** @type {Hold} */
    const made = { reach: () => reach(), release: () => release(), reached, released };
    holds.set(name, made);
    return made;
  };

  const assistant = {
    /** @type {import('playwright-core').Page | null} the page that receives the events */
    page: null,
    hostResults,
    /** Resolves once a send has reached the hold of that name. */
    reached: (/** @type {string} */ name) => hold(name).reached,
    /** Resolves once the session has been reset. */
    wasReset,
    /** Resolves once the page has answered `count` host calls in all. */
    answered: (/** @type {number} */ count) =>
      new Promise((resolve) => {
        if (hostResults.length >= count) resolve(undefined);
        else resultWaiters.push({ count, resolve: () => resolve(undefined) });
      }),
    release: (/** @type {string} */ name) => hold(name).release(),
    /** @param {AskVelkoraEvent} event */
    async emit(event) {
      if (!assistant.page) throw new Error('no page to send assistant events to');
      await assistant.page.evaluate((e) => window.__fakeCore.emit('ask-velkora-event', e), event);
    },
    /** @type {import('./fakeCore').FakeHandlers} */
    handlers: {
      ask_velkora_has_api_key: ({ provider }) => saved.has(provider),
      ask_velkora_clear_api_key: ({ provider }) => {
        saved.delete(provider);
        return null;
      },
      ask_velkora_test_api_key: ({ provider, apiKey }) => {
        if (validKeys[provider] !== apiKey) throw `${provider} refused the key: invalid x-api-key`;
        return null;
      },
      ask_velkora_start: async ({ token, provider, model, apiKey }) => {
        if (!token) throw 'No QRV token — sign in to QRV 2.0 first.';
        if (apiKey !== null) saved.add(provider);
        if (!saved.has(provider)) throw `No ${provider} API key — enter one (saved to your keyring) or set KEY.`;
        session = { started: true, provider, model, transcript: [] };
        await assistant.emit({ kind: 'status', text: 'Connecting…' });
        await assistant.emit({ kind: 'ready', gateway: 'stand-in', version: '1', tools: [] });
        return { gateway: 'stand-in', version: '1', tools: [], skill_prompt_chars: 0 };
      },
      ask_velkora_state: () =>
        session.started && session.provider && session.model
          ? { started: true, transcript: session.transcript, provider: session.provider, model: session.model }
          : { started: false, transcript: [] },
      ask_velkora_send: async ({ message }) => {
        if (!session.started) throw 'No Ask Velkora session — start one first.';
        session.transcript.push({ role: 'user', text: message });
        let last = '';
        for (const step of scripts.shift() ?? []) {
          if ('hold' in step) {
            const entry = hold(step.hold);
            entry.reach();
            await entry.released;
            continue;
          }
          if (step.kind === 'host_call') {
            const answered = new Promise((resolve) => waiting.set(step.call_id, resolve));
            await assistant.emit(step);
            const result = await answered;
            session.transcript.push({ role: 'tool', title: `✓ ${step.tool}`, text: JSON.stringify(result) });
            continue;
          }
          if (step.kind === 'assistant') {
            last = step.text;
            session.transcript.push({ role: 'assistant', text: step.text });
          }
          await assistant.emit(step);
        }
        return last;
      },
      ask_velkora_clear_history: () => {
        session.transcript = [];
        return null;
      },
      ask_velkora_reset: () => {
        session = { started: false, transcript: [] };
        markReset();
        return null;
      },
      ask_velkora_host_result: ({ callId, result }) => {
        const resolve = waiting.get(callId);
        if (!resolve) throw `no pending host call ${callId}`;
        waiting.delete(callId);
        hostResults.push({ callId, result });
        for (const w of resultWaiters.filter((w) => hostResults.length >= w.count)) {
          resultWaiters.splice(resultWaiters.indexOf(w), 1);
          w.resolve();
        }
        resolve(result);
        return null;
      },
    },
  };
  return assistant;
}
