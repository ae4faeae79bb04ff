import { beforeEach, describe, expect, it } from 'vitest';
import { BATCH_REFUSED, createLogs2Fake, fakeTimestamp, type Logs2Fake } from '../../test/logs2Fake';
import { createLogs2, threadLogs, timestampStringToMs, type LogRecord, type Logs2 } from './logs2';

// Every microtask the store's fake queues (confirmations, then the live queries' deliveries) has
// run once a macrotask comes round.
const drained = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

let fake: Logs2Fake;
let logs2: Logs2;

beforeEach(() => {
  fake = createLogs2Fake();
  fake.signIn('uid-7');
  logs2 = createLogs2(fake.adapter);
});

const target = { production: 'prod-1', camera: 'CamA', shoot: '2025-03-01' };

describe('times', () => {
  it.each([
    [' 9:05:07 ', 32_707_000],
    ['09:05:07', 32_707_000],
    ['23:59:59', 86_399_000],
    ['09:05', 0],
    ['9:5:07', 0],
    ['109:05:07', 0],
    ['', 0],
  ])('timestampStringToMs(%j) is %d', (text, ms) => {
    expect(timestampStringToMs(text)).toBe(ms);
    expect(logs2.timestampStringToMs(text)).toBe(ms);
  });
});

describe('threads', () => {
  const rec = (id: string, time: number, more: Partial<LogRecord> = {}): LogRecord => ({
    id,
    text: id,
    time,
    camera: '',
    shoot: '',
    production: '',
    type: 'manual',
    replyTo: '',
    threadId: '',
    userMentions: [],
    createdAt: 0,
    ...more,
  });

  it('orders equal times by creation and keeps each thread together in first-met order', () => {
    const records = [
      rec('late', 100, { createdAt: fakeTimestamp(2000) }),
      rec('reply', 300, { threadId: 'early', replyTo: 'early' }),
      rec('early', 100, { createdAt: fakeTimestamp(1000) }),
      rec('orphan', 50, { threadId: 'not-listed', replyTo: 'not-listed' }),
      rec('unconfirmed', 100, { createdAt: undefined as unknown as number }),
    ];
    const before = JSON.stringify(records);
    const out = threadLogs(records);
    expect(out.map((r) => [r.id, r.threadIdResolved, r.isLastReply])).toEqual([
      ['orphan', 'not-listed', true],
      ['unconfirmed', 'unconfirmed', false],
      ['early', 'early', false],
      ['reply', 'early', true],
      ['late', 'late', false],
    ]);
    expect(JSON.stringify(records)).toBe(before);
  });
});

describe('writes', () => {
  it('writes an entry with the fields in order and the optional ones only when given', async () => {
    const id = await logs2.uploadLogEntry({ ...target, time: 32_707_000, text: 'Wide', tags: ['Ann'], rating: 'up' });
    const doc = fake.doc(id)!;
    expect(Object.keys(doc)).toEqual([
      'camera',
      'createdAt',
      'deleted',
      'modifiedBy',
      'production',
      'replyTo',
      'shoot',
      'text',
      'threadId',
      'time',
      'type',
      'userMentions',
      'tags',
      'rating',
    ]);
    expect(doc).toMatchObject({ deleted: false, modifiedBy: 'uid-7', replyTo: '', threadId: '', type: 'manual', userMentions: [] });
    const plain = fake.doc(await logs2.uploadLogEntry({ ...target, time: 0, text: 'x', libraryId: 'lib' }))!;
    expect(plain).not.toHaveProperty('tags');
    expect(plain).not.toHaveProperty('rating');
    expect(plain.libraryId).toBe('lib');
  });

  it('uploading one entry twice leaves one document under its own id', async () => {
    const entry = { ...target, time: 1000, text: 'first', clientId: 'll_abc_123456' };
    expect(await logs2.uploadLogEntry(entry)).toBe('ll_abc_123456');
    expect(await logs2.uploadLogEntry({ ...entry, text: 'second' })).toBe('ll_abc_123456');
    expect(fake.ids()).toEqual(['ll_abc_123456']);
    expect(fake.doc('ll_abc_123456')?.text).toBe('second');
  });

  it('imports in batches of 400, and needs a user even for nothing', async () => {
    const entries = Array.from({ length: 401 }, (_, i) => ({ text: `n${i}`, time: i }));
    expect(await logs2.uploadLogEntriesBatch(target, entries)).toBe(401);
    expect(fake.batches).toEqual([400, 1]);
    expect(fake.ids().map((id) => fake.doc(id)?.type)).toEqual(Array(401).fill('imported'));

    const writes = fake.writes;
    expect(await logs2.uploadLogEntriesBatch(target, [])).toBe(0);
    expect(fake.writes).toBe(writes);

    fake.signOut();
    await expect(logs2.uploadLogEntriesBatch(target, [])).rejects.toThrow('Not signed in');
    await expect(logs2.uploadLogEntry({ ...target, time: 0, text: 'x' })).rejects.toThrow('Not signed in');
    await expect(logs2.softDeleteLog(fake.ids()[0])).rejects.toThrow('Not signed in');
    await expect(logs2.updateLogSpeakerNameAllInstances('c', 'a', 'b')).rejects.toThrow('Not signed in');
    expect(fake.writes).toBe(writes);
  });

  it('renames a speaker on every matching transcription note in one batch, or on none', async () => {
    const note = (clipId: string, more: Record<string, unknown> = {}) =>
      fake.writeElsewhere({ ...target, text: 't', time: 0, speakerName: 'Speaker 1', diarised: false, transcription: { clipId }, ...more });
    const hits = [note('clip-1'), note('clip-1')];
    const misses = [note('clip-2'), note('clip-1', { diarised: true }), note('clip-1', { deleted: true }), note('clip-1', { speakerName: 'Host' })];
    expect(await logs2.updateLogSpeakerNameAllInstances('clip-1', 'Speaker 1', 'Ann')).toBe(2);
    expect(fake.batches).toEqual([2]);
    expect(hits.map((id) => fake.doc(id)?.speakerName)).toEqual(['Ann', 'Ann']);
    expect(misses.map((id) => fake.doc(id)?.speakerName)).toEqual(['Speaker 1', 'Speaker 1', 'Speaker 1', 'Host']);
    expect(await logs2.updateLogSpeakerNameAllInstances('clip-9', 'Speaker 1', 'Ann')).toBe(0);
    expect(fake.batches).toEqual([2]);

    const many = Array.from({ length: 501 }, () => note('clip-big'));
    await expect(logs2.updateLogSpeakerNameAllInstances('clip-big', 'Speaker 1', 'Ann')).rejects.toThrow(BATCH_REFUSED);
    expect(many.every((id) => fake.doc(id)?.speakerName === 'Speaker 1')).toBe(true);
  });
});

describe('reads', () => {
  it('a live query hears confirmed documents of its camera only, and stops', async () => {
    const heard: string[][] = [];
    const stop = logs2.watchLogs(target.production, target.shoot, target.camera, (records) => heard.push(records.map((r) => r.id)));
    await drained();
    expect(heard).toEqual([[]]);

    fake.hold(true);
    const upload = logs2.uploadLogEntry({ ...target, time: 5, text: 'mine', clientId: 'll_e1' });
    await drained();
    // written but not yet confirmed by the store: no creation time, so not shown
    expect(fake.doc('ll_e1')).not.toHaveProperty('createdAt');
    expect(heard.at(-1)).toEqual([]);
    fake.hold(false);
    await upload;
    await drained();
    expect(heard.at(-1)).toEqual(['ll_e1']);

    fake.writeElsewhere({ ...target, camera: 'CamB', text: 'other camera', time: 1 });
    const elsewhere = fake.writeElsewhere({ ...target, text: 'from the tablet', time: 2 });
    await drained();
    expect(heard.at(-1)).toEqual(['ll_e1', elsewhere]);

    await logs2.softDeleteLog(elsewhere);
    await drained();
    expect(heard.at(-1)).toEqual(['ll_e1']);
    const all = await logs2.fetchLogsForShootDay(target.production, target.shoot);
    expect(all.map((r) => r.camera).sort()).toEqual(['CamA', 'CamB']);

    stop();
    const count = heard.length;
    fake.writeElsewhere({ ...target, text: 'after', time: 3 });
    await drained();
    expect(heard).toHaveLength(count);
    expect(fake.watching()).toBe(0);
  });

  it('reads a document back with defaults for what is missing and only text for the text fields', async () => {
    const id = fake.writeElsewhere({ production: 'prod-1', shoot: '2025-03-01', speakerName: 7, modifiedBy: 'u', transcription: null });
    const [record] = await logs2.fetchLogsForShootDay('prod-1', '2025-03-01');
    expect(record).toMatchObject({ id, text: '', time: 0, camera: '', type: 'manual', replyTo: '', threadId: '', userMentions: [], modifiedBy: 'u' });
    expect(record).not.toHaveProperty('speakerName');
    expect(record).not.toHaveProperty('transcription');
  });
});
