// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as store from './store';

const V = 'vault-1';
const KEY = 'velkora-vault-livelog:vault-1';

let heard: [string, string | null][];
let stop: () => void;

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers();
  vi.setSystemTime(Date.UTC(2025, 2, 1, 9, 30));
  heard = [];
  stop = store.onLivelogChanged((vaultId, sessionId) => heard.push([vaultId, sessionId]));
});

afterEach(() => {
  stop();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('the stored document', () => {
  it('reads an older document whole and gives back the system categories it lacks', () => {
    localStorage.setItem(
      KEY,
      JSON.stringify({
        sessions: [{ id: 's1', name: 'Day 1', scene: '', date: '2025-02-01', createdAt: 1 }],
        tagCategories: [
          { id: 'actors', label: 'Cast', sortOrder: 0, system: true },
          { id: 'props', label: 'Props', sortOrder: 9, system: false },
        ],
      }),
    );
    const categories = store.listCategories(V);
    expect(categories.map((c) => c.id)).toEqual(['actors', 'actions', 'cameras', 'segments', 'other', 'props']);
    expect(categories.find((c) => c.id === 'segments')).toMatchObject({ label: 'Segments', sortOrder: 3, system: true });
    // what the vault renamed stays renamed
    expect(categories[0].label).toBe('Cast');
    expect(store.listSessions(V).map((s) => s.id)).toEqual(['s1']);
    expect(store.allEntries(V)).toEqual([]);
  });

  it.each([['{not json'], ['[1,2]'], ['null']])('an unreadable value %s is the empty document', (text) => {
    localStorage.setItem(KEY, text);
    expect(store.readLivelogDocument(V)).toMatchObject({ sessions: [], entries: [], presets: [], tags: [] });
    expect(store.listCategories(V)).toHaveLength(5);
  });

  it('makes ids of the epoch in base 36 and six random characters', () => {
    const session = store.createSession(V);
    expect(session.id).toMatch(new RegExp(`^${Date.UTC(2025, 2, 1, 9, 30).toString(36)}_[0-9a-z]{6}$`));
    expect(session).toMatchObject({ name: 'Session — 2025-03-01', scene: '', date: '2025-03-01' });
    expect(store.createSession(V, '  Block A  ', 'CamA').name).toBe('Block A');
  });
});

describe('categories and tags', () => {
  it('adds categories once by label in any case and never deletes a system one', () => {
    expect(store.addCategory(V, 'ACTORS')).toBeNull();
    expect(store.addCategory(V, '   ')).toBeNull();
    const props = store.addCategory(V, ' Props ');
    expect(props).toMatchObject({ label: 'Props', sortOrder: 5, system: false });
    expect(store.addCategory(V, 'props')).toBeNull();
    heard.length = 0;
    expect(store.deleteCategory(V, 'cameras')).toBe(false);
    expect(store.deleteCategory(V, 'nope')).toBe(false);
    expect(heard).toEqual([]);
    expect(store.listCategories(V).map((c) => c.id)).toContain('cameras');
  });

  it('deleting a user category takes its tags out of entries and segment cameras', () => {
    const rigs = store.addCategory(V, 'Rigs')!;
    const crane = store.addTag(V, 'Crane', rigs.id);
    const dolly = store.addTag(V, 'Dolly', rigs.id);
    const camA = store.addTag(V, 'CamA', 'cameras');
    const block = store.addTag(V, 'Block 1', 'segments');
    // a segment's cameras are only camera tags: forge the document as an older build might have left it
    store.setSegmentCameras(V, block.id, [camA.id, camA.id, crane.id]);
    expect(store.segmentCameras(V, block.id).map((t) => t.name)).toEqual(['CamA']);
    const doc = store.readLivelogDocument(V);
    doc.tags.find((t) => t.id === block.id)!.cameras = [crane.id, camA.id, dolly.id];
    localStorage.setItem(KEY, JSON.stringify(doc));
    const session = store.createSession(V);
    const entry = store.addEntry(V, session.id, { text: 'wide', tagIds: [crane.id, camA.id, dolly.id] });

    expect(store.deleteCategory(V, rigs.id)).toBe(true);
    expect(store.sessionEntries(V, session.id).find((e) => e.id === entry.id)?.tagIds).toEqual([camA.id]);
    expect(store.listTags(V).find((t) => t.id === block.id)?.cameras).toEqual([camA.id]);
    expect(store.listTags(V).map((t) => t.name)).toEqual(['CamA', 'Block 1']);
  });

  it('lists tags by category id, then by name; a segment names only its camera tags', () => {
    store.addTag(V, 'Zoe', 'actors');
    store.addTag(V, ' Ann ', 'actors');
    store.addTag(V, 'B', 'cameras');
    const a = store.addTag(V, 'A', 'cameras');
    const seg = store.addTag(V, 'Ep 1', 'segments');
    expect(store.listTags(V).map((t) => `${t.category}:${t.name}`)).toEqual(['actors:Ann', 'actors:Zoe', 'cameras:A', 'cameras:B', 'segments:Ep 1']);
    expect(store.segmentCameras(V, a.id)).toEqual([]);
    store.setSegmentCameras(V, a.id, [a.id]);
    expect(store.listTags(V).find((t) => t.id === a.id)?.cameras).toBeUndefined();
    store.setSegmentCameras(V, seg.id, [a.id]);
    store.deleteTag(V, a.id);
    expect(store.segmentCameras(V, seg.id)).toEqual([]);
    store.renameTag(V, seg.id, '   ');
    expect(store.listTags(V).find((t) => t.id === seg.id)?.name).toBe('Ep 1');
    store.setTagImage(V, seg.id, 'data:image/jpeg;base64,AA');
    store.setTagImage(V, seg.id, null);
    expect(store.listTags(V).find((t) => t.id === seg.id)).not.toHaveProperty('image');
  });
});

describe('sessions, entries and presets', () => {
  it('orders, merges and deletes, and announces each change with its session', () => {
    const first = store.createSession(V, 'First');
    vi.advanceTimersByTime(1000);
    const second = store.createSession(V, 'Second');
    expect(store.listSessions(V).map((s) => s.name)).toEqual(['Second', 'First']);

    const late = store.addEntry(V, first.id, { timestamp: '10:00:00', text: 'b' });
    vi.advanceTimersByTime(1000);
    const early = store.addEntry(V, first.id, { timestamp: '09:00:00', text: 'a' });
    expect(store.sessionEntries(V, first.id).map((e) => e.id)).toEqual([late.id, early.id]);
    heard.length = 0;
    store.updateEntry(V, early.id, { text: 'A', uploadedToVelkoraAt: 5, velkoraLogDocId: `ll_${early.id}` });
    store.updateEntry(V, 'missing', { text: 'x' });
    store.updateSession(V, 'missing', { name: 'x' });
    store.deleteEntry(V, 'missing');
    expect(heard).toEqual([[V, first.id]]);
    expect(store.sessionEntries(V, first.id)[1]).toMatchObject({ id: early.id, sessionId: first.id, text: 'A', uploadedToVelkoraAt: 5 });

    store.deleteSession(V, first.id);
    expect(heard.at(-1)).toEqual([V, null]);
    expect(store.allEntries(V)).toEqual([]);
    expect(store.listSessions(V).map((s) => s.id)).toEqual([second.id]);
  });

  it('deleting a preset leaves its entries with no preset', () => {
    const red = store.addPreset(V, ' Red ', '#e06060');
    const blue = store.addPreset(V, 'Blue', '#6aaad8');
    expect([red.sortOrder, blue.sortOrder, red.name]).toEqual([0, 1, 'Red']);
    const session = store.createSession(V);
    const entry = store.addEntry(V, session.id, { presetId: red.id });
    store.deletePreset(V, red.id);
    expect(store.sessionEntries(V, session.id).find((e) => e.id === entry.id)?.presetId).toBeNull();
    expect(store.listPresets(V).map((p) => p.name)).toEqual(['Blue']);
  });

  it('a write the storage refuses throws, keeps the document and announces nothing', () => {
    const session = store.createSession(V);
    const before = localStorage.getItem(KEY);
    heard.length = 0;
    const full = new DOMException('The quota has been exceeded.', 'QuotaExceededError');
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw full;
    });
    expect(() => store.addEntry(V, session.id, { text: 'keep me' })).toThrow(full);
    expect(localStorage.getItem(KEY)).toBe(before);
    expect(heard).toEqual([]);
  });
});

describe('CSV export', () => {
  it('quotes what needs it, names presets and living tags, and ends without a line feed', () => {
    const session = store.createSession(V);
    const take = store.addPreset(V, 'Take', '#f4521e');
    const ann = store.addTag(V, 'Ann', 'actors');
    const gone = store.addTag(V, 'Gone', 'actors');
    const cam = store.addTag(V, 'CamA', 'cameras');
    store.addEntry(V, session.id, { timestamp: '09:00:01', take: 'a,b', text: 'say "hi"', rating: null, tagIds: [ann.id, gone.id, cam.id] });
    vi.advanceTimersByTime(1);
    store.addEntry(V, session.id, { timestamp: '09:00:02', take: '3', text: 'line\rbreak', rating: 'up', presetId: take.id });
    vi.advanceTimersByTime(1);
    store.addEntry(V, session.id, { timestamp: '09:00:03', text: 'two\nlines', rating: 'down', presetId: 'deleted' });
    store.deleteTag(V, gone.id);

    const csv = store.exportSessionCsv(V, session.id);
    expect(csv.split('\n')).toEqual([
      'timestamp,take,rating,preset,tags,text',
      '09:00:01,"a,b",,,Ann; CamA,"say ""hi"""',
      '09:00:02,3,up,Take,,"line\rbreak"',
      '09:00:03,,down,,,"two',
      'lines"',
    ]);
    expect(csv.endsWith('\n')).toBe(false);
    expect(store.exportSessionCsv(V, 'missing')).toBe('');
  });
});
