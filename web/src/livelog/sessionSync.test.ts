// @vitest-environment jsdom
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createLogs2Fake } from '../../test/logs2Fake';
import { createLogs2, type LogRecord } from './logs2';
import { online } from './online';
import { chooseSession, localDocId, mergeLiveRecords, recordTimeText, recoveredEntries, sessionOrder } from './sessionSync';
import * as store from './store';

const V = 'vault-1';

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers();
  vi.setSystemTime(Date.UTC(2025, 2, 1, 9, 0));
});

afterEach(() => {
  vi.useRealTimers();
});

it.each([
  [90_061_000, '01:01:01'],
  [-5, '00:00:00'],
  [32_707_999, '09:05:07'],
  [Number.NaN, '00:00:00'],
])('a record time of %d ms is stamped %s', (ms, text) => {
  expect(recordTimeText(ms)).toBe(text);
});

describe('the session a shoot day opens on', () => {
  it('creates exactly one session for an empty vault, named and dated for the shoot day', () => {
    const chosen = chooseSession(store, V, '2025-02-14', 'CamA', null);
    expect(store.listSessions(V)).toEqual([chosen]);
    expect(chosen).toMatchObject({ name: '2025-02-14 · CamA', scene: 'CamA', date: '2025-02-14' });
    expect(chooseSession(store, V, '2025-02-14', 'CamA', null).id).toBe(chosen.id);
  });

  it('moves to the session with strictly more entries, the shoot day first on a tie', () => {
    const fill = (name: string, date: string, n: number) => {
      const s = store.createSession(V, name);
      store.updateSession(V, s.id, { date });
      for (let i = 0; i < n; i++) store.addEntry(V, s.id, { text: `${i}` });
      vi.advanceTimersByTime(1);
      return s.id;
    };
    const three = fill('three', '2025-03-01', 3);
    const five = fill('five', '2025-01-01', 5);
    expect(chooseSession(store, V, '2025-03-01', 'CamA', null).id).toBe(five);
    expect(chooseSession(store, V, '2025-03-01', 'CamA', three).id).toBe(five);
    const otherFive = fill('other five', '2025-03-01', 5);
    expect(chooseSession(store, V, '2025-03-01', 'CamA', null).id).toBe(otherFive);
    expect(chooseSession(store, V, '2025-03-01', 'CamA', five).id).toBe(five);
    store.deleteSession(V, five);
    expect(chooseSession(store, V, '2025-03-01', 'CamA', five).id).toBe(otherFive);
    expect(store.listSessions(V)).toHaveLength(2);
  });

  it('orders the shoot day first, then dates newest first, missing dates last', () => {
    const s = (id: string, date: string) => ({ id, name: id, scene: '', date, createdAt: 0 });
    const order = sessionOrder([s('a', '2025-01-01'), s('b', undefined as unknown as string), s('c', '2025-03-01'), s('d', '2025-02-01')], '2025-01-01');
    expect(order.map((x) => x.id)).toEqual(['a', 'c', 'd', 'b']);
  });
});

describe('documents from the shared log', () => {
  it('a document heard live and then recovered lands in the session once', async () => {
    const fake = createLogs2Fake();
    fake.signIn();
    const logs2 = createLogs2(fake.adapter);
    const session = store.createSession(V, 'Day');
    const mine = store.addEntry(V, session.id, { text: 'mine', timestamp: '09:00:00' });
    await logs2.uploadLogEntry({ production: 'p', shoot: 'd', camera: 'CamA', time: 0, text: 'mine', clientId: localDocId(mine.id) });
    const elsewhere = fake.writeElsewhere({ production: 'p', shoot: 'd', camera: 'CamA', text: 'from the tablet', time: 90_061_000 });

    let heard: LogRecord[] = [];
    const stop = logs2.watchLogs('p', 'd', 'CamA', (records) => (heard = records));
    await vi.waitFor(() => expect(heard).toHaveLength(2));
    stop();
    const merge = mergeLiveRecords(heard, store.sessionEntries(V, session.id), null, Date.now());
    expect(merge.texts).toEqual([]);
    for (const fields of merge.added) store.addEntry(V, session.id, fields);

    const recovered = recoveredEntries(await logs2.fetchLogsForShootDay('p', 'd'), store.sessionEntries(V, session.id), Date.now());
    expect(recovered).toEqual([]);
    const entries = store.sessionEntries(V, session.id);
    expect(entries.map((e) => [e.text, e.timestamp, e.velkoraLogDocId ?? null])).toEqual([
      ['mine', '09:00:00', null],
      ['from the tablet', '01:01:01', elsewhere],
    ]);
  });

  it('a live text reaches the entry unless it is being edited; recovery adds what the session lacks', () => {
    const session = store.createSession(V, 'Day');
    const a = store.addEntry(V, session.id, { text: 'old a' });
    const b = store.addEntry(V, session.id, { text: 'old b' });
    const rec = (id: string, text: string) =>
      ({ id, text, time: 1000, camera: '', shoot: '', production: '', type: 'manual', replyTo: '', threadId: '', userMentions: [], createdAt: 1 }) as LogRecord;
    const entries = store.sessionEntries(V, session.id);
    const records = [rec(localDocId(a.id), 'new a'), rec(localDocId(b.id), 'new b'), rec('ll_not_here', 'x'), rec('doc-1', 'one'), rec('doc-1', 'one')];
    const merge = mergeLiveRecords(records, entries, b.id, 5);
    expect(merge.texts).toEqual([{ id: a.id, text: 'new a' }]);
    expect(merge.added.map((f) => [f.text, f.velkoraLogDocId, f.uploadedToVelkoraAt])).toEqual([['one', 'doc-1', 5]]);
    expect(recoveredEntries(records, entries, 5).map((f) => f.velkoraLogDocId)).toEqual(['ll_not_here', 'doc-1']);
  });
});

it('online follows the window while someone listens', () => {
  const heard: boolean[] = [];
  const stop = online.subscribe((v) => heard.push(v));
  window.dispatchEvent(new Event('offline'));
  window.dispatchEvent(new Event('online'));
  stop();
  window.dispatchEvent(new Event('offline'));
  expect(heard).toEqual([navigator.onLine, false, true]);
  expect(get(online)).toBe(navigator.onLine);
});
