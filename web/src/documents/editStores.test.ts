import '../../test/pageGlobals';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore, type FakeCore } from '../../test/fakeCore';
import { textFileHandlers } from '../../test/fakeTextCore.mjs';
import { advanceUntil, until } from '../../test/platform/until';
import type { BrokerClient } from '../broker/client';

const remote = vi.hoisted(() => ({
  read: vi.fn<() => Promise<unknown[] | null>>(),
  write: vi.fn<(client: unknown, tenantId: string, sessions: unknown[]) => Promise<void>>(),
}));
vi.mock('./carrier', async (real: () => Promise<typeof import('./carrier')>) => ({
  ...(await real()),
  readEditSessions: remote.read,
  writeEditSessions: remote.write,
}));

type Stores = typeof import('./editStores');
const client = {} as BrokerClient;
let appData: string;
let core: FakeCore;

/** The module as a page starts with it, over what local storage holds now. */
async function fresh(): Promise<Stores> {
  vi.resetModules();
  return import('./editStores');
}

function session(id: string, extra: Record<string, unknown> = {}) {
  return { id, name: id, createdBy: 'ann', createdAt: 1, lastUsedAt: 1, visibility: 'public', ...extra };
}

beforeEach(() => {
  localStorage.clear();
  appData = mkdtempSync(join(tmpdir(), 'velkora-app-data-'));
  core = installFakeCore(textFileHandlers({ appData }));
  remote.read.mockReset().mockResolvedValue(null);
  remote.write.mockReset().mockResolvedValue(undefined);
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
});

afterEach(() => {
  vi.useRealTimers();
  rmSync(appData, { recursive: true, force: true });
});

describe('edit sessions', () => {
  it('names a blank session after the count, makes it current and keeps the list in local storage', async () => {
    localStorage.setItem('velkora-edit-sessions', JSON.stringify([session('a'), session('b'), session('c')]));
    const s = await fresh();
    const id = s.createEditSession('   ', '  ');
    expect(id).toMatch(/^s_[0-9a-z]+_[0-9a-z]{6}$/);
    expect(get(s.editSessions)[0]).toMatchObject({ id, name: 'Session 4', createdBy: 'unknown', visibility: 'public' });
    expect(get(s.currentSessionId)).toBe(id);
    expect(JSON.parse(localStorage.getItem('velkora-edit-sessions')!).map((r: { id: string }) => r.id)).toEqual([id, 'a', 'b', 'c']);
  });

  it.each([
    ['the current one', 'a', null],
    ['another one', 'b', 'a'],
  ])('deleting %s', async (_, deleted, current) => {
    localStorage.setItem('velkora-edit-sessions', JSON.stringify([session('a'), session('b')]));
    const s = await fresh();
    s.openEditSession('a');
    s.deleteEditSession(deleted);
    expect(get(s.currentSessionId)).toBe(current);
    expect(get(s.editSessions).map((r) => r.id)).toEqual(['a', 'b'].filter((x) => x !== deleted));
  });

  it.each(['not json', '{"a":1}'])('reads an unusable stored list (%s) as empty', async (text) => {
    localStorage.setItem('velkora-edit-sessions', text);
    expect(get((await fresh()).editSessions)).toEqual([]);
  });

  it('keeps names non-empty and records the shoot', async () => {
    localStorage.setItem('velkora-edit-sessions', JSON.stringify([session('a')]));
    const s = await fresh();
    s.renameEditSession('a', '  ');
    s.setEditSessionShoot('a', 'col-1', 'Day 1');
    s.renameEditSession('a', ' Selects ');
    expect(get(s.editSessions)[0]).toMatchObject({ name: 'Selects', shootCollectionId: 'col-1', shootName: 'Day 1' });
  });
});

describe('carrier sync', () => {
  it('takes a pulled list, each session without visibility public', async () => {
    localStorage.setItem('velkora-edit-sessions', JSON.stringify([session('local')]));
    remote.read.mockResolvedValue([{ id: 'r1', name: 'One' }, { id: 'r2', name: 'Two', visibility: 'private' }]);
    const s = await fresh();
    await s.attachCarrier(client, 't1');
    expect(get(s.editSessions).map((r) => [r.id, r.visibility])).toEqual([
      ['r1', 'public'],
      ['r2', 'private'],
    ]);
  });

  it.each([
    ['a non-empty local list seeds the carrier', [session('local')], 1],
    ['an empty one does not', [], 0],
  ])('without a document there, %s', async (_, local, writes) => {
    localStorage.setItem('velkora-edit-sessions', JSON.stringify(local));
    const s = await fresh();
    await s.attachCarrier(client, 't1');
    await vi.advanceTimersByTimeAsync(500);
    expect(remote.write.mock.calls).toEqual(writes ? [[client, 't1', local]] : []);
  });

  it('coalesces changes into one write 500 ms after the last', async () => {
    const s = await fresh();
    s.bindEditSessionSync(client, 't1');
    s.createEditSession('one', 'ann');
    await vi.advanceTimersByTimeAsync(200);
    s.createEditSession('two', 'ann');
    await vi.advanceTimersByTimeAsync(200);
    const last = s.createEditSession('three', 'ann');
    await vi.advanceTimersByTimeAsync(499);
    expect(remote.write).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(remote.write).toHaveBeenCalledTimes(1);
    expect(remote.write.mock.calls[0][2].map((r) => (r as { name: string }).name)).toEqual(['three', 'two', 'one']);
    expect((remote.write.mock.calls[0][2][0] as { id: string }).id).toBe(last);
  });

  it('pushes nothing while unbound, and a failed pull changes nothing', async () => {
    localStorage.setItem('velkora-edit-sessions', JSON.stringify([session('a')]));
    const s = await fresh();
    s.renameEditSession('a', 'b');
    await vi.advanceTimersByTimeAsync(1000);
    expect(remote.write).not.toHaveBeenCalled();
    remote.read.mockRejectedValue(new Error('connection closed'));
    await s.attachCarrier(client, 't1');
    expect(get(s.editSessions).map((r) => r.name)).toEqual(['b']);
  });

  it('drops a pull that a local change overtook, and pushes the local list', async () => {
    let answer!: (list: unknown[]) => void;
    remote.read.mockReturnValue(new Promise((resolve) => (answer = resolve)));
    const s = await fresh();
    const pulling = s.attachCarrier(client, 't1');
    const id = s.createEditSession('made meanwhile', 'ann');
    answer([session('remote')]);
    await pulling;
    expect(get(s.editSessions).map((r) => r.id)).toEqual([id]);
    await vi.advanceTimersByTimeAsync(500);
    expect(remote.write.mock.calls.at(-1)?.[2].map((r) => (r as { id: string }).id)).toEqual([id]);
  });
});

describe('durable mirror', () => {
  const file = () => join(appData, 'durable-edit-sessions.json');
  const written = (): { id: string; name: string }[] => (existsSync(file()) ? JSON.parse(readFileSync(file(), 'utf8')) : []);

  it('restores an empty list from the file', async () => {
    writeFileSync(file(), JSON.stringify([session('a'), session('b')]));
    const s = await fresh();
    s.mirrorEditSessions();
    await until(() => get(s.editSessions).length === 2, 'the restored list');
    expect(get(s.editSessions).map((r) => r.id)).toEqual(['a', 'b']);
  });

  it('leaves a non-empty list alone and writes it over the file 600 ms after the last change', async () => {
    writeFileSync(file(), JSON.stringify([session('a'), session('b')]));
    localStorage.setItem('velkora-edit-sessions', JSON.stringify([session('mine')]));
    const s = await fresh();
    s.mirrorEditSessions();
    const saves = () => core.calls.filter((c) => c.cmd === 'save_text_file').length;
    await advanceUntil(vi.advanceTimersByTimeAsync, () => saves() === 1, 'the first write');
    await until(() => written().map((r) => r.id).join() === 'mine', 'the list over the file');
    s.renameEditSession('mine', 'Mine');
    await vi.advanceTimersByTimeAsync(599);
    expect(saves()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    await until(() => written()[0]?.name === 'Mine', 'the renamed list');
    expect(saves()).toBe(2);
    expect(get(s.editSessions).map((r) => r.id)).toEqual(['mine']);
  });

  it('never lets a slow first read be overtaken by the write of the empty list', async () => {
    writeFileSync(file(), JSON.stringify([session('a'), session('b')]));
    let release!: () => void;
    const held = new Promise<void>((resolve) => (release = resolve));
    const files = textFileHandlers({ appData });
    core.on('read_text_file', async (args) => {
      await held;
      return files.read_text_file(args);
    });
    const s = await fresh();
    s.mirrorEditSessions();
    await vi.advanceTimersByTimeAsync(2000);
    expect(core.names()).not.toContain('save_text_file');
    expect(JSON.parse(readFileSync(file(), 'utf8'))).toHaveLength(2);
    release();
    await until(() => get(s.editSessions).length === 2, 'the restored list');
    await vi.advanceTimersByTimeAsync(600);
    await until(() => core.names().includes('save_text_file'), 'the write after the read');
    expect(JSON.parse(readFileSync(file(), 'utf8')).map((r: { id: string }) => r.id)).toEqual(['a', 'b']);
  });

  it('writes after the read even when the file is unreadable', async () => {
    writeFileSync(file(), '{broken');
    const s = await fresh();
    s.mirrorEditSessions();
    await advanceUntil(vi.advanceTimersByTimeAsync, () => readFileSync(file(), 'utf8') === '[]', 'the written empty list');
    expect(get(s.editSessions)).toEqual([]);
  });
});

describe('shared stores', () => {
  it.each([
    ['variant-bake-h264-gop-frag', true],
    ['variant-bake-h264-gop', false],
    ['variant-h264-gop-fragmented', true],
  ])('%s is ready: %s', async (kind, ready) => {
    expect((await fresh()).variantReady(kind)).toBe(ready);
  });

  it.each([
    ['local', 'local'],
    ['cloud', 'cloud'],
    ['tape', 'cloud'],
  ])('source mode stored as %j starts as %j and is written back on change', async (stored, mode) => {
    localStorage.setItem('velkora:sourceMode', stored);
    const s = await fresh();
    expect(get(s.sourceMode)).toBe(mode);
    s.sourceMode.set('local');
    expect(localStorage.getItem('velkora:sourceMode')).toBe('local');
  });

  it('keeps session content per session, an unreadable object reading as empty', async () => {
    localStorage.setItem('velkora-edit-session-content', '[1,2]');
    const s = await fresh();
    expect(s.getSessionContent('a')).toBeNull();
    s.setSessionContent('a', { segments: [1] });
    s.setSessionContent('b', { segments: [] });
    expect(s.getSessionContent('a')).toEqual({ segments: [1] });
    expect(JSON.parse(localStorage.getItem('velkora-edit-session-content')!)).toEqual({ a: { segments: [1] }, b: { segments: [] } });
  });

  it('saves over what another writer stored meanwhile, and reads what storage holds after a failed write', async () => {
    const s = await fresh();
    const stored = () => JSON.parse(localStorage.getItem('velkora-edit-session-content')!);
    s.setSessionContent('a', { segments: [1] });
    localStorage.setItem('velkora-edit-session-content', JSON.stringify({ ...stored(), b: { segments: [2] } }));
    s.setSessionContent('a', { segments: [3] });
    expect(stored()).toEqual({ a: { segments: [3] }, b: { segments: [2] } });
    expect(s.getSessionContent('b')).toEqual({ segments: [2] });

    vi.spyOn(localStorage, 'setItem').mockImplementationOnce(() => {
      throw new Error('quota exceeded');
    });
    s.setSessionContent('a', { segments: [4] });
    expect(s.getSessionContent('a')).toEqual({ segments: [3] });
  });
});
