// The core's text commands for page tests: `http_get_string` and `http_put_string` as real
// requests (to the stand-in platform), `read_text_file` and `save_text_file` on real files, and
// the framework's application data folder as a folder the test chose. Failure texts are the
// core's. Shared by the Vitest fake core and the journeys' rig.

import { mkdir, readFile, rename, writeFile } from 'node:fs/promises';
import { basename, dirname, join } from 'node:path';
import { nodeRequest } from './nodeRequest.mjs';

/**
 * One request, its status and body text.
 * @param {string} method
 * @param {string} url
 * @param {{ ca?: string | Buffer, body?: string, contentType?: string }} options
 * @returns {Promise<{ status: number, text: string }>}
 */
async function send(method, url, { ca, body, contentType }) {
  /** @type {Record<string, string | number>} */
  const headers = {};
  if (body !== undefined) {
    headers['Content-Type'] = contentType ?? 'text/plain';
    headers['Content-Length'] = Buffer.byteLength(body);
  }
  const res = await nodeRequest(url, { method, headers, body, ca });
  return { status: res.status, text: res.body.toString('utf8') };
}

/**
 * @param {{ ca?: string | Buffer }} [options] a certificate to trust for https
 * @returns {Required<Pick<import('../e2e/fakeCore').FakeHandlers, 'http_get_string' | 'http_put_string'>>}
 */
export function httpTextHandlers({ ca } = {}) {
  return {
    http_get_string: async ({ url }) => {
      const res = await send('GET', url, { ca }).catch((err) => {
        throw `GET request failed: ${err.message}`;
      });
      if (res.status < 200 || res.status > 299) throw `GET HTTP ${res.status}: ${res.text}`;
      return res.text;
    },
    http_put_string: async ({ url, body, contentType }) => {
      const res = await send('PUT', url, { ca, body, contentType: contentType ?? 'application/json' }).catch((err) => {
        throw `PUT request failed: ${err.message}`;
      });
      if (res.status < 200 || res.status > 299) throw `PUT HTTP ${res.status}: ${res.text}`;
      return null;
    },
  };
}

/**
 * Text files on disk, and `appData` as the application data folder.
 * @param {{ appData: string }} options
 * @returns {Required<Pick<import('../e2e/fakeCore').FakeHandlers, 'read_text_file' | 'save_text_file' | 'plugin:path|resolve_directory' | 'plugin:path|join'>>}
 */
export function textFileHandlers({ appData }) {
  return {
    read_text_file: async ({ path }) => {
      try {
        return await readFile(path, 'utf8');
      } catch (err) {
        throw `read ${path}: ${/** @type {Error} */ (err).message}`;
      }
    },
    save_text_file: async ({ path, contents }) => {
      try {
        await mkdir(dirname(path), { recursive: true });
      } catch (err) {
        throw `Failed to create parent dir: ${/** @type {Error} */ (err).message}`;
      }
      // Replaced in one step, as the core does: a reader never sees half a file.
      const hidden = join(dirname(path), `.${basename(path)}.tmp`);
      try {
        await writeFile(hidden, contents);
        await rename(hidden, path);
      } catch (err) {
        throw `Failed to write ${path}: ${/** @type {Error} */ (err).message}`;
      }
      return null;
    },
    'plugin:path|resolve_directory': ({ directory }) => {
      if (directory !== 'appData') throw `no ${directory} folder here`;
      return appData;
    },
    'plugin:path|join': ({ paths }) => join(...paths),
  };
}

/**
 * @typedef {object} SessionFileCall
 * @property {'session_read_all' | 'session_write_all'} cmd
 * @property {'arrived' | 'answered'} phase
 * @property {string} [contents] what a write carried
 */

/**
 * The core's session file, `session.json` in `dir`, replaced in one step as the core does.
 * `control` is read as each call arrives: a delay before it answers (the test's timers, fake or
 * not) and a failure text it answers with instead. `when` waits for the calls seen so far to
 * satisfy a condition, so a test waits for the core, not for time.
 * @param {{ dir: string }} options
 */
export function sessionFile({ dir }) {
  const path = join(dir, 'session.json');
  const control = {
    readDelayMs: 0,
    writeDelayMs: 0,
    /** @type {string | null} */ failRead: null,
    /** @type {string | null} */ failWrite: null,
  };
  /** @type {SessionFileCall[]} */
  const calls = [];
  /** @type {{ test: (calls: SessionFileCall[]) => boolean, resolve: () => void }[]} */
  let waiters = [];
  /** @param {SessionFileCall} call */
  const note = (call) => {
    calls.push(call);
    waiters = waiters.filter((w) => (w.test(calls) ? (w.resolve(), false) : true));
  };
  /** @param {number} ms */
  const pause = (ms) => (ms > 0 ? new Promise((resolve) => setTimeout(resolve, ms)) : Promise.resolve());

  /** @type {Required<Pick<import('../e2e/fakeCore').FakeHandlers, 'session_read_all' | 'session_write_all'>>} */
  const handlers = {
    session_read_all: async () => {
      const { readDelayMs, failRead } = control;
      note({ cmd: 'session_read_all', phase: 'arrived' });
      try {
        await pause(readDelayMs);
        if (failRead !== null) throw failRead;
        try {
          return await readFile(path, 'utf8');
        } catch (err) {
          if (/** @type {NodeJS.ErrnoException} */ (err).code === 'ENOENT') return null;
          throw `Couldn't read session.json: ${/** @type {Error} */ (err).message}`;
        }
      } finally {
        note({ cmd: 'session_read_all', phase: 'answered' });
      }
    },
    session_write_all: async ({ contents }) => {
      const { writeDelayMs, failWrite } = control;
      note({ cmd: 'session_write_all', phase: 'arrived', contents });
      try {
        await pause(writeDelayMs);
        if (failWrite !== null) throw failWrite;
        const temp = join(dir, 'session.json.tmp');
        try {
          await mkdir(dir, { recursive: true });
          await writeFile(temp, contents);
        } catch (err) {
          throw `Couldn't write session.json.tmp: ${/** @type {Error} */ (err).message}`;
        }
        try {
          await rename(temp, path);
        } catch (err) {
          throw `Couldn't rename session.json.tmp: ${/** @type {Error} */ (err).message}`;
        }
        return null;
      } finally {
        note({ cmd: 'session_write_all', phase: 'answered', contents });
      }
    },
  };

  return {
    path,
    control,
    handlers,
    calls,
    /**
     * Settles once the calls satisfy `test`; fails after `ms`, a deadline against a hang.
     * @param {(calls: SessionFileCall[]) => boolean} test
     * @param {number} [ms]
     * @returns {Promise<void>}
     */
    when(test, ms = 120_000) {
      if (test(calls)) return Promise.resolve();
      return new Promise((resolve, reject) => {
        const deadline = setTimeout(() => {
          const seen = calls.map((c) => `${c.cmd} ${c.phase}`).join(', ');
          reject(new Error(`the session file's calls never got there in ${ms} ms (seen: ${seen || 'none'})`));
        }, ms);
        waiters.push({
          test,
          resolve: () => {
            clearTimeout(deadline);
            resolve();
          },
        });
      });
    },
    /**
     * How many calls of `cmd` reached `phase`.
     * @param {SessionFileCall['cmd']} cmd
     * @param {SessionFileCall['phase']} phase
     */
    count(cmd, phase) {
      return calls.filter((c) => c.cmd === cmd && c.phase === phase).length;
    },
    /** The file's text, or null without one. */
    async text() {
      return readFile(path, 'utf8').catch(() => null);
    },
  };
}
