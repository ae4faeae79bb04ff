import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useStandIn } from '../../test/platform/standIn';
import { advanceUntil, until } from '../../test/platform/until';
import type { BrokerSeed } from '../../test/platform';
import { BrokerClient, brokerClient, rpcUrl, updateBrokerToken } from './client';
import {
  BaseError,
  isCapabilityDenied,
  isExportProviderMissing,
  isMethodMissing,
  isUnauthenticated,
} from './errors';
import { createCollection, getAsset, listTenants } from './graph';
import { CLUSTER_SCOPE, tenantScope } from './wire';

const standIn = useStandIn();
const clients: BrokerClient[] = [];

const SEED: BrokerSeed = {
  tokens: [
    { token: 'tok-ann', user: 'ann' },
    { token: 'tok-ann-2', user: 'ann' },
  ],
  nodes: [
    { id: 't1', kind: 'base:Tenant', name: 'Studio One', role: 'editor' },
    { id: 'col:1', kind: 'base:Collection', name: 'Day 1', parent: 't1' },
    { id: 'asset:a', kind: 'qrv:Asset', name: 'A001.mov', parent: 'col:1', variants: [{ kind: 'export-h264_720p', props: {} }] },
    { id: 'asset:b', kind: 'qrv:Asset', name: 'A002.mov', parent: 'col:1' },
  ],
};

function client(token = 'tok-ann') {
  const c = new BrokerClient(standIn().urls.broker, token);
  clients.push(c);
  return c;
}

const log = () => standIn().broker.log();
const methods = () => log().calls.map((c) => c.method);

beforeEach(() => {
  standIn().broker.state(SEED);
});

afterEach(() => {
  vi.useRealTimers();
  for (const c of clients.splice(0)) c.dispose();
});

/** Counts the sockets the client makes from here on. */
function countSockets(): () => number {
  let made = 0;
  const Base = globalThis.WebSocket;
  vi.stubGlobal(
    'WebSocket',
    class extends Base {
      constructor(url: string | URL, protocols?: string | string[]) {
        super(url, protocols);
        made++;
      }
    },
  );
  return () => made;
}

function useFakeClock() {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'], now: 1_000_000 });
  return Date.now();
}

describe('socket address', () => {
  it.each([
    ['https://h/p/', 'a+b/c', 'wss://h/p/rpc?token=a%2Bb%2Fc'],
    ['http://h:8/x//?y=1', 't', 'ws://h:8/x/rpc?token=t'],
    ['https://broker.example', 'a b&c=d', 'wss://broker.example/rpc?token=a%20b%26c%3Dd'],
    ['http://h/api#frag', 't', 'ws://h/api/rpc?token=t'],
  ])('%s with token %s gives %s', (base, token, url) => {
    expect(rpcUrl(base, token)).toBe(url);
  });
});

describe('answers and errors', () => {
  it.each([
    [-32602, 'invalid_input'],
    [-32001, 'unauthenticated'],
    [-32002, 'capability_denied'],
    [-32601, 'not_found'],
    [-32003, 'conflict'],
    [-32004, 'precondition_failed'],
    [-1, 'internal'],
  ])('code %i fails the call as %s with the broker message', async (code, kind) => {
    standIn().broker.fault({ kind: 'error', code, message: `refused ${code}` });
    const err = await getAsset(client(), 't1', 'asset:a').catch((e) => e);
    expect(err).toBeInstanceOf(BaseError);
    expect(err).toMatchObject({ name: 'BaseError', kind, message: `refused ${code}` });
  });

  it('names an error without a message "error"', async () => {
    standIn().broker.fault({ kind: 'error', code: -32003, message: null });
    await expect(getAsset(client(), 't1', 'asset:a')).rejects.toMatchObject({ kind: 'conflict', message: 'error' });
  });

  it('ignores frames that are not JSON, notifications and answers nobody waits for', async () => {
    standIn().broker.fault({ kind: 'noise' });
    const { asset } = await getAsset(client(), 't1', 'asset:a');
    expect(asset.id).toBe('asset:a');
  });

  it('fails calls with an unknown token as unauthenticated', async () => {
    const err = await listTenants(client('tok-nobody')).catch((e) => e);
    expect(err).toMatchObject({ kind: 'unauthenticated' });
    expect(isUnauthenticated(err)).toBe(true);
    expect(String(err.message)).not.toContain('tok-nobody');
  });

  it('shares one socket among concurrent calls and tells their answers apart by id', async () => {
    standIn().broker.fault({ kind: 'late', method: 'GetAsset', ms: 0 });
    const c = client();
    const [a, b, tenants] = await Promise.all([
      getAsset(c, 't1', 'asset:a'),
      getAsset(c, 't1', 'asset:b'),
      listTenants(c),
    ]);
    expect([a.asset.id, b.asset.id, tenants[0].id]).toEqual(['asset:a', 'asset:b', 't1']);
    expect(log().upgrades).toHaveLength(1);
    expect(log().calls.map((call) => call.id)).toEqual([1, 2, 3]);
    expect(log().calls[0]).toMatchObject({ method: 'GetAsset', scope: tenantScope('t1') });
  });
});

describe('retries', () => {
  it('tries each of two pending reads once more, with new ids, after the socket closes', async () => {
    const c = client();
    useFakeClock();
    standIn().broker.fault({ kind: 'close', method: 'GetAsset', pending: 2 });
    const a = getAsset(c, 't1', 'asset:a');
    const b = getAsset(c, 't1', 'asset:b');
    let settled = false;
    void Promise.allSettled([a, b]).then(() => (settled = true));
    await until(() => log().closes.length === 1, 'the broker to close the socket');
    expect(log().calls.map((call) => call.id)).toEqual([1, 2]);
    await advanceUntil(vi.advanceTimersByTimeAsync, () => settled, 'the retried calls');
    expect((await a).asset.id).toBe('asset:a');
    expect((await b).asset.id).toBe('asset:b');
    expect(log().calls.map((call) => call.id)).toEqual([1, 2, 3, 4]);
    expect(log().upgrades).toHaveLength(2);
  });

  it('gives a write whose socket closed "connection closed" instead of sending it again', async () => {
    const sockets = countSockets();
    const c = client();
    useFakeClock();
    standIn().broker.fault({ kind: 'close', method: 'CreateCollection' });
    const err = await createCollection(c, 't1', 'Day 2').catch((e) => e);
    expect(err).toMatchObject({ kind: 'internal', message: 'connection closed' });
    await vi.advanceTimersByTimeAsync(2000);
    expect(sockets()).toBe(1);
    expect(methods().filter((m) => m === 'CreateCollection')).toHaveLength(1);
    // The broker did run it: a second send would have made a second collection.
    const made = standIn().broker.graph.dump().nodes.filter((n) => n.name === 'Day 2');
    expect(made).toHaveLength(1);
  });

  it('tries a refused connection at 0, 300 and 900 ms, then fails', async () => {
    const c = client();
    const start = useFakeClock();
    standIn().broker.fault({ kind: 'refuse-upgrade', times: 3 });
    const outcome = listTenants(c).catch((e) => e);
    await until(() => log().upgrades.length === 1 && vi.getTimerCount() === 1, 'the first refusal');
    await vi.advanceTimersByTimeAsync(300);
    await until(() => log().upgrades.length === 2 && vi.getTimerCount() === 1, 'the second refusal');
    await vi.advanceTimersByTimeAsync(600);
    const err = await outcome;
    expect(err).toMatchObject({ kind: 'internal', message: 'websocket connection failed' });
    expect(log().upgrades.map((u) => u.at - start)).toEqual([0, 300, 900]);
    expect(methods()).toEqual([]);
  });

  it('retries a write whose socket never opened', async () => {
    const c = client();
    useFakeClock();
    standIn().broker.fault({ kind: 'refuse-upgrade' });
    const made = createCollection(c, 't1', 'Day 3');
    await until(() => vi.getTimerCount() === 1, 'the refusal');
    await vi.advanceTimersByTimeAsync(300);
    expect(await made).toMatch(/^collection:/);
    expect(methods()).toEqual(['CreateCollection']);
  });

  it('passes other failures straight to the caller', async () => {
    standIn().broker.fault({ kind: 'error', code: -32002, message: 'not yours' });
    const err = await listTenants(client()).catch((e) => e);
    expect(isCapabilityDenied(err)).toBe(true);
    expect(log().calls).toHaveLength(1);
  });
});

describe('token changes and disposal', () => {
  it('answers a pending read on the old socket and sends new calls with the new token', async () => {
    const c = client('tok-ann');
    standIn().broker.fault({ kind: 'hold', method: 'GetAsset' });
    const first = getAsset(c, 't1', 'asset:a');
    await until(() => log().calls.length === 1, 'the held call');
    c.setToken('tok-ann-2');
    const tenants = await listTenants(c);
    expect(tenants.map((t) => t.id)).toEqual(['t1']);
    expect(log().upgrades.map((u) => u.token)).toEqual(['tok-ann', 'tok-ann-2']);
    expect(log().closes).toEqual([]);
    standIn().broker.fault({ kind: 'release' });
    expect((await first).asset.id).toBe('asset:a');
    await until(() => log().closes.length === 1, 'the old socket to close');
    expect(log().closes).toEqual([{ socket: 1, by: 'client' }]);
  });

  it('fails pending calls of a disposed client without reconnecting, and later ones at once', async () => {
    const sockets = countSockets();
    const c = client();
    useFakeClock();
    standIn().broker.fault({ kind: 'hold', method: 'GetAsset' });
    const pending = getAsset(c, 't1', 'asset:a').catch((e) => e);
    await until(() => log().calls.length === 1, 'the held call');
    c.dispose();
    expect(await pending).toMatchObject({ kind: 'internal', message: 'connection closed' });
    await vi.advanceTimersByTimeAsync(2000);
    expect(sockets()).toBe(1);
    await expect(listTenants(c)).rejects.toMatchObject({ kind: 'internal', message: 'client disposed' });
    expect(log().upgrades).toHaveLength(1);
  });

  it('keeps one shared client per page and changes its token instead of making another', async () => {
    const shared = brokerClient('tok-ann');
    expect(brokerClient('tok-ann')).toBe(shared);
    updateBrokerToken('tok-ann-2');
    expect(shared.token).toBe('tok-ann-2');
    expect(brokerClient('tok-ann').token).toBe('tok-ann');
    expect(shared.baseUrl).toBe(standIn().urls.broker);
    await listTenants(shared);
    expect(log().upgrades.map((u) => u.token)).toEqual(['tok-ann']);
    shared.dispose();
    const next = brokerClient('tok-ann');
    expect(next).not.toBe(shared);
    clients.push(next);
  });
});

describe('error classifiers', () => {
  const e = (kind: BaseError['kind'], message: string) => new BaseError(kind, message);
  it.each([
    ['isUnauthenticated', isUnauthenticated, e('unauthenticated', 'x'), true],
    ['isUnauthenticated', isUnauthenticated, new Error('unauthenticated'), false],
    ['isCapabilityDenied', isCapabilityDenied, e('capability_denied', 'x'), true],
    ['isExportProviderMissing', isExportProviderMissing, e('precondition_failed', 'No ExportTranscode step'), true],
    ['isExportProviderMissing', isExportProviderMissing, e('precondition_failed', 'NO PROVIDER for h265'), true],
    ['isExportProviderMissing', isExportProviderMissing, e('precondition_failed', 'quota'), false],
    ['isExportProviderMissing', isExportProviderMissing, e('internal', 'no provider'), false],
    ['isMethodMissing', isMethodMissing, e('not_found', 'Method not found: X'), true],
    ['isMethodMissing', isMethodMissing, e('not_found', 'unknown RPC'), true],
    ['isMethodMissing', isMethodMissing, e('not_found', 'no such PRIMITIVE'), true],
    ['isMethodMissing', isMethodMissing, e('not_found', 'asset asset:a not found'), false],
  ])('%s(%s) is %s', (_name, test, err, expected) => {
    expect(test(err)).toBe(expected);
  });
});

it('sends requests as JSON-RPC 2.0 frames with the method, scope and parameters', async () => {
  await client().query('Discover', CLUSTER_SCOPE, { depth: 2 });
  expect(log().calls).toEqual([
    expect.objectContaining({ id: 1, method: 'Discover', scope: CLUSTER_SCOPE, params: { depth: 2 } }),
  ]);
});
