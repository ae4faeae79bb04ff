// One HTTP(S) request from Node, as the fakes of the core's network commands make them.
//
// Node keeps connections alive between requests, and a server may close an idle one just as a
// request goes out on it. The core's HTTP client sends such a request again on a new connection,
// so the fakes do the same: a request that fails with a reset on a reused connection is sent once
// more; any other failure reaches the caller.

import { request as httpRequest } from 'node:http';
import { request as httpsRequest } from 'node:https';

/**
 * @param {string} url
 * @param {{ method?: string, headers?: Record<string, string | number>, body?: string | Buffer, ca?: string | Buffer }} [options]
 * @returns {Promise<{ status: number, headers: import('node:http').IncomingHttpHeaders, body: Buffer }>}
 */
export function nodeRequest(url, { method = 'GET', headers = {}, body, ca } = {}) {
  const request = url.startsWith('https:') ? httpsRequest : httpRequest;
  /** @param {boolean} retried */
  const attempt = (retried) =>
    new Promise((resolve, reject) => {
      const req = request(url, { method, headers, ...(ca ? { ca } : {}), timeout: 60_000 }, (res) => {
        /** @type {Buffer[]} */
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('error', (err) => reject(new Error(`read body: ${err.message}`)));
        res.on('end', () => resolve({ status: res.statusCode ?? 0, headers: res.headers, body: Buffer.concat(chunks) }));
      });
      req.on('timeout', () => req.destroy(new Error('timed out')));
      req.on('error', (err) => {
        if (!retried && req.reusedSocket && /** @type {NodeJS.ErrnoException} */ (err).code === 'ECONNRESET') {
          resolve(attempt(true));
        } else reject(err);
      });
      req.end(body);
    });
  return attempt(false);
}
