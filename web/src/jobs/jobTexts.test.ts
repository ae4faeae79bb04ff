import { describe, expect, it } from 'vitest';
import { batchPercent } from '../uploads/rushes';
import {
  destinationPhrase,
  finishedWhen,
  runTime,
  sceneLength,
  sceneTimecode,
  shortError,
  totalTime,
  transferOrder,
} from './jobTexts';
import type { Transfer } from './types';

describe('job texts', () => {
  it.each([
    [1_999, 25, '00:00:01:24'],
    [3_600_000 + 61_040, 25, '01:01:01:01'],
    [999.9, 29.97, '00:00:00:29'],
    [0, undefined, '00:00:00:00'],
  ])('%s ms at %s fps is %s', (ms, fps, tc) => {
    expect(sceneTimecode(ms, fps)).toBe(tc);
  });

  it.each([
    [runTime, 59_000, '59s'],
    [runTime, 125_000, '2m 05s'],
    [runTime, 59_600, '1m 00s'],
    [totalTime, 59_999, '59s'],
    [totalTime, 600_500, '10m 00s'],
    [sceneLength, 61_400, '1:01'],
  ])('%o of %s ms reads %s', (format, ms, text) => {
    expect(format(ms)).toBe(text);
  });

  it('cuts an error of 141 characters to its first 140 and "…"; 140 stay whole', () => {
    const long = 'e'.repeat(139) + 'XY';
    expect(shortError(long)).toBe(`${'e'.repeat(139)}X…`);
    expect(shortError(long.slice(0, 140))).toBe(long.slice(0, 140));
  });

  it('shows only the time for today and a date for yesterday', () => {
    const now = new Date(2026, 2, 2, 15, 0).getTime();
    const today = finishedWhen(new Date(2026, 2, 2, 9, 5).getTime(), now);
    const yesterday = finishedWhen(new Date(2026, 2, 1, 23, 50).getTime(), now);
    expect(today).toBe(new Date(2026, 2, 2, 9, 5).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' }));
    expect(today).not.toMatch(/Mar/);
    expect(yesterday).toMatch(/Mar/);
    expect(yesterday).toMatch(/1/);
  });

  it.each([
    [0, 0, 0],
    [500, -1, 0],
    [50, 200, 25],
    [300, 200, 100],
  ])('a batch with %s of %s bytes sent shows %s %', (bytesCurrent, bytesTotal, pct) => {
    expect(batchPercent({ bytesCurrent, bytesTotal })).toBe(pct);
  });

  it.each([
    ['local', 'to local file'],
    ['local_bundle', 'to local Dailies bundle'],
    ['dailies', 'to Velkora Dailies'],
    ['both', 'to Flow Capture + Velkora Dailies'],
    ['flow_capture', 'to Flow Capture'],
  ])('the destination %s reads "%s"', (destination, phrase) => {
    expect(destinationPhrase(destination)).toBe(phrase);
  });

  it('orders running transfers, then failed ones, then the rest, the newest first within each', () => {
    const t = (id: string, stage: Transfer['stage'], createdAt: number) => ({ id, stage, createdAt }) as Transfer;
    const order = transferOrder([
      t('done-new', 'done', 90),
      t('failed-old', 'render-failed', 10),
      t('up', 'uploading', 5),
      t('failed-new', 'upload-failed', 50),
      t('render', 'rendering', 60),
    ]);
    expect(order.map((x) => x.id)).toEqual(['render', 'up', 'failed-new', 'failed-old', 'done-new']);
  });
});
