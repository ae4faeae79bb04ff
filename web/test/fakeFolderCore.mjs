// The core's commands on local folders that the tests generate: the media files of a folder
// (walked like the core walks it), file sizes, and streamed PUTs of real files through the
// caller's own request function (Node's fetch, or the rig's request trusting the stand-in).
// Files named in `refused` fail to open, as an unreadable file does in the core.

import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';

const MEDIA = /\.(mp4|mov|mxf|m4v)$/i;

/** @param {string} folder @returns {{ name: string, path: string }[]} */
function walk(folder) {
  /** @type {{ name: string, path: string }[]} */
  const found = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) found.push(...walk(path));
    else if (!entry.name.startsWith('.') && MEDIA.test(entry.name)) found.push({ name: entry.name, path });
  }
  return found;
}

/**
 * @param {{
 *   put: (url: string, init: { method: string, headers: Record<string, string>, body: Buffer }) =>
 *     Promise<{ status: number, text: string }>,
 *   refused?: Set<string>,
 * }} options
 */
export function folderCommands({ put, refused = new Set() }) {
  return {
    /** @param {{ folder: string }} args */
    list_media_files: ({ folder }) => {
      if (!statSync(folder, { throwIfNoEntry: false })?.isDirectory()) throw `Not a folder: ${folder}`;
      return walk(folder);
    },
    /** @param {{ src: string }} args */
    local_file_size: ({ src }) => statSync(src).size,
    /** @param {{ srcPath: string, uploadUrl: string, contentType?: string | null, authorization?: string | null }} args */
    velkora_upload_file: async ({ srcPath, uploadUrl, contentType, authorization }) => {
      const name = srcPath.split('/').pop() ?? '';
      if (refused.has(name)) throw `open ${srcPath}: Permission denied`;
      const body = readFileSync(srcPath);
      /** @type {Record<string, string>} */
      const headers = { 'Content-Type': contentType ?? 'application/octet-stream' };
      if (authorization) headers.Authorization = authorization;
      const res = await put(uploadUrl, { method: 'PUT', headers, body });
      if (res.status < 200 || res.status > 299) throw `PUT returned ${res.status}: ${res.text}`;
      return null;
    },
  };
}
