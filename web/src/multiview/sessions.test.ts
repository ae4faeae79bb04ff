import '../../test/pageGlobals';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import { installFakeCore, type FakeCore } from '../../test/fakeCore';
import { httpTextHandlers, sessionFile, textFileHandlers } from '../../test/fakeTextCore.mjs';
import type { BrokerSeed } from '../../test/platform';
import { useStandIn } from '../../test/platform/standIn';
import { BrokerClient } from '../broker/client';
import { completeVariantUpload, prepareVariantUpload } from '../broker/graph';
import { httpPutString } from '../core';
import { CARRIER_SOURCE_NAME, readProductionSessions, writeProductionSessions } from '../documents/carrier';
import { createSessions, flushOnLeave, type SessionRecord, type SessionsModule } from './sessions';

const NOW = 1_767_225_600_000;

let dir: string;
let file: ReturnType<typeof sessionFile>;
let core: FakeCore;
let warn: MockInstance<typeof console.warn>;
let info: MockInstance<typeof console.info>;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'], now: NOW });
  dir = mkdtempSync(join(tmpdir(), 'velkora-sessions-'));
  file = sessionFile({ dir });
  core = installFakeCore({ ...file.handlers, ...textFileHandlers({ appData: dir }) });
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  info = vi.spyOn(console, 'info').mockImplementation(() => {});
});

// A write still waiting would land in the next test's folder.
const modules: SessionsModule[] = [];

afterEach(async () => {
  for (const module of modules.splice(0)) await module.flushSessionWrites();
  vi.useRealTimers();
  rmSync(dir, { recursive: true, force: true });
});

/** A module over `text` as the session file (none for null), its start-up read under way. */
function open(text: string | null = null): SessionsModule {
  if (text !== null) writeFileSync(file.path, text);
  const module = createSessions();
  module.start();
  modules.push(module);
  return module;
}

async function opened(text: string | null = null): Promise<SessionsModule> {
  const module = open(text);
  await module.sessionLoaded;
  return module;
}

const written = (n: number) => file.when(() => file.count('session_write_all', 'answered') >= n);
const fileDoc = async () => JSON.parse((await file.text())!);
const warnings = () => warn.mock.calls.map((c) => c.join(' '));
const quiet = () => vi.advanceTimersByTimeAsync(300);

function v2(sessions: Record<string, Partial<SessionRecord>>, global: Record<string, unknown> = {}): string {
  return JSON.stringify({ version: 2, sessions, global }, null, 2);
}

describe('the start-up read', () => {
  it.each([
    ['no file', null],
    ['an empty file', ''],
  ])('%s starts empty and silent', async (_case, text) => {
    const module = await opened(text);
    expect(get(module.sessionsStore)).toEqual([]);
    expect(get(module.globalStore)).toEqual({ lastProjectId: null, lastSessionId: null, lastExportDestination: null });
    expect(warn).not.toHaveBeenCalled();
    await quiet();
    expect(file.count('session_write_all', 'arrived')).toBe(0);
  });

  it.each([
    ['version 1', '{"version":1,"sessions":{"a":{"id":"a"}}}', '[session] schema mismatch (got v1, expected v2) — starting fresh'],
    ['the text null', 'null', '[session] schema mismatch (got v?, expected v2) — starting fresh'],
    ['no version', '{"sessions":{}}', '[session] schema mismatch (got v?, expected v2) — starting fresh'],
    ['text that does not parse', '{"version":2,', '[session] load failed:'],
  ])('%s: starts fresh, keeps the old text as a backup, then writes v2', async (_case, text, warning) => {
    const module = await opened(text);
    expect(get(module.sessionsStore)).toEqual([]);
    expect(warnings()[0]).toContain(warning);
    expect(await file.text()).toBe(text);

    module.createSession('p1', 'Day 1');
    await quiet();
    await written(1);
    const backups = readdirSync(dir).filter((n) => n.startsWith('session.json.bak-'));
    expect(backups).toEqual([`session.json.bak-${NOW + 300}`]);
    expect(readFileSync(join(dir, backups[0]), 'utf8')).toBe(text);
    const doc = await fileDoc();
    expect(doc.version).toBe(2);
    expect(Object.values(doc.sessions).map((s) => (s as SessionRecord).name)).toEqual(['Day 1']);
    // Kept once: later writes replace the file only.
    module.createSession('p1', 'Day 2');
    await quiet();
    await written(2);
    expect(readdirSync(dir).filter((n) => n.startsWith('session.json.bak-'))).toHaveLength(1);
  });

  it('keeps the file’s order and global state, and makes records without visibility public', async () => {
    const module = await opened(
      v2(
        { b: { id: 'b', productionId: 'p', name: 'B' }, a: { id: 'a', productionId: 'p', name: 'A', visibility: 'private' }, c: { id: 'c', visibility: null } as never },
        { lastProjectId: 'p' },
      ),
    );
    expect(get(module.sessionsStore).map((s) => [s.id, s.visibility])).toEqual([
      ['b', 'public'],
      ['a', 'private'],
      ['c', 'public'],
    ]);
    expect(module.getGlobalState()).toEqual({ lastProjectId: 'p', lastSessionId: null, lastExportDestination: null });
    expect(warn).not.toHaveBeenCalled();
  });
});

describe('records', () => {
  it.each([
    ['/media/Day 1/', ['Day 1'], 'Day 1 (1)'],
    ['/media/Day 1', ['Day 1', 'Day 1 (1)'], 'Day 1 (2)'],
    ['/media/Day 1', [], 'Day 1'],
    ['Day 1', ['Day 1 (1)'], 'Day 1'],
    ['/', [], '/'],
  ])('the folder %j beside %j is named %j; other productions’ names do not count', async (folder, names, expected) => {
    const module = await opened();
    for (const name of names) module.createSession('p1', name);
    module.createSession('p2', expected);
    const made = module.createSessionFromFolder('p1', folder, { uid: 'u1', name: 'Ann' });
    expect(made).toMatchObject({ name: expected, folderPath: folder, productionId: 'p1', visibility: 'public', createdByUid: 'u1', createdByName: 'Ann' });
    expect(module.getSession(made.id)).toEqual(made);
  });

  it('makes every field of a new record, and lists a production newest first', async () => {
    const module = await opened();
    const first = module.createSession('p1', 'First', null, 'private');
    expect(first).toEqual({
      id: expect.any(String),
      productionId: 'p1',
      name: 'First',
      createdAt: NOW,
      lastTouchedAt: NOW,
      shootId: null,
      folderPath: null,
      selectedRolls: [],
      paneOrder: [],
      audioPaneIndex: 0,
      audioChannels: [0, 1],
      monitor: null,
      cameraCorner: 'tl',
      tcCorner: 'tr',
      showPaneOverlay: false,
      playbackSpeed: 1,
      playerVolume: 1,
      scrubAudio: false,
      lastSeenPaths: [],
      createdByUid: null,
      createdByName: null,
      visibility: 'private',
    });
    vi.advanceTimersByTime(10);
    const second = module.createSession('p1', 'Second');
    module.createSession('p2', 'Elsewhere');
    vi.advanceTimersByTime(10);
    module.updateSession(first.id, { playbackSpeed: 2 });
    expect(module.listSessionsForProduction('p1').map((s) => s.name)).toEqual(['First', 'Second']);
    expect(second.id).not.toBe(first.id);
  });

  it('updates overlay the record and stamp it, but never change its id; unknown ids change nothing', async () => {
    const module = await opened();
    const made = module.createSession('p1', 'Day 1');
    await quiet();
    await written(1);
    vi.advanceTimersByTime(1000);
    module.updateSession(made.id, { id: 'other', selectedRolls: ['A', 'B'] } as Partial<SessionRecord>);
    expect(module.getSession(made.id)).toMatchObject({ id: made.id, selectedRolls: ['A', 'B'], lastTouchedAt: NOW + 1300 });
    expect(module.getSession('other')).toBeNull();

    module.updateSession('nobody', { name: 'x' });
    module.renameSession('nobody', 'x');
    module.deleteSession('nobody');
    expect(get(module.sessionsStore)).toHaveLength(1);
    await quiet();
    await written(2);
    const doc = await fileDoc();
    expect(Object.keys(doc.sessions)).toEqual([made.id]);
    expect(doc.sessions[made.id].id).toBe(made.id);
  });

  it('renaming to spaces changes nothing, not even the stamp; a name is trimmed', async () => {
    const module = await opened();
    const made = module.createSession('p1', 'Day 1');
    await quiet();
    await written(1);
    vi.advanceTimersByTime(5000);
    module.renameSession(made.id, '   ');
    expect(module.getSession(made.id)).toEqual(made);
    await quiet();
    expect(file.count('session_write_all', 'arrived')).toBe(1);
    module.renameSession(made.id, '  Day 2 ');
    expect(module.getSession(made.id)).toMatchObject({ name: 'Day 2', lastTouchedAt: NOW + 5600 });
  });

  it('deleting the last session clears lastSessionId; another session leaves it', async () => {
    const module = await opened();
    const a = module.createSession('p1', 'A');
    const b = module.createSession('p1', 'B');
    module.setGlobalState({ lastSessionId: a.id, lastProjectId: 'p1' });
    module.deleteSession(b.id);
    expect(module.getGlobalState().lastSessionId).toBe(a.id);
    module.deleteSession(a.id);
    expect(get(module.globalStore)).toEqual({ lastProjectId: 'p1', lastSessionId: null, lastExportDestination: null });
    expect(get(module.sessionsStore)).toEqual([]);
  });
});

describe('the cache of a deleted session’s folder', () => {
  const settled = () => vi.advanceTimersByTimeAsync(0);

  it('asks the core nothing without a folder', async () => {
    const module = await opened();
    module.deleteSession(module.createSession('p1', 'A').id);
    await settled();
    expect(core.names()).toEqual(['session_read_all']);
  });

  it.each([
    ['purges every camera’s files', { files_removed: 3, bytes_freed: 1.5 * 1024 ** 3 }, null, ['info', '[session] purged 3 cache entries (1.50 GB) for /x']],
    ['says nothing when nothing was cached', { files_removed: 0, bytes_freed: 0 }, null, null],
    ['warns when the purge fails', null, 'cache busy', ['warn', '[session] cache purge skipped for /x: cache busy']],
  ] as const)('%s', async (_case, answer, failure, said) => {
    const paths: string[][] = [];
    core.on('list_camera_folders', ({ parent }) => [
      { name: 'A', files: [`${parent}/A/1.mov`, `${parent}/A/2.mov`] },
      { name: 'B', files: [`${parent}/B/1.mov`] },
    ]);
    core.on('purge_cache_for_files', (args) => {
      paths.push(args.paths);
      if (failure) throw failure;
      return answer!;
    });
    const module = await opened();
    module.deleteSession(module.createSessionFromFolder('p1', '/x').id);
    await vi.waitFor(() => expect(paths).toHaveLength(1));
    await settled();
    expect(paths[0]).toEqual(['/x/A/1.mov', '/x/A/2.mov', '/x/B/1.mov']);
    const lines = [...info.mock.calls.map((c) => ['info', c.join(' ')]), ...warn.mock.calls.map((c) => ['warn', c.join(' ')])];
    expect(lines).toEqual(said ? [said] : []);
  });

  it('purges nothing when the folder holds no files', async () => {
    core.on('list_camera_folders', () => [{ name: 'A', files: [] }]);
    const module = await opened();
    module.deleteSession(module.createSessionFromFolder('p1', '/x').id);
    await vi.waitFor(() => expect(core.names()).toContain('list_camera_folders'));
    await settled();
    expect(core.names()).not.toContain('purge_cache_for_files');
  });
});

describe('writes', () => {
  it('five updates within 300 ms give one write, 300 ms after the last', async () => {
    const module = await opened();
    const made = module.createSession('p1', 'A');
    for (let i = 1; i <= 4; i++) {
      await vi.advanceTimersByTimeAsync(70);
      module.updateSession(made.id, { playbackSpeed: i });
    }
    await vi.advanceTimersByTimeAsync(299);
    expect(file.count('session_write_all', 'arrived')).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    await written(1);
    expect(file.count('session_write_all', 'arrived')).toBe(1);
    expect(await file.text()).toBe(JSON.stringify({ version: 2, sessions: { [made.id]: module.getSession(made.id) }, global: module.getGlobalState() }, null, 2));
    expect((await fileDoc()).sessions[made.id].playbackSpeed).toBe(4);
  });

  it('a change during a slow start-up read is written over what the file held, once', async () => {
    file.control.readDelayMs = 1000;
    const module = open(v2({ old: { id: 'old', productionId: 'p1', name: 'Kept' } }, { lastProjectId: 'p1', lastExportDestination: 'local' }));
    await file.when(() => file.count('session_read_all', 'arrived') === 1);
    const made = module.createSession('p1', 'New');
    module.updateSession('old', { shootId: 's9' });
    module.setGlobalState({ lastProjectId: null });
    await vi.advanceTimersByTimeAsync(1000);
    await module.sessionLoaded;
    await quiet();
    await written(1);
    expect(file.count('session_write_all', 'arrived')).toBe(1);
    const doc = await fileDoc();
    expect(Object.keys(doc.sessions)).toEqual(['old', made.id]);
    expect(doc.sessions.old).toMatchObject({ name: 'Kept', shootId: 's9', visibility: 'public' });
    expect(doc.global).toEqual({ lastProjectId: null, lastSessionId: null, lastExportDestination: 'local' });
    expect(get(module.sessionsStore).map((s) => s.name)).toEqual(['Kept', 'New']);
  });

  it('one write at a time: changes during a held write go in one more write, the newest last', async () => {
    const module = await opened();
    file.control.writeDelayMs = 2000;
    const made = module.createSession('p1', 'A');
    await quiet();
    await file.when(() => file.count('session_write_all', 'arrived') === 1);
    file.control.writeDelayMs = 0;
    module.renameSession(made.id, 'B');
    await quiet();
    module.renameSession(made.id, 'C');
    await quiet();
    expect(file.count('session_write_all', 'arrived')).toBe(1);
    await vi.advanceTimersByTimeAsync(2000);
    await written(2);
    const order = file.calls.filter((c) => c.cmd === 'session_write_all').map((c) => `${c.phase} ${JSON.parse(c.contents!).sessions[made.id].name}`);
    expect(order).toEqual(['arrived A', 'answered A', 'arrived C', 'answered C']);
    expect((await fileDoc()).sessions[made.id].name).toBe('C');
  });

  it('a flush writes at once, instead of the waiting write, and settles once the core has answered', async () => {
    const module = await opened();
    module.createSession('p1', 'A');
    await module.flushSessionWrites();
    expect(file.count('session_write_all', 'answered')).toBe(1);
    await quiet();
    expect(file.count('session_write_all', 'arrived')).toBe(1);
  });

  it.each([
    ['pagehide', 'window', undefined],
    ['beforeunload', 'window', undefined],
    ['visibilitychange', 'document', 'hidden'],
  ] as const)('%s writes the waiting change at once', async (event, on, visibility) => {
    const module = await opened();
    const targets = { window: new EventTarget(), document: Object.assign(new EventTarget(), { visibilityState: visibility ?? 'visible' }) };
    flushOnLeave(module, targets as never);
    module.createSession('p1', 'A');
    targets[on].dispatchEvent(new Event(event));
    await written(1);
    expect(Object.keys((await fileDoc()).sessions)).toHaveLength(1);
  });

  it.each([
    ['a page that stays visible', 'visible', true, ['visibilitychange']],
    ['a page with no change waiting', 'hidden', false, ['visibilitychange', 'pagehide', 'beforeunload']],
  ])('%s writes nothing on leaving', async (_case, visibility, changed, events) => {
    const module = await opened('{"version":1}');
    const targets = { window: new EventTarget(), document: Object.assign(new EventTarget(), { visibilityState: visibility }) };
    flushOnLeave(module, targets as never);
    if (changed) module.createSession('p1', 'A');
    for (const event of events) (event === 'visibilitychange' ? targets.document : targets.window).dispatchEvent(new Event(event));
    await vi.advanceTimersByTimeAsync(changed ? 299 : 1000);
    expect(file.count('session_write_all', 'arrived')).toBe(0);
    expect(await file.text()).toBe('{"version":1}');
  });

  it.each([
    ['scheduled', (_m: SessionsModule) => quiet(), '[session] write failed:'],
    ['flushed', (m: SessionsModule) => m.flushSessionWrites(), '[session] flush write failed:'],
  ])('a failed %s write is warned and not retried; the next change writes everything', async (_case, writeIt, warning) => {
    const module = await opened();
    file.control.failWrite = "Couldn't write session.json.tmp: No space left on device";
    module.createSession('p1', 'A');
    await writeIt(module);
    await written(1);
    expect(warnings()).toEqual([`${warning} Couldn't write session.json.tmp: No space left on device`]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(file.count('session_write_all', 'arrived')).toBe(1);
    file.control.failWrite = null;
    module.createSession('p1', 'B');
    await quiet();
    await written(2);
    expect(Object.values((await fileDoc()).sessions).map((s) => (s as SessionRecord).name)).toEqual(['A', 'B']);
  });

  it('after a failed read, the file is read again before the first write, and its sessions stay', async () => {
    file.control.failRead = "Couldn't read session.json: Permission denied";
    const module = await opened(v2({ old: { id: 'old', productionId: 'p1', name: 'Kept' } }));
    expect(warnings()).toEqual([expect.stringContaining("[session] load failed: Couldn't read session.json: Permission denied")]);
    expect(get(module.sessionsStore)).toEqual([]);
    file.control.failRead = null;
    module.updateSession('old', { shootId: 's1' });
    const made = module.createSession('p1', 'New');
    await quiet();
    await written(1);
    expect(file.count('session_read_all', 'answered')).toBe(2);
    const doc = await fileDoc();
    expect(Object.keys(doc.sessions)).toEqual(['old', made.id]);
    expect(doc.sessions.old.shootId).toBe('s1');
    expect(get(module.sessionsStore).map((s) => s.name)).toEqual(['Kept', 'New']);
  });

  it('nothing is written before the start-up read settles', async () => {
    file.control.readDelayMs = 5000;
    const module = open(v2({ old: { id: 'old', productionId: 'p1', name: 'Kept' } }));
    module.createSession('p1', 'New');
    const flushed = module.flushSessionWrites();
    await vi.advanceTimersByTimeAsync(4999);
    expect(file.count('session_write_all', 'arrived')).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    await flushed;
    expect(file.count('session_write_all', 'answered')).toBe(1);
    expect(Object.keys((await fileDoc()).sessions)).toHaveLength(2);
  });
});

describe('the backup of an unreadable file', () => {
  it('leaves the file as it is while its old text cannot be kept, and keeps it at the next write', async () => {
    const module = await opened('{"version":1}');
    core.on('save_text_file', ({ path }) => {
      throw `Failed to write ${path}: Read-only file system`;
    });
    module.createSession('p1', 'A');
    await quiet();
    await vi.waitFor(() => expect(warnings()).toHaveLength(2));
    expect(warnings()[1]).toMatch(/^\[session\] backup of session.json failed, not overwriting it: Failed to write .*Read-only file system$/);
    expect(file.count('session_write_all', 'arrived')).toBe(0);
    expect(await file.text()).toBe('{"version":1}');

    core.on('save_text_file', textFileHandlers({ appData: dir }).save_text_file);
    module.createSession('p1', 'B');
    await quiet();
    await written(1);
    expect(readdirSync(dir).filter((n) => n.startsWith('session.json.bak-'))).toHaveLength(1);
    expect(Object.keys((await fileDoc()).sessions)).toHaveLength(2);
  });
});

describe('the broker copy', () => {
  const standIn = useStandIn();
  const T = 't1';
  const CARRIER = 'asset:carrier';
  const SEED: BrokerSeed = {
    tokens: [{ token: 'tok', user: 'ann' }],
    nodes: [
      { id: T, kind: 'base:Tenant', name: 'Studio', role: 'editor' },
      { id: CARRIER, kind: 'qrv:Asset', name: CARRIER_SOURCE_NAME, parent: T },
    ],
  };
  let client: BrokerClient;

  beforeEach(() => {
    vi.useRealTimers();
    standIn().broker.state(SEED);
    standIn().store.state({});
    localStorage.clear();
    core.on('http_get_string', httpTextHandlers().http_get_string);
    core.on('http_put_string', httpTextHandlers().http_put_string);
    client = new BrokerClient(standIn().urls.broker, 'tok');
  });

  afterEach(() => client.dispose());

  const record = (id: string, productionId: string, extra: Record<string, unknown> = {}) => ({ id, productionId, name: id, ...extra });
  const names = (module: SessionsModule) => get(module.sessionsStore).map((s) => `${s.productionId}/${s.name}/${s.visibility}`);

  /** A sessions document as another writer might leave it. */
  async function leaveDocument(productionId: string, doc: unknown): Promise<void> {
    const body = JSON.stringify(doc);
    const kind = `variant-sessions-${productionId}`;
    const presign = await prepareVariantUpload(client, T, CARRIER, kind, body.length, 'application/json', 'json');
    await httpPutString(presign.single_url!, body, 'application/json');
    await completeVariantUpload(client, T, presign.upload_ticket, []);
  }

  it('pushes a production’s records, private ones too, as the variant of its slug', async () => {
    const module = await opened();
    const a = module.createSession('Prod_42 / A', 'One', null, 'private');
    module.createSession('other', 'Two');
    await module.pushProductionSessionsToBroker(client, T, 'Prod_42 / A');
    const kinds = standIn().broker.log().calls.filter((c) => c.method === 'PrepareVariantUpload').map((c) => (c.params as { variant_kind: string }).variant_kind);
    expect(kinds).toEqual(['variant-sessions-prod-42-a']);
    expect(await readProductionSessions(client, T, 'Prod_42 / A')).toEqual([module.getSession(a.id)]);
  });

  it('warns of a failed push, and the caller sees success', async () => {
    const module = await opened();
    module.createSession('p1', 'One');
    standIn().broker.fault({ kind: 'multipart-presign' });
    await module.pushProductionSessionsToBroker(client, T, 'p1');
    expect(warnings()).toEqual(['[session] broker push failed: unexpected multipart presign for a sessions JSON']);
  });

  it.each([
    ['a remote list replaces the production’s records, public where unset', [record('r1', 'p1'), record('r2', 'p1', { visibility: 'private' })], ['p2/mine/public', 'p1/r1/public', 'p1/r2/private']],
    ['an empty remote list removes them', [], ['p2/mine/public']],
    ['records of another production in the list are left out', [record('r1', 'p1'), record('x', 'P1')], ['p2/mine/public', 'p1/r1/public']],
  ])('%s', async (_case, remote, expected) => {
    await writeProductionSessions(client, T, 'p1', remote);
    const module = await opened();
    module.createSession('p1', 'local');
    module.createSession('p2', 'mine');
    await module.flushSessionWrites();
    await module.syncProductionSessionsFromBroker(client, T, 'p1');
    expect(names(module)).toEqual(expected);
    await module.flushSessionWrites();
    expect(Object.values((await fileDoc()).sessions).map((s) => (s as SessionRecord).name)).toEqual(expected.map((n) => n.split('/')[1]));
  });

  it.each([
    ['no document', null],
    ['a document without a sessions list', { v: 1, productionId: 'p1', updatedAtMs: NOW }],
    ['another production’s document of the same slug', { v: 1, productionId: 'P1', updatedAtMs: NOW, sessions: [] }],
  ])('%s changes nothing', async (_case, doc) => {
    if (doc) await leaveDocument('p1', doc);
    const module = await opened();
    module.createSession('p1', 'local');
    await module.syncProductionSessionsFromBroker(client, T, 'p1');
    expect(names(module)).toEqual(['p1/local/public']);
    expect(warnings()).toEqual([]);
  });

  it('drops a pull that a local change to the production overtook; a change elsewhere does not', async () => {
    await writeProductionSessions(client, T, 'p1', [record('r1', 'p1')]);
    const module = await opened();
    const local = module.createSession('p1', 'local');
    const elsewhere = module.syncProductionSessionsFromBroker(client, T, 'p1');
    module.createSession('p2', 'other');
    await elsewhere;
    expect(names(module)).toEqual(['p2/other/public', 'p1/r1/public']);

    const again = module.createSession('p1', 'again');
    const overtaken = module.syncProductionSessionsFromBroker(client, T, 'p1');
    module.renameSession(again.id, 'renamed');
    await overtaken;
    expect(warnings()).toEqual(['[session] broker pull superseded by a local change']);
    expect(names(module)).toContain('p1/renamed/public');
    expect(module.getSession(local.id)).toBeNull();
  });

  it('warns of a failed pull and changes nothing', async () => {
    const module = await opened();
    module.createSession('p1', 'local');
    standIn().broker.fault({ kind: 'error', method: 'GraphQuery', code: -32603, message: 'boom', times: 5 });
    localStorage.clear();
    await module.syncProductionSessionsFromBroker(client, T, 'p1');
    expect(names(module)).toEqual(['p1/local/public']);
    expect(warnings()[0]).toMatch(/^\[session\] broker load failed: /);
  });
});
