// The core's `probe_audio_file` over remote recorder files, answered by URL: each URL's tracks,
// start timecode and duration as the test scripts them, a failure for a URL scripted to fail, and
// an unknown URL refused as the core refuses a file it cannot read. Every call is kept; answers
// can be held until the test releases them, so a test sees how many probes were in flight at
// once without looking at a clock. Shared by the Vitest fake core and the journeys' Node side.

/**
 * @typedef {import('../src/core').AudioFileProbe} AudioFileProbe
 * @typedef {{ tracks: { trackIndex: number, channels: number }[], durationMs: number,
 *   startTcMs?: number | null, sampleRate?: number, fps?: number | null, tcString?: string | null }} ScriptedProbe
 * @typedef {ScriptedProbe | { fail: string }} ProbeScript
 */

/** @param {Record<string, ProbeScript>} byUrl */
export function scriptedAudioProbe(byUrl = {}) {
  /** @type {string[]} */
  const calls = [];
  let inFlight = 0;
  let peak = 0;
  let held = false;
  /** @type {(() => void)[]} */
  const waiting = [];
  /** @type {(() => void)[]} */
  const watchers = [];

  const changed = () => {
    for (const watch of watchers.splice(0)) watch();
  };

  /** @param {{ url: string }} args @returns {Promise<AudioFileProbe>} */
  async function probe({ url }) {
    calls.push(url);
    inFlight += 1;
    peak = Math.max(peak, inFlight);
    changed();
    try {
      if (held) await new Promise((resolve) => waiting.push(() => resolve(undefined)));
      const script = byUrl[url];
      if (!script) throw `probe_audio_file: cannot open ${url}`;
      if ('fail' in script) throw script.fail;
      return {
        tracks: script.tracks.map((t) => ({ ...t })),
        durationMs: script.durationMs,
        sampleRate: script.sampleRate ?? 48_000,
        startTcMs: script.startTcMs ?? null,
        tcString: script.tcString ?? null,
        fps: script.fps ?? null,
      };
    } finally {
      inFlight -= 1;
      changed();
    }
  }

  return {
    handlers: { probe_audio_file: probe },
    /** The URLs probed, in the order the calls arrived. */
    calls,
    /** The most probes that were running at one moment. */
    peak: () => peak,
    /** From now on every probe waits for `release`. */
    hold() {
      held = true;
    },
    /** Answers every waiting probe and stops holding. */
    release() {
      held = false;
      for (const answer of waiting.splice(0)) answer();
    },
    /** Settles once `count` probes are running at the same time. @param {number} count */
    inFlight(count) {
      return new Promise((resolve) => {
        const check = () => (inFlight >= count ? resolve(undefined) : watchers.push(check));
        check();
      });
    },
  };
}
