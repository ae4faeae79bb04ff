// The platform API v1 rushes listing: shoots, cameras and files of a production, for a caller
// whose `authorization` header is a known ID token as it is (no scheme word).

import type { IncomingMessage, ServerResponse } from 'node:http';
import type { RushesFileEntry } from '../../src/services/platformV1Wire';
import { FaultList, sendJson, sendText, type Times } from './frame';
import type { ApiRoutes } from './platformApi';

/** Files by key, by camera, by shoot, by production. */
export type RushesTree = Record<string, Record<string, Record<string, Record<string, RushesFileEntry>>>>;

export interface RushesSeed {
  productions?: RushesTree;
  /** Shoots and cameras listed as {id} objects instead of texts. */
  objectIds?: boolean;
}

export type RushesFault =
  | {
      routes: 'rushes';
      kind: 'status';
      path: string;
      status: number;
      /** Only for this camera's files. */
      cameraId?: string;
      times?: Times;
    }
  | {
      /** The answer leaves this much later (any listing, or only `path`'s). */
      routes: 'rushes';
      kind: 'late';
      delayMs: number;
      path?: string;
      times?: Times;
    };

export interface RushesLogEntry {
  path: string;
  body: Record<string, unknown>;
  status: number;
}

const PATHS = ['/listRushesShoots', '/listRushesCameras', '/listRushesFiles'];
const FILE_KEY = /^\d{2}-\d{2}-\d{2}[-;]\d{2}_\d{2}-\d{2}-\d{2}[-;]\d{2}_\d+(?:\.\d+)?$/;

export class RushesApi implements ApiRoutes {
  readonly key = 'rushes';
  #tree: RushesTree = {};
  #objectIds = false;
  #faults = new FaultList<RushesFault>();
  #log: RushesLogEntry[] = [];

  constructor(private readonly knownToken: (token: string) => boolean) {}

  state(seed: unknown): void {
    const s = (seed ?? {}) as RushesSeed;
    this.#tree = s.productions ?? {};
    this.#objectIds = s.objectIds ?? false;
    this.#faults.clear();
    this.#log = [];
  }

  fault(given: unknown): void {
    this.#faults.arm(given as RushesFault);
  }

  /**
   * Lists an uploaded rushes file ("<shoot>/<camera>/…/<name>") under its camera when its name is
   * a file key ("10-00-00-00_10-00-20-00_25.mov"), as the platform lists what it has read the
   * timing of; the stand-in reads no media, so other names stay unlisted.
   */
  addUploaded(productionId: string, name: string): void {
    const segments = name.split('/');
    const base = (segments[segments.length - 1] ?? '').replace(/\.[^.]*$/, '');
    if (segments.length < 3 || !FILE_KEY.test(base)) return;
    const [shootId, cameraId] = segments;
    const cameras = ((this.#tree[productionId] ??= {})[shootId] ??= {});
    (cameras[cameraId] ??= {})[base] = { name: segments[segments.length - 1] };
  }

  log(): RushesLogEntry[] {
    return this.#log;
  }

  async handle(req: IncomingMessage, res: ServerResponse, url: URL, raw: Buffer): Promise<boolean> {
    const path = url.pathname.replace(/^\/v1/, '');
    if (req.method !== 'POST' || !PATHS.includes(path)) return false;
    let body: Record<string, unknown> = {};
    try {
      body = JSON.parse(raw.toString('utf8'));
    } catch {
      // answered as a bad request below
    }
    const answer = (status: number, value: unknown) => {
      this.#log.push({ path, body, status });
      if (typeof value === 'string') sendText(res, status, value);
      else sendJson(res, status, value);
    };
    const late = this.#faults.take('late', (f) => !f.path || f.path === path);
    if (late) await new Promise((resolve) => setTimeout(resolve, late.delayMs));
    const token = req.headers.authorization;
    if (typeof token !== 'string' || !this.knownToken(token)) return (answer(401, 'Unauthorized'), true);
    const fault = this.#faults.take('status', (f) => f.path === path && (!f.cameraId || f.cameraId === body.cameraId));
    if (fault) return (answer(fault.status, `stand-in failure ${fault.status}`), true);
    const production = this.#tree[String(body.productionId)];
    if (!production) return (answer(404, 'no such production'), true);
    const listed = (list: string[]) => (this.#objectIds ? list.map((id) => ({ id })) : list);
    if (path === '/listRushesShoots') return (answer(200, { shoots: listed(Object.keys(production)) }), true);
    const shoot = production[String(body.shootId)];
    if (!shoot) return (answer(404, 'no such shoot'), true);
    if (path === '/listRushesCameras') return (answer(200, { cameras: listed(Object.keys(shoot)) }), true);
    const camera = shoot[String(body.cameraId)];
    if (!camera) return (answer(404, 'no such camera'), true);
    answer(200, { files: camera });
    return true;
  }
}
