// @vitest-environment jsdom
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore, settle, type FakeCore } from '../../test/fakeCore';
import { makeShootDay, rushesCommands } from '../../test/fakeRushesCore.mjs';
import type { LocalShoot } from './localShoot';
import type { SessionRecord } from './sessions';

// The workspace is another view's business: here only what it is handed counts.
const handed: { initialLocalShoot: LocalShoot; onLocalExit: () => void; sessionId: string | null }[] = [];
vi.mock('./MultiviewWorkspace.svelte', () => ({
  default: (_anchor: unknown, props: (typeof handed)[number]) => {
    handed.push(props);
  },
}));

const { default: LocalMultiview } = await import('./LocalMultiview.svelte');

const clip = (minute: number) => `10-0${minute}-00-00_10-0${minute + 1}-00-00_25.mov`;

let root: string;
let core: FakeCore;
let view: ReturnType<typeof mount> | null = null;

beforeEach(() => {
  root = mkdtempSync(join(tmpdir(), 'velkora-lmv-'));
  core = installFakeCore(rushesCommands());
  handed.length = 0;
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  if (view) unmount(view);
  view = null;
  document.body.innerHTML = '';
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  rmSync(root, { recursive: true, force: true });
});

function sessionStore(lastSeenPaths: string[] = []) {
  const record = { id: 's1', lastSeenPaths } as SessionRecord;
  return {
    record,
    getSession: (id: string) => (id === record.id ? { ...record } : null),
    updateSession: (id: string, patch: Partial<SessionRecord>) => {
      if (id === record.id) Object.assign(record, patch);
    },
  };
}

async function open(folderPath: string, store = sessionStore(), onClose = () => {}) {
  const target = document.createElement('div');
  document.body.append(target);
  view = mount(LocalMultiview, {
    target,
    props: { folderPath, productionId: 'p1', productionName: 'Prod', sessionId: 's1', onClose, sessionStore: store },
  });
  for (let i = 0; i < 20 && !target.querySelector('.lmv-center:not(:has(.spinner)), .fcr-title') && handed.length === 0; i++) await settle();
  await settle();
  flushSync();
  return target;
}

const text = (target: ParentNode, selector: string) => target.querySelector(selector)?.textContent?.trim() ?? null;
const texts = (target: ParentNode, selector: string) => [...target.querySelectorAll(selector)].map((e) => e.textContent?.trim());
const button = (target: ParentNode, label: string) =>
  [...target.querySelectorAll('button')].find((b) => b.textContent?.trim().startsWith(label)) as HTMLButtonElement;

async function click(target: ParentNode, label: string) {
  button(target, label).click();
  flushSync();
  for (let i = 0; i < 5; i++) await settle();
  flushSync();
}

describe('local multiview', () => {
  it('stores what a first opening saw and reports a file added before the next', async () => {
    const day = makeShootDay(root, '2025-03-04', { A: [clip(0)], B: { disc: 'CARD1', files: [clip(1)] } });
    const store = sessionStore();
    let target = await open(day, store);
    expect(target.querySelector('.fcr-title')).toBeNull();
    expect(store.record.lastSeenPaths.sort()).toEqual([join(day, 'A', clip(0)), join(day, 'B', 'CARD1', clip(1))]);
    const shoot = handed[0].initialLocalShoot;
    expect(shoot.shootName).toBe('2025-03-04');
    expect(shoot.tracks.map((t) => [t.cameraRoll, t.playableClips.length])).toEqual([['A', 1], ['B', 1]]);
    // Names carry the timecodes: nothing was probed.
    expect(core.names()).toEqual(['scan_local_rushes_folder']);

    unmount(view!);
    view = null;
    makeShootDay(root, '2025-03-04', { A: [clip(2)] });
    target = await open(day, store);
    expect(text(target, '.fcr-title')).toBe('Folder changed since you last opened this session');
    expect(texts(target, '.fcr-line')).toEqual(['+ 0 folders, 1 clip']);
    await click(target, 'Show differences');
    expect(texts(target, '.fcr-files li')).toEqual([clip(2)]);
    expect(button(target, 'Hide differences')).toBeTruthy();
    await click(target, 'OK');
    expect(target.querySelector('.fcr-title')).toBeNull();
    expect(store.record.lastSeenPaths).toHaveLength(3);
  });

  it('a rescan reports a camera folder gone and applying it rebuilds the tracks; another finds nothing new', async () => {
    const day = makeShootDay(root, '2025-03-04', { A: [clip(0)], B: [clip(1), clip(2)] });
    const target = await open(day);
    rmSync(join(day, 'B'), { recursive: true });
    await handed[0].initialLocalShoot.rescan!();
    flushSync();
    expect(text(target, '.fcr-title')).toBe('Folder rescan');
    expect(texts(target, '.fcr-line')).toEqual(['− 1 folder, 0 clips']);
    await click(target, 'Show differences');
    expect(texts(target, '.fcr-badge')).toEqual(['FOLDER GONE']);
    await click(target, 'Apply changes');
    expect(target.querySelector('.fcr-title')).toBeNull();
    const rebuilt = handed[handed.length - 1].initialLocalShoot;
    expect(rebuilt.tracks.map((t) => t.cameraRoll)).toEqual(['A']);

    await rebuilt.rescan!();
    flushSync();
    expect(text(target, '.fcr-none')).toBe('No changes. Folder is up to date.');
    await click(target, 'OK');
    expect(target.querySelector('.fcr-title')).toBeNull();
  });

  it("shows the core's rejection and the ingest rejection as scan failures", async () => {
    const onClose = vi.fn();
    let target = await open(join(root, 'not-a-date'), sessionStore(), onClose);
    expect(text(target, '.lmv-error')).toBe(`Couldn't scan folder: Not a folder: ${join(root, 'not-a-date')}`);
    await click(target, 'Close');
    expect(onClose).toHaveBeenCalledOnce();

    unmount(view!);
    view = null;
    const day = makeShootDay(root, '2025-03-05', { A: ['A001.mov'] });
    target = await open(day);
    expect(text(target, '.lmv-error')).toBe(
      "Couldn't scan folder: Ingest rejected — 1 file(s) have no timecode. Every clip must carry a start timecode:\n• A/A001.mov",
    );
  });

  it('drops a scan that settles after the view has closed', async () => {
    const day = makeShootDay(root, '2025-03-04', { A: ['A001.mov'] });
    let release: () => void = () => {};
    const held = new Promise<void>((resolve) => (release = resolve));
    const scan = rushesCommands().scan_local_rushes_folder;
    core.on('scan_local_rushes_folder', async (args) => {
      await held;
      return scan(args);
    });
    const store = sessionStore(['/old/path.mov']);
    const target = document.createElement('div');
    document.body.append(target);
    view = mount(LocalMultiview, {
      target,
      props: { folderPath: day, productionId: 'p1', productionName: 'Prod', sessionId: 's1', onClose: () => {}, sessionStore: store },
    });
    await settle();
    unmount(view);
    view = null;
    release();
    for (let i = 0; i < 5; i++) await settle();
    expect(core.names()).toEqual(['scan_local_rushes_folder']);
    expect(store.record.lastSeenPaths).toEqual(['/old/path.mov']);
    expect(handed).toHaveLength(0);
  });
});
