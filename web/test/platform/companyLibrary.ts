// The platform API v2 company library: its tRPC procedures, queries as GET with the input in
// the address and mutations as POST, for a caller with `Authorization: Bearer <ID token>`.
// Every answer is the envelope {result: {data: {json: {ok, value | errorCode}}}}; a test seeds
// each procedure's value and can make one answer a failed envelope or an HTTP failure.

import type { IncomingMessage, ServerResponse } from 'node:http';
import type { TrpcReply } from '../../src/services/platformV2Wire';
import { FaultList, sendJson, sendText, type Times } from './frame';
import type { ApiRoutes } from './platformApi';

const QUERIES = ['listAssets', 'downloadAssets', 'getTags', 'searchAssets'];
const MUTATIONS = ['setAssetDimensions', 'addTagValues', 'renameTagValue', 'deleteTagValue'];
const PREFIX = '/v2/trpc/company.library.';

export interface LibrarySeed {
  /** The value each procedure (named without "company.library.") answers; null when absent. */
  values?: Record<string, unknown>;
  /**
   * listAssets by folder: each `resourcePathPrefix`'s entries (none for a path not given). When
   * absent, listAssets answers `values.listAssets` whatever the path.
   */
  folders?: Record<string, unknown[]>;
}

export type LibraryFault =
  | { routes: 'library'; kind: 'errorCode'; procedure: string; errorCode: string; times?: Times }
  | { routes: 'library'; kind: 'status'; procedure: string; status: number; times?: Times };

export interface LibraryLogEntry {
  procedure: string;
  method: string;
  /** The request's path and query as sent. */
  target: string;
  input: unknown;
  contentType: string | null;
  status: number;
}

export class CompanyLibrary implements ApiRoutes {
  readonly key = 'library';
  #values: Record<string, unknown> = {};
  #folders: Record<string, unknown[]> | null = null;
  #faults = new FaultList<LibraryFault>();
  #log: LibraryLogEntry[] = [];

  constructor(private readonly knownToken: (token: string) => boolean) {}

  state(seed: unknown): void {
    this.#values = ((seed ?? {}) as LibrarySeed).values ?? {};
    this.#folders = ((seed ?? {}) as LibrarySeed).folders ?? null;
    this.#faults.clear();
    this.#log = [];
  }

  fault(given: unknown): void {
    this.#faults.arm(given as LibraryFault);
  }

  log(): LibraryLogEntry[] {
    return this.#log;
  }

  #value(name: string, input: unknown): unknown {
    if (name === 'listAssets' && this.#folders) {
      const path = (input as { resourcePathPrefix?: unknown } | null)?.resourcePathPrefix;
      return { assets: (typeof path === 'string' && Object.hasOwn(this.#folders, path) ? this.#folders[path] : null) ?? [] };
    }
    return this.#values[name] ?? null;
  }

  handle(req: IncomingMessage, res: ServerResponse, url: URL, body: Buffer): boolean {
    if (!url.pathname.startsWith(PREFIX)) return false;
    const name = url.pathname.slice(PREFIX.length);
    const method = req.method ?? '';
    const entry: LibraryLogEntry = {
      procedure: `company.library.${name}`,
      method,
      target: req.url ?? '',
      input: null,
      contentType: req.headers['content-type'] ?? null,
      status: 0,
    };
    this.#log.push(entry);
    const fail = (status: number, text: string) => {
      entry.status = status;
      sendText(res, status, text);
      return true;
    };
    const query = QUERIES.includes(name);
    if (!query && !MUTATIONS.includes(name)) return fail(404, `no procedure ${name}`);
    if (method !== (query ? 'GET' : 'POST')) return fail(405, `${name} is a ${query ? 'query' : 'mutation'}`);
    const auth = req.headers.authorization ?? '';
    if (!auth.startsWith('Bearer ') || !this.knownToken(auth.slice('Bearer '.length))) return fail(401, 'Unauthorized');
    try {
      const wrapped = JSON.parse(query ? (url.searchParams.get('input') ?? '') : body.toString('utf8'));
      entry.input = wrapped.json;
    } catch {
      return fail(400, 'input is not {"json": …}');
    }
    const status = this.#faults.take('status', (f) => f.procedure === name);
    if (status) return fail(status.status, `stand-in failure ${status.status}`);
    const failed = this.#faults.take('errorCode', (f) => f.procedure === name);
    if (!failed) this.#mutate(name, entry.input);
    const reply: TrpcReply<unknown> = {
      result: {
        data: { json: failed ? { ok: false, errorCode: failed.errorCode } : { ok: true, value: this.#value(name, entry.input) } },
      },
    };
    entry.status = 200;
    sendJson(res, 200, reply);
    return true;
  }

  /**
   * A mutation changes what later queries answer, as the library would: tags merge into every
   * listed copy of the asset ("" removes one), and catalog values are added, renamed and deleted.
   */
  #mutate(name: string, input: unknown): void {
    if (!MUTATIONS.includes(name)) return;
    const given = (input ?? {}) as Record<string, unknown>;
    if (name === 'setAssetDimensions') {
      const change = (given.dimensions ?? {}) as Record<string, string>;
      for (const list of [this.#values.listAssets, this.#values.searchAssets]) {
        for (const asset of ((list as { assets?: Record<string, unknown>[] } | null)?.assets ?? [])) {
          if (asset.id !== given.assetId) continue;
          const dims = { ...((asset.dimensions ?? {}) as Record<string, string>) };
          for (const [dimension, value] of Object.entries(change)) {
            if (value === '') delete dims[dimension];
            else dims[dimension] = value;
          }
          asset.dimensions = dims;
        }
      }
      return;
    }
    const tags = (this.#values.getTags ??= {}) as Record<string, unknown>;
    const dimension = String(given.dimension ?? '');
    const values = Array.isArray(tags[dimension]) ? (tags[dimension] as string[]) : [];
    if (name === 'addTagValues') {
      tags[dimension] = [...values, ...((given.values ?? []) as string[]).filter((v) => !values.includes(v))];
    } else if (name === 'renameTagValue') {
      tags[dimension] = values.map((v) => (v === given.oldValue ? String(given.newValue) : v));
    } else if (name === 'deleteTagValue') {
      tags[dimension] = values.filter((v) => v !== given.value);
    }
  }
}
