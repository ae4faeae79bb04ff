import '../../test/pageGlobals';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { get } from 'svelte/store';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore } from '../../test/fakeCore';
import { textFileHandlers } from '../../test/fakeTextCore.mjs';
import { advanceUntil, until } from '../../test/platform/until';

type Edits = typeof import('./sessionEdits');
const KEY = 'velkora.sessionEdits.v1';
const CLIP = { assetId: 'a1', name: 'Day 1.mov', url: 'https://x/a1.mp4', inMs: 0, outMs: 0, durMs: 60_000 };
let appData: string;
const zone = process.env.TZ;

async function fresh(): Promise<Edits> {
  vi.resetModules();
  return import('./sessionEdits');
}

const stored = () => JSON.parse(localStorage.getItem(KEY) ?? 'null');

beforeAll(() => {
  process.env.TZ = 'Europe/London';
});

afterAll(() => {
  process.env.TZ = zone;
});

beforeEach(() => {
  localStorage.clear();
  appData = mkdtempSync(join(tmpdir(), 'velkora-app-data-'));
  installFakeCore(textFileHandlers({ appData }));
});

afterEach(() => {
  vi.useRealTimers();
  rmSync(appData, { recursive: true, force: true });
});

describe('sequences', () => {
  it('creates a record with the first sequence, keeps it in local storage, and gives ids of the stated form', async () => {
    const e = await fresh();
    expect(e.sessionEditsOf(get(e.sessionEdits), 's1')).toEqual({ sequences: [], subclips: [], trash: { sequences: [], subclips: [], snips: [] } });
    const id = e.createSequence('s1', CLIP);
    expect(id).toMatch(/^seq_[0-9a-z]+_[0-9a-z]{1,5}$/);
    const [sequence] = stored().s1.sequences;
    expect(sequence).toMatchObject({ id, name: 'Day 1.mov', reviewName: 'Day 1.mov', reviewAssetId: '', snips: [] });
    expect(sequence.clips[0].id).toMatch(/^clip_[0-9a-z]+_[0-9a-z]{1,5}$/);
    expect(e.createSequence('', CLIP)).toBe('');
    expect(e.sequenceClips(get(e.sessionEdits), 's1', '')).toEqual([]);
    expect(stored().s1.sequences.map((s: { name: string }) => s.name)).toEqual(['Day 1.mov']);
    expect(e.createSequence('s1', { ...CLIP, name: '' })).not.toBe('');
    expect(stored().s1.sequences[1].name).toBe('New sequence');
  });

  it('splits both kinds of whole-asset clip from 0, and leaves a clip split at its start alone', async () => {
    const e = await fresh();
    const seq = e.createSequence('s1', CLIP);
    e.addSequenceClip('s1', seq, { ...CLIP, inMs: 5000 });
    e.splitSequenceClip('s1', seq, 1, 20_000);
    e.splitSequenceClip('s1', seq, 0, 20_000);
    const clips = e.sequenceClips(get(e.sessionEdits), 's1', seq);
    expect(clips.map((c) => [c.inMs, c.outMs])).toEqual([
      [0, 20_000],
      [20_000, 60_000],
      [0, 20_000],
      [20_000, 60_000],
    ]);
    expect(new Set(clips.map((c) => c.id)).size).toBe(4);
    const before = get(e.sessionEdits);
    e.splitSequenceClip('s1', seq, 0, 0);
    e.splitSequenceClip('s1', seq, 9, 1000);
    expect(get(e.sessionEdits)).toBe(before);
  });

  it('inserts, moves and removes clips with clamped indexes', async () => {
    const e = await fresh();
    const seq = e.createSequence('s1', { ...CLIP, name: 'A' });
    e.insertSequenceClip('s1', seq, 99, { ...CLIP, name: 'C' });
    e.insertSequenceClip('s1', seq, -3, { ...CLIP, name: 'Z' });
    e.insertSequenceClip('s1', seq, 2, { ...CLIP, name: 'B' });
    const names = () => e.sequenceClips(get(e.sessionEdits), 's1', seq).map((c) => c.name);
    expect(names()).toEqual(['Z', 'A', 'B', 'C']);
    e.moveSequenceClip('s1', seq, 0, 99);
    expect(names()).toEqual(['A', 'B', 'C', 'Z']);
    e.moveSequenceClip('s1', seq, 4, 0);
    e.removeSequenceClip('s1', seq, 4);
    expect(names()).toEqual(['A', 'B', 'C', 'Z']);
    e.removeSequenceClip('s1', seq, 1);
    expect(names()).toEqual(['A', 'C', 'Z']);
  });

  it('writes nothing for unknown ids or blank names, and replaces the value by copies', async () => {
    const e = await fresh();
    const seq = e.createSequence('s1', CLIP);
    const sub = e.createSubclip('s1', { sourceAssetId: 'a1', sourceName: 'Day 1', inMs: 9000, outMs: 3000 });
    const before = get(e.sessionEdits);
    const kept = structuredClone(before);
    const writes = vi.spyOn(localStorage, 'setItem');
    for (const change of [
      () => e.addSequenceClip('s2', seq, CLIP),
      () => e.addSequenceClip('s1', 'seq_nope', CLIP),
      () => e.renameSequence('s1', seq, '   '),
      () => e.renameSubclip('s1', 'sub_nope', 'x'),
      () => e.trashSequence('s1', 'seq_nope'),
      () => e.trashSnip('s1', seq, 0),
      () => e.restoreSequence('s1', 'tseq_nope'),
      () => e.purgeTrashItem('s1', 'tseq_nope'),
      () => e.removeSessionEdits('s2'),
      () => e.setSequenceSnips('', seq, []),
    ])
      change();
    expect(writes).not.toHaveBeenCalled();
    expect(get(e.sessionEdits)).toBe(before);

    e.renameSequence('s1', seq, '  Cut 1 ');
    e.setSequenceSnips('s1', seq, [{ inMs: 1, outMs: 2 }]);
    expect(before).toEqual(kept);
    expect(e.sessionEditsOf(get(e.sessionEdits), 's1').sequences[0]).toMatchObject({ name: 'Cut 1', snips: [{ inMs: 1, outMs: 2 }] });
    expect(e.sessionEditsOf(get(e.sessionEdits), 's1').subclips[0]).toMatchObject({ id: sub, name: 'Day 1', inMs: 3000, outMs: 9000 });
  });

  it('reads a stored record that lacks its trash, and an unreadable value as no edits', async () => {
    localStorage.setItem(KEY, JSON.stringify({ s1: { sequences: [{ id: 'seq_1', name: 'Old', snips: [{ inMs: 1, outMs: 2 }], clips: [] }] } }));
    let e = await fresh();
    e.trashSnip('s1', 'seq_1', 0);
    expect(e.sessionTrash(get(e.sessionEdits), 's1').snips).toEqual([expect.objectContaining({ seqId: 'seq_1', seqName: 'Old', snip: { inMs: 1, outMs: 2 } })]);
    localStorage.setItem(KEY, '{not json');
    e = await fresh();
    expect(get(e.sessionEdits)).toEqual({});
    e.removeSessionEdits('s1');
  });
});

describe('trash', () => {
  // Monday 25 March 2024, 10:00 in London (GMT); the clocks go forward on Sunday the 31st.
  const deleted = new Date(2024, 2, 25, 10, 0).getTime();

  it('expires at the end of the calendar day a week later, across the change to summer time', async () => {
    const e = await fresh();
    expect(deleted).toBe(Date.parse('2024-03-25T10:00:00Z'));
    expect(e.trashExpiry(deleted)).toBe(Date.parse('2024-04-01T23:59:59.999+01:00'));
    expect(e.purgesInTitle(e.trashDaysLeft(deleted, deleted))).toBe('Purges in 8 days');
    expect(e.purgesInTitle(e.trashDaysLeft(deleted, Date.parse('2024-04-01T12:00:00+01:00')))).toBe('Purges in 1 day');
    expect(e.trashDaysLeft(deleted, Date.parse('2024-04-03T12:00:00+01:00'))).toBe(0);
    // In the autumn the week is an hour longer, and still ends at local midnight.
    const autumn = new Date(2024, 9, 25, 0, 30).getTime();
    expect(e.trashExpiry(autumn)).toBe(Date.parse('2024-11-01T23:59:59.999Z'));
  });

  it.each([
    ['the last moment of the seventh day', '2024-04-01T23:59:59.999+01:00', 1],
    ['the next morning', '2024-04-02T00:00:00.000+01:00', 0],
  ])('purges at a page start on %s', async (_case, startAt, left) => {
    vi.useFakeTimers({ toFake: ['Date'], now: deleted });
    let e = await fresh();
    e.createSequence('s1', CLIP);
    e.trashSequence('s1', e.sessionEditsOf(get(e.sessionEdits), 's1').sequences[0].id);
    vi.setSystemTime(Date.parse(startAt));
    e = await fresh();
    e.purgeExpiredTrash();
    expect(e.sessionTrash(get(e.sessionEdits), 's1').sequences).toHaveLength(left);
  });

  it('restores a sequence and a subclip at the end of their lists', async () => {
    const e = await fresh();
    const first = e.createSequence('s1', { ...CLIP, name: 'First' });
    e.createSequence('s1', { ...CLIP, name: 'Second' });
    const sub = e.createSubclip('s1', { name: 'S', sourceAssetId: 'a1', sourceName: 'Day 1', inMs: 0, outMs: 1 });
    e.createSubclip('s1', { sourceAssetId: 'a1', sourceName: 'Day 1', inMs: 0, outMs: 1 });
    e.trashSequence('s1', first);
    e.trashSubclip('s1', sub);
    const trash = e.sessionTrash(get(e.sessionEdits), 's1');
    expect(trash.sequences[0].id).toMatch(/^tseq_/);
    expect(trash.subclips[0].id).toMatch(/^tsub_/);
    e.restoreSequence('s1', trash.sequences[0].id);
    e.restoreSubclip('s1', trash.subclips[0].id);
    const record = e.sessionEditsOf(get(e.sessionEdits), 's1');
    expect(record.sequences.map((s) => s.name)).toEqual(['Second', 'First']);
    expect(record.subclips.map((s) => s.name)).toEqual(['Day 1', 'S']);
    expect(e.sessionTrash(get(e.sessionEdits), 's1')).toEqual({ sequences: [], subclips: [], snips: [] });
  });

  it.each([
    ['live', (_e: Edits, _seq: string) => {}, 'appended'],
    ['trashed', (e: Edits, seq: string) => e.trashSequence('s1', seq), 'in the copy'],
    ['gone', (e: Edits, seq: string) => {
      e.trashSequence('s1', seq);
      e.purgeTrashItem('s1', e.sessionTrash(get(e.sessionEdits), 's1').sequences[0].id);
    }, 'stays'],
  ])('restores a snip whose sequence is %s: %s', async (_case, fate, outcome) => {
    const e = await fresh();
    const seq = e.createSequence('s1', CLIP);
    e.setSequenceSnips('s1', seq, [{ inMs: 1000, outMs: 2000 }, { inMs: 5000, outMs: 6000 }]);
    e.trashSnip('s1', seq, 0);
    const entry = e.sessionTrash(get(e.sessionEdits), 's1').snips[0];
    expect(entry.id).toMatch(/^tsnip_/);
    fate(e, seq);
    e.restoreSnip('s1', entry.id);
    const record = e.sessionEditsOf(get(e.sessionEdits), 's1');
    const restored = [{ inMs: 5000, outMs: 6000 }, { inMs: 1000, outMs: 2000 }];
    if (outcome === 'appended') expect(record.sequences[0].snips).toEqual(restored);
    if (outcome === 'in the copy') {
      expect(record.trash.sequences[0].item.snips).toEqual(restored);
      e.restoreSequence('s1', record.trash.sequences[0].id);
      expect(e.sequenceSnips(get(e.sessionEdits), 's1', seq)).toEqual(restored);
    }
    if (outcome === 'stays') expect(record.trash.snips).toEqual([entry]);
    else expect(record.trash.snips).toEqual([]);
  });

  it('removes a session with all it holds', async () => {
    const e = await fresh();
    e.createSequence('s1', CLIP);
    e.createSequence('s2', CLIP);
    e.removeSessionEdits('s1');
    expect(Object.keys(stored())).toEqual(['s2']);
  });
});

describe('durable mirror', () => {
  it('restores an empty store from "durable-session-edits.json" less its expired trash, and writes changes back', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const file = join(appData, 'durable-session-edits.json');
    const old = Date.now() - 30 * 86_400_000;
    const item = { id: 'seq_1', name: 'Kept', reviewAssetId: '', reviewName: 'Kept', snips: [], clips: [], createdAt: old };
    writeFileSync(
      file,
      JSON.stringify({
        s1: { sequences: [item], subclips: [], trash: { sequences: [{ id: 'tseq_1', deletedAt: old, item }], subclips: [], snips: [] } },
      }),
    );
    const e = await fresh();
    e.mirrorSessionEdits();
    await until(() => e.sessionEditsOf(get(e.sessionEdits), 's1').sequences.length === 1, 'the restored edits');
    expect(e.sessionTrash(get(e.sessionEdits), 's1').sequences).toEqual([]);

    e.renameSequence('s1', 'seq_1', 'Renamed');
    const written = () => (existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : {});
    await advanceUntil(vi.advanceTimersByTimeAsync, () => written().s1?.sequences[0].name === 'Renamed', 'the written edits');
  });
});
