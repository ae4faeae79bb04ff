import '../../test/pageGlobals';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { get } from 'svelte/store';
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore, type FakeCore } from '../../test/fakeCore';
import { emitCoreEvent } from '../../test/pageGlobals';
import { patternBytes, type BrokerSeed } from '../../test/platform';
import { useStandIn } from '../../test/platform/standIn';
import { until } from '../../test/platform/until';
import * as clientModule from '../broker/client';
import type { BrokerClient } from '../broker/client';
import type { TranscodeLocalResult } from '../core';
import {
  desktopUploadsPackage,
  enqueueUpload,
  mimeTypeFor,
  qrv2Uploads,
  readLocalFile,
  transcodeOutputPath,
  transcodeProgressReader,
  LOCAL_PROXY_PRESET,
  waitForSaga,
  type UploadJob,
} from './broker';

const session = vi.hoisted(() => ({ value: null as null | { token: string; tenantId: string | null } }));
vi.mock('../broker/session', () => ({ currentQrv2Session: () => session.value }));
vi.mock('../broker/client', async (real: () => Promise<typeof import('../broker/client')>) => {
  const actual = await real();
  return { ...actual, brokerClient: vi.fn(actual.brokerClient) };
});

const standIn = useStandIn();
const T = 't1';
const folder = mkdtempSync(join(tmpdir(), 'velkora-broker-uploads-'));
afterAll(() => rmSync(folder, { recursive: true, force: true }));

function localFile(name: string, size: number): string {
  const path = join(folder, name);
  writeFileSync(path, patternBytes(size));
  return path;
}

const SEED: BrokerSeed = {
  tokens: [{ token: 'tok', user: 'ann' }],
  nodes: [{ id: T, kind: 'base:Tenant', name: 'Studio', role: 'editor' }],
  sagaScripts: { register_probe_only: { polls: 1 }, ingest: { polls: 1 }, produce_proxy_from_variant: { polls: 1 } },
};

/** The core as the queue uses it: sizes and streamed PUTs of real files, scripted transcodes. */
function fakeCore(transcode?: (id: string, input: string, output: string) => Promise<void>): FakeCore {
  return installFakeCore({
    local_file_size: ({ src }) => readFileSync(src).length,
    velkora_upload_file: async ({ srcPath, uploadUrl, contentType, progressId, authorization }) => {
      const body = readFileSync(srcPath);
      const headers: Record<string, string> = { 'Content-Type': contentType ?? 'application/octet-stream' };
      if (authorization) headers.Authorization = authorization;
      emitCoreEvent('velkora-upload-progress', { progressId, loaded: body.length / 2, total: body.length });
      const res = await fetch(uploadUrl, { method: 'PUT', headers, body });
      if (!res.ok) throw `PUT returned ${res.status}: ${await res.text()}`;
      return null;
    },
    transcode_local_file: async ({ request }) => {
      const r = JSON.parse(request) as { id: string; inputPath: string; outputPath: string };
      await transcode?.(r.id, r.inputPath, r.outputPath);
      writeFileSync(r.outputPath, patternBytes(3000));
      const result: TranscodeLocalResult = {
        outputPath: r.outputPath,
        sizeBytes: 3000,
        codecName: 'h264',
        profile: 'High',
        level: 31,
        codecTagString: 'avc1',
        pixFmt: 'yuv420p',
        width: 1280,
        height: 720,
        allIntra: false,
        contentType: 'video/mp4',
      };
      return result;
    },
  });
}

/** Resolves with the job once it has finished either way. */
function finished(id: string): Promise<UploadJob> {
  return new Promise((resolve) => {
    const stop = qrv2Uploads.subscribe((all) => {
      const job = all.find((j) => j.id === id);
      if (job && (job.status === 'succeeded' || job.status === 'failed')) {
        queueMicrotask(() => stop());
        resolve(job);
      }
    });
  });
}

/** Every state a job passed through, in order, without repeats. */
function statusesOf(id: string): () => string[] {
  const seen: string[] = [];
  const stop = qrv2Uploads.subscribe((all) => {
    const s = all.find((j) => j.id === id)?.status;
    if (s && seen.at(-1) !== s) seen.push(s);
  });
  return () => (stop(), seen);
}

beforeEach(() => {
  standIn().broker.state(SEED);
  standIn().store.state({});
  localStorage.clear();
  session.value = { token: 'tok', tenantId: T };
});

afterEach(() => clientModule.disposeBrokerClient());

const methods = () => standIn().broker.log().calls.map((c) => c.method);

describe('file names', () => {
  it.each([
    ['CLIP.MOV', 'video/quicktime'],
    ['a.Mp4', 'video/mp4'],
    ['x.r3d', 'application/octet-stream'],
    ['noext', 'application/octet-stream'],
    ['take.final.WAV', 'audio/wav'],
  ])('%s is %s', (name, type) => expect(mimeTypeFor(name)).toBe(type));

  it.each([
    ['clip.mov', './clip__local-proxy.mp4'],
    ['/media/day 1/A001.take.mov', '/media/day 1/A001.take__local-proxy.mp4'],
  ])('the local proxy of %s is written to %s', (input, output) => {
    expect(transcodeOutputPath(LOCAL_PROXY_PRESET, input)).toBe(output);
  });
});

describe('transcode progress lines', () => {
  it.each([
    ['a line without "="', ['junk'], []],
    ['a time before the total is known', ['out_time_us=500', 'expected_output_us=1000'], []],
    ['a share of the total', ['expected_output_us=1000', 'out_time_us=250'], [25]],
    ['the end before completion', ['expected_output_us=1000', 'out_time_us=1000', 'out_time_us=1300'], [99, 99]],
    ['a total that is no number', ['expected_output_us=n/a', 'out_time_us=5'], []],
  ])('%s', (_, lines, reported) => {
    const seen: number[] = [];
    const read = transcodeProgressReader((p) => seen.push(p));
    lines.forEach(read);
    expect(seen).toEqual(reported);
  });
});

describe('the "Desktop Uploads" package', () => {
  const key = `velkora.qrv2.desktopUploadsPackage:${T}`;

  it('replaces a stored package that no longer exists, and reuses the new one', async () => {
    localStorage.setItem(key, 'package:gone');
    const client = clientModule.brokerClient('tok');
    const made = await desktopUploadsPackage(client, T);
    expect(made).not.toBe('package:gone');
    expect(localStorage.getItem(key)).toBe(made);
    expect(await desktopUploadsPackage(client, T)).toBe(made);
    expect(methods().filter((m) => m === 'CreatePackage')).toHaveLength(1);
    expect(standIn().broker.graph.node(made)?.name).toBe('Desktop Uploads');
  });
});

describe('reading a local file into memory', () => {
  it('refuses a file over 64 MiB before reading it', async () => {
    const core = installFakeCore({ local_file_size: () => 100 * 1024 * 1024, 'plugin:fs|read_file': () => new Uint8Array() });
    await expect(readLocalFile('/rushes/A001.mov')).rejects.toThrow('A001.mov is too large to read into memory (100 MB)');
    expect(core.names()).toEqual(['local_file_size']);
  });
});

describe('the upload queue', () => {
  it('streams the master from disk with the upload token, and ends "succeeded" in mode "ec2" without a saga poll', async () => {
    fakeCore();
    const path = localFile('A001.MOV', 5000);
    const id = await enqueueUpload(path);
    const job = await finished(id);
    expect(job).toMatchObject({ status: 'succeeded', progress: 100, filename: 'A001.MOV', sizeBytes: 5000, proxyMode: 'ec2' });
    expect(methods()).toEqual(['CreatePackage', 'PrepareUpload', 'CompleteUpload']);
    const prepare = standIn().broker.log().calls.find((c) => c.method === 'PrepareUpload');
    expect(prepare?.params).toMatchObject({ filename: 'A001.MOV', size: 5000, mime: 'video/quicktime', recipe: null });
    expect(standIn().store.log().filter((e) => e.method === 'PUT')).toEqual([
      expect.objectContaining({ status: 200, authorized: true }),
    ]);
    const asset = standIn().broker.graph.node(job.assetId!);
    expect(asset?.variants.find((v) => v.kind === 'master')?.props.size).toBe(5000);
  });

  it('fails with the failed steps of a failed saga', async () => {
    fakeCore();
    standIn().broker.state({
      ...SEED,
      sagaScripts: {
        register_probe_only: { polls: 1, status: 'Failed', steps: [{ name: 'probe', status: 'Failed', error: 'bad moov' }] },
      },
    });
    const job = await finished(await enqueueUpload(localFile('bad.mov', 100), 'lambda'));
    expect(job).toMatchObject({ status: 'failed', error: 'failed — probe: bad moov' });
    expect(methods()).not.toContain('TriggerSaga');
  });

  it.each([
    ['no session', null, 'Not signed in to QRV 2.0.'],
    ['a session without a tenant', { token: 'tok', tenantId: null }, 'Not signed in to QRV 2.0.'],
  ])('fails with %s', async (_, given, error) => {
    fakeCore();
    session.value = given;
    const job = await finished(await enqueueUpload(localFile('x.mov', 10)));
    expect(job).toMatchObject({ status: 'failed', error });
  });

  it('exports the 720p deliverable in mode "lambda" and assembles the proxy from it', async () => {
    fakeCore();
    standIn().broker.state({ ...SEED, sagaScripts: { ...SEED.sagaScripts, export_deliverable: { polls: 1 } } });
    const job = await finished(await enqueueUpload(localFile('lambda.mov', 300), 'lambda'));
    expect(job.status).toBe('succeeded');
    const triggers = standIn().broker.log().calls.filter((c) => c.method === 'TriggerSaga').map((c) => c.params);
    expect(triggers).toEqual([
      expect.objectContaining({ recipe: 'export_deliverable', extra_context: { format: 'h264_720p' } }),
      expect.objectContaining({ recipe: 'produce_proxy_from_variant', extra_context: { source_variant: 'export-h264_720p' } }),
    ]);
    const prepare = standIn().broker.log().calls.find((c) => c.method === 'PrepareUpload');
    expect(prepare?.params).toMatchObject({ recipe: 'register_probe_only' });
  });

  it('walks a "local" job through every state and uploads its own candidate', async () => {
    fakeCore();
    const path = localFile('clip.mov', 4000);
    const id = await enqueueUpload(path, 'local');
    const statuses = statusesOf(id);
    const job = await finished(id);
    expect(job).toMatchObject({ status: 'succeeded', proxyPct: null, proxyPhase: undefined });
    expect(statuses()).toEqual(['reading', 'uploading', 'ingesting', 'proxying', 'succeeded']);
    const asset = standIn().broker.graph.node(job.assetId!);
    expect(asset?.variants.map((v) => v.kind)).toContain('variant-cand-local-proxy');
    const trigger = standIn().broker.log().calls.find((c) => c.method === 'TriggerSaga');
    expect(trigger?.params).toMatchObject({ recipe: 'produce_proxy_from_variant', extra_context: { source_variant: 'variant-cand-local-proxy' } });
  });

  it('keeps two local jobs apart: each transcode and upload runs under its own id and sees only its events', async () => {
    let open!: () => void;
    const gate = new Promise<void>((resolve) => (open = resolve));
    const started: string[] = [];
    const core = fakeCore(async (id) => {
      started.push(id);
      if (started.length === 2) open();
      await gate;
      emitCoreEvent('variant-transcode-progress', { id, line: 'expected_output_us=1000' });
      emitCoreEvent('variant-transcode-progress', { id, line: `out_time_us=${id === started[0] ? 250 : 750}` });
    });
    const ids = [await enqueueUpload(localFile('one.mov', 1000), 'local'), await enqueueUpload(localFile('two.mov', 1000), 'local')];
    const pcts = new Map<string, Set<number>>(ids.map((id) => [id, new Set()]));
    const stop = qrv2Uploads.subscribe((all) =>
      all.forEach((j) => j.proxyPhase === 'encoding local proxy' && j.proxyPct != null && pcts.get(j.id)?.add(j.proxyPct)),
    );
    const jobs = await Promise.all(ids.map(finished));
    stop();
    expect(jobs.map((j) => j.status)).toEqual(['succeeded', 'succeeded']);
    expect(new Set(started)).toEqual(new Set(ids.map((id) => `local-proxy_${id}`)));
    const first = ids[started.indexOf(`local-proxy_${ids[0]}`) === 0 ? 0 : 1];
    const second = ids.find((id) => id !== first)!;
    expect([...pcts.get(first)!]).toEqual(expect.arrayContaining([25]));
    expect(pcts.get(first)!.has(75)).toBe(false);
    expect(pcts.get(second)!.has(25)).toBe(false);
    const uploads = core.calls.filter((c) => c.cmd === 'velkora_upload_file').map((c) => c.args.progressId);
    expect(new Set(uploads)).toEqual(new Set([...ids, ...ids.map((id) => `local-proxy_${id}`)]));
  });

  it.each([
    ['two files of one stem', ['A001C003.mov', 'A001C003.mxf']],
    ['one file queued twice', ['A001C004.mov', 'A001C004.mov']],
  ])('lets no two local jobs write one proxy file at once: %s', async (_case, names) => {
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    let transcodes = 0;
    const core = fakeCore(async () => {
      if (++transcodes === 1) await held;
    });
    const ids: string[] = [];
    for (const name of names) ids.push(await enqueueUpload(localFile(name, 1000), 'local'));
    const phases = new Map<string, string | undefined>();
    const stop = qrv2Uploads.subscribe((all) => all.forEach((j) => phases.set(j.id, j.proxyPhase)));
    await until(() => ids.every((id) => phases.get(id) === 'encoding local proxy'), 'both jobs at their proxy');
    stop();
    release();
    const jobs = await Promise.all(ids.map(finished));
    expect(jobs.map((j) => j.status)).toEqual(['succeeded', 'succeeded']);
    const proxySteps = core.calls.flatMap((c) => {
      if (c.cmd === 'transcode_local_file') {
        const r = JSON.parse(c.args.request as string) as { id: string; outputPath: string };
        return [`write ${r.outputPath} for ${r.id}`];
      }
      const progressId = String(c.args.progressId);
      return c.cmd === 'velkora_upload_file' && progressId.startsWith('local-proxy_') ? [`upload ${c.args.srcPath} for ${progressId}`] : [];
    });
    const output = join(folder, names[0].replace(/\.\w+$/, '__local-proxy.mp4'));
    const [first, second] = proxySteps.filter((s) => s.startsWith('write')).map((s) => s.split(' for ')[1]);
    expect(proxySteps).toEqual([
      `write ${output} for ${first}`,
      `upload ${output} for ${first}`,
      `write ${output} for ${second}`,
      `upload ${output} for ${second}`,
    ]);
  });
});

describe('a saga that never ends', () => {
  afterEach(() => vi.useRealTimers());

  it('ends at once with the failure of a client disposed at sign-out', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout'] });
    const client = new clientModule.BrokerClient(standIn().urls.broker, 'tok');
    client.dispose();
    let outcome = 'still waiting';
    waitForSaga(client, T, 'saga:1').then(
      () => (outcome = 'ended'),
      (err: unknown) => (outcome = err instanceof Error ? err.message : String(err)),
    );
    await vi.advanceTimersByTimeAsync(2000);
    expect(outcome).toBe('client disposed');
  });

  it('fails a lambda job after 600 polls, before any proxy step', async () => {
    const polls: string[] = [];
    const fake = {
      query: async (method: string) => {
        if (method === 'GetSaga') return polls.push(method), { status: 'running', progress: { phase: 'probe', percent: 10 } };
        if (method === 'Neighbours') throw new Error('not found');
        throw new Error(`unexpected ${method}`);
      },
      dispatch: async (method: string) => {
        if (method === 'CreatePackage') return { package_id: 'package:1' };
        if (method === 'PrepareUpload') return { put_url: `${standIn().urls.store}/o/x`, upload_token: 't', upload_ticket: 'k' };
        if (method === 'CompleteUpload') return { asset_id: 'asset:1', saga_id: 'saga:slow' };
        throw new Error(`unexpected ${method}`);
      },
    } as unknown as BrokerClient;
    vi.mocked(clientModule.brokerClient).mockReturnValue(fake);
    installFakeCore({ local_file_size: () => 10, velkora_upload_file: () => null });
    vi.useFakeTimers({ toFake: ['setTimeout'] });
    const id = await enqueueUpload('/rushes/slow.mov', 'lambda');
    const done = finished(id);
    for (let i = 0; i < 600 && polls.length < 600; i++) await vi.advanceTimersByTimeAsync(1000);
    const job = await done;
    expect(polls).toHaveLength(600);
    expect(job).toMatchObject({ status: 'failed', error: 'saga saga:slow did not finish within 10 minutes' });
  });
});
