import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useStandIn } from '../../test/platform/standIn';
import { settings } from '../settings';
import { debitAllocation, isValidRushesPath, overAllocationMessage, readAllocation, usageView } from './allocation';

const documents = vi.hoisted(() => new Map<string, Record<string, unknown>>());
vi.mock('../signin/firebase', () => ({
  currentIdToken: async () => 'id-token-1',
  readDocument: async (collection: string, id: string) => documents.get(`${collection}/${id}`) ?? null,
}));

const standIn = useStandIn();
const GiB = 1024 ** 3;

beforeEach(() => {
  (settings as { apiV1Base: string }).apiV1Base = `${standIn().urls.api}/v1`;
  standIn().api.state({});
  documents.clear();
});

describe('the layout of picked rushes', () => {
  it.each([
    ['2025-01-01/A/R1/clip.MP4', true],
    ['2025-01-01/B/R2/clip.mxf', true],
    ['2025-01-01/ExternalAudio/x/a.WAV', true],
    ['2025-01-01/A/clip.mp4', false],
    ['2025-01-01/A/R1/clip.mp4.bak', false],
    ['2025-1-01/A/R1/c.mp4', false],
    ['2025-01-01/A/R1/.mp4', false],
    ['2025-01-01/A/R1/x/clip.mp4', false],
    ['2025-01-01/A/R1/a.wav', false],
    ['2025-01-01/ExternalAudio/x/a.mov', true],
  ])('%s is valid: %s', (path, valid) => expect(isValidRushesPath(path)).toBe(valid));
});

describe('the allocation', () => {
  it('reads the production, with zero for missing rushes figures and review figures only when numbers', async () => {
    documents.set('productions/p1', { rushesLimit: 100, reviewUsage: 5, reviewLimit: 'lots' });
    expect(await readAllocation('p1')).toEqual({ rushesLimit: 100, rushesUsage: 0, reviewUsage: 5 });
    await expect(readAllocation('p2')).rejects.toThrow('Production p2 not found');
  });

  it.each([
    [10 * GiB, { rushesLimit: 18 * GiB, rushesUsage: 10 * GiB }, 'The 10 GB is 2.0 GB bigger than the 8.0 GB available for this production.'],
    [8 * GiB, { rushesLimit: 18 * GiB, rushesUsage: 10 * GiB }, null],
    [10 * GiB, { rushesLimit: 0, rushesUsage: 0 }, null],
  ])('an upload of %s bytes against %o: %s', (bytes, allocation, message) => {
    expect(overAllocationMessage(bytes, allocation)).toBe(message);
  });

  it.each([
    [{ rushesLimit: 1000, rushesUsage: 5 }, 0, false, 0.5, 0.5, '0.5% used '],
    [{ rushesLimit: 1000, rushesUsage: 250 }, 100, true, 25, 35, '25% used · 10% added by this upload'],
    [{ rushesLimit: 1000, rushesUsage: 900 }, 200, true, 90, 100, '90% used · over allocation'],
    [{ rushesLimit: 1000, rushesUsage: 1200 }, 0, false, 100, 100, '100% used '],
  ])('the card of %o with %s bytes', (allocation, bytes, selected, current, projected, text) => {
    expect(usageView(allocation, bytes, selected)).toMatchObject({ current, projected, text });
  });

  it('records the use with the upload added once a batch is complete, keeping the review use', async () => {
    documents.set('productions/p1', { rushesLimit: 5000, rushesUsage: 1000, reviewUsage: 7 });
    await debitAllocation('p1', 300);
    documents.set('productions/p3', { rushesLimit: 5000 });
    await debitAllocation('p3', 10);
    expect(standIn().api.log().uploads.map((c) => c.body)).toEqual([
      { filesystemUsage: { p1: { review: 7, rushes: 1300 } } },
      { filesystemUsage: { p3: { review: 0, rushes: 10 } } },
    ]);
  });
});
