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
