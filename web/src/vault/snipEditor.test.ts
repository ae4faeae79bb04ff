import '../../test/pageGlobals';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore, type FakeCore } from '../../test/fakeCore';
import { until } from '../../test/platform/until';

type Modules = { edits: typeof import('./sessionEdits'); editor: typeof import('./snipEditor') };
const CLIP = { assetId: 'a1', name: 'Day 1.mov', url: '', inMs: 0, outMs: 0, durMs: 60_000 };
let desktop: string;
let core: FakeCore;
let answer: () => string | null;

async function fresh(): Promise<Modules> {
  vi.resetModules();
  return { edits: await import('./sessionEdits'), editor: await import('./snipEditor') };
}

/** A started editor on a new sequence of session "s1", its time of day starting at 10:00:00:00. */
async function editing(errors: string[] = []) {
  const m = await fresh();
  const sequenceId = m.edits.createSequence('s1', CLIP);
  const editor = new m.editor.SnipEditor({
    timeOfDay: (t) => 36_000_000 + t,
    showError: (text) => errors.push(text),
    userName: () => 'Ann\tB',
  });
  editor.start();
  editor.setTarget({ sessionId: 's1', sequenceId, reviewAssetId: '', reviewName: '', sourceName: '' });
  const snips = () => m.edits.sequenceSnips(get(m.edits.sessionEdits), 's1', sequenceId);
  return { m, editor, sequenceId, snips, panel: () => get(m.edits.snipPanelData) };
}

beforeEach(() => {
  localStorage.clear();
  desktop = mkdtempSync(join(tmpdir(), 'velkora-desktop-'));
  answer = () => join(desktop, 'picked.txt');
  core = installFakeCore({
    'plugin:path|resolve_directory': () => desktop,
    'plugin:path|join': ({ paths }) => join(...paths),
    'plugin:dialog|save': () => answer(),
    'plugin:fs|write_text_file': () => null,
  });
});

afterEach(() => {
  rmSync(desktop, { recursive: true, force: true });
});

describe('the snip panel', () => {
  it('undoes at most thirty snips, and forgets them when another sequence becomes current', async () => {
    const { m, editor, sequenceId, snips, panel } = await editing();
    for (let i = 0; i < 31; i += 1) editor.snip(i * 1000, i * 1000 + 500);
    expect(snips()).toHaveLength(31);
    let undos = 0;
    while (panel()?.canUndo) {
      m.edits.snipPanelAction.set({ kind: 'undo' });
      undos += 1;
    }
    expect(undos).toBe(30);
    expect(snips()).toEqual([{ inMs: 0, outMs: 500 }]);

    editor.snip(5000, 6000);
    const other = m.edits.createSequence('s1', CLIP);
    editor.setTarget({ sessionId: 's1', sequenceId: other, reviewAssetId: '', reviewName: '', sourceName: '' });
    expect(panel()).toMatchObject({ sequenceName: 'Day 1.mov', rows: [], canUndo: false });
    editor.setTarget({ sessionId: 's1', sequenceId, reviewAssetId: '', reviewName: '', sourceName: '' });
    expect(panel()?.canUndo).toBe(false);
    m.edits.snipPanelAction.set({ kind: 'undo' });
    expect(snips()).toHaveLength(2);
  });

  it('unsnips a row, undoes it, and clears the panel when left', async () => {
    const { m, editor, snips, panel } = await editing();
    editor.snip(1000, 2000);
    editor.snip(4000, 3000);
    expect(panel()?.rows.map((r) => [r.n, r.inTod, r.outTod])).toEqual([
      [1, 36_001_000, 36_002_000],
      [2, 36_003_000, 36_004_000],
    ]);
    m.edits.snipPanelAction.set({ kind: 'unsnip', index: 0 });
    expect(get(m.edits.snipPanelAction)).toBeNull();
    expect(snips()).toEqual([{ inMs: 3000, outMs: 4000 }]);
    m.edits.snipPanelAction.set({ kind: 'unsnip', index: 5 });
    expect(snips()).toHaveLength(1);
    m.edits.snipPanelAction.set({ kind: 'undo' });
    expect(snips()).toEqual([
      { inMs: 1000, outMs: 2000 },
      { inMs: 3000, outMs: 4000 },
    ]);
    editor.stop();
    expect(panel()).toBeNull();
  });

  it('exports the list through the save dialog on the Desktop', async () => {
    const { editor } = await editing();
    editor.snip(5000, 6000);
    editor.snip(1000, 3000);
    const result = await editor.handle({ kind: 'export' });
    expect(result).toEqual({ kind: 'written', path: join(desktop, 'picked.txt') });
    const save = core.calls.find((c) => c.cmd === 'plugin:dialog|save');
    expect(save?.args).toEqual({ defaultPath: join(desktop, 'Day_1_sniplist.txt'), filters: [{ name: 'Avid marker list', extensions: ['txt'] }] });
    expect(core.calls.find((c) => c.cmd === 'plugin:fs|write_text_file')?.args).toEqual({
      path: join(desktop, 'picked.txt'),
      contents: 'Ann B\t10:00:01:00\tV1\tred\tSnip 1 — out 10:00:03:00\t1\nAnn B\t10:00:05:00\tV1\tred\tSnip 2 — out 10:00:06:00\t1\n',
    });
  });

  it('does nothing without snips, stops at a cancel, and reports a failed write', async () => {
    const errors: string[] = [];
    const { editor } = await editing(errors);
    expect(await editor.handle({ kind: 'export' })).toBeNull();
    expect(core.names()).not.toContain('plugin:dialog|save');

    editor.snip(1000, 2000);
    answer = () => null;
    expect(await editor.handle({ kind: 'export' })).toEqual({ kind: 'cancelled' });
    expect(core.names()).not.toContain('plugin:fs|write_text_file');

    answer = () => '/nowhere/list.txt';
    core.on('plugin:fs|write_text_file', () => {
      throw 'path not allowed';
    });
    await editor.handle({ kind: 'export' });
    expect(errors).toEqual(['Snip-list export failed: path not allowed']);
  });

  it('runs one export at a time, and suggests the bare file name without a Desktop folder', async () => {
    const { editor } = await editing();
    editor.snip(1000, 2000);
    core.on('plugin:path|resolve_directory', () => {
      throw 'no desktop';
    });
    let close: (path: string | null) => void = () => {};
    core.on('plugin:dialog|save', () => new Promise((resolve) => (close = resolve)));
    const first = editor.handle({ kind: 'export' });
    await until(() => core.names().includes('plugin:dialog|save'), 'the save dialog');
    expect(await editor.handle({ kind: 'export' })).toEqual({ kind: 'busy' });
    close(null);
    expect(await first).toEqual({ kind: 'cancelled' });
    expect(core.calls.filter((c) => c.cmd === 'plugin:dialog|save').map((c) => c.args.defaultPath)).toEqual(['Day_1_sniplist.txt']);
  });
});
