import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { settings } from '../settings';
import { signedInIdToken } from '../../test/platform/idToken';
import type { RushesTree } from '../../test/platform/rushesApi';
import { useStandIn } from '../../test/platform/standIn';
import {
  apiV1Post,
  existingRushKeys,
  listRushesCameras,
  listRushesFileUrls,
  listRushesFiles,
  listRushesShoots,
  loadShootTracks,
  rushFileKey,
} from './rushes';

const signedIn = vi.hoisted(() => ({ token: null as string | null }));
vi.mock('../signin/firebase', () => ({
  currentIdToken: async () => {
    if (signedIn.token === null) throw new Error('Not authenticated');
    return signedIn.token;
  },
}));

const platform = useStandIn();
const writable = settings as { apiV1Base: string };
const before = writable.apiV1Base;

const PROXY = 'https://store.test/o/a.mp4?signature=s';

const TREE: RushesTree = {
  p1: {
    day1: {
      B: {
        '10-00-10-00_10-00-20-00_25': { video: [{ url: PROXY, name: 'B002.mov' }], diskLabel: 'B002.mov' },
        '10-00-00-00_10-00-05-00_25': { video: [{ url: PROXY, name: 'B001.mov' }], diskLabel: 'DISK-B' },
      },
      A: {
        '23-59-00-00_00-01-00-00_25': { audio: [{ url: 'https://store.test/o/a.wav', name: 'A001.wav' }], name: 'A001' },
        '10-00-00-00_10-05-00-00_25': { url: PROXY, name: 'A002.mov', thumbnails: 'https://store.test/o/t.jpg' },
      },
    },
  },
};

beforeAll(async () => {
  writable.apiV1Base = `${platform().urls.api}/v1`;
});
afterAll(() => {
  writable.apiV1Base = before;
});
beforeEach(async () => {
  signedIn.token = await signedInIdToken(platform());
  platform().api.state({ rushes: { productions: TREE } });
});

describe('the rushes listing', () => {
  it('lists shoots and cameras given as texts or {id} objects, dropping empty ids', async () => {
    expect(await listRushesShoots('p1')).toEqual(['day1']);
    platform().api.state({ rushes: { productions: TREE, objectIds: true } });
    expect(await listRushesCameras('p1', 'day1')).toEqual(['B', 'A']);
  });

  it('sends the ID token bare and fails with path, status and body', async () => {
    signedIn.token = `Bearer ${signedIn.token}`;
    await expect(listRushesShoots('p1')).rejects.toThrow('/listRushesShoots failed: 401 Unauthorized Unauthorized');
    signedIn.token = null;
    await expect(listRushesShoots('p1')).rejects.toThrow('Not authenticated');
  });

  it('answers the parsed JSON of a successful call', async () => {
    expect(await apiV1Post('/listRushesCameras', { productionId: 'p1', shootId: 'day1' })).toEqual({ cameras: ['B', 'A'] });
  });

  it('picks the URL and name of a file from video, then audio, then the entry', async () => {
    expect(await listRushesFileUrls('p1', 'day1', 'A')).toEqual([
      { id: '23-59-00-00_00-01-00-00_25', url: 'https://store.test/o/a.wav', name: 'A001.wav' },
      { id: '10-00-00-00_10-05-00-00_25', url: PROXY, name: 'A002.mov' },
    ]);
  });

  it('drops malformed keys with a warning and keeps the rest', async () => {
    const files = {
      '10-00-00-00_10-00-01-00': { url: PROXY },
      '10-00-00-00__25': { url: PROXY },
      '10-00-00-00_10-00-01-00_x': { url: PROXY },
      '10-00-00-00_10-00-01-00_25_extra': { url: PROXY },
    };
    platform().api.state({ rushes: { productions: { p: { s: { C: files } } } } });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const kept = await listRushesFiles('p', 's', 'C');
    expect(kept.map((f) => [f.id, f.startTc, f.endTc, f.fps])).toEqual([
      ['10-00-00-00_10-00-01-00_25_extra', '10:00:00:00', '10:00:01:00', 25],
    ]);
    expect(warn.mock.calls.map((c) => c[0])).toEqual([
      '[rushes] SKIP file "10-00-00-00_10-00-01-00" — only 2 _-parts (need 3)',
      '[rushes] SKIP file "10-00-00-00__25" — invalid TC/fps (startTc=10:00:00:00 endTc= fps=25)',
      '[rushes] SKIP file "10-00-00-00_10-00-01-00_x" — invalid TC/fps (startTc=10:00:00:00 endTc=10:00:01:00 fps=NaN)',
    ]);
    expect(log.mock.calls[0]).toEqual(['[rushes] /listRushesFiles p/s/C → 4 raw key(s):', Object.keys(files)]);
    expect(log.mock.calls.at(-1)).toEqual(['[rushes] kept 1/4 file(s) after validation']);
  });

  it('reads a rush file from its entry', async () => {
    platform().api.state({
      rushes: {
        productions: {
          p: { s: { C: { '01-00-00;00_01-00-10;00_29.97': { video: [{ url: PROXY }], audio: [{ url: 'a' }], name: 'n' } } } },
        },
      },
    });
    vi.spyOn(console, 'log').mockImplementation(() => {});
    expect(await listRushesFiles('p', 's', 'C')).toEqual([
      {
        id: '01-00-00;00_01-00-10;00_29.97',
        startTc: '01:00:00;00',
        endTc: '01:00:10;00',
        fps: 29.97,
        dropFrame: true,
        videoUrl: PROXY,
        audioUrl: 'a',
        name: 'n',
        diskLabel: '',
        thumbnailsUrl: null,
      },
    ]);
  });
});

describe('loadShootTracks', () => {
  it('builds one timed track per camera, sorted, across midnight, playable only with a proxy', async () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {});
    const tracks = await loadShootTracks('p1', 'day1');
    expect(tracks.map((t) => t.cameraRoll)).toEqual(['A', 'B']);
    const [a, b] = tracks;

    const midnight = a.clips.find((c) => c.rushFileId === '23-59-00-00_00-01-00-00_25')!;
    expect(midnight.tc).toMatchObject({ startTcMs: 86_340_000, durationMs: 120_000, tcString: '23:59:00:00', fps: 25 });
    expect(midnight.proxyUrl).toBeNull();

    const long = a.clips.find((c) => c.rushFileId === '10-00-00-00_10-05-00-00_25')!;
    expect(long).toMatchObject({
      assetId: 'rushes:p1:day1:A:10-00-00-00_10-05-00-00_25',
      name: 'A002.mov',
      cameraRoll: 'A',
      proxyUrl: PROXY,
      transcoding: false,
      tcError: null,
      vaultFile: null,
      diskLabel: 'A',
      thumbnailsUrl: 'https://store.test/o/t.jpg',
      tc: { startTcMs: 36_000_000, durationMs: 300_000, dropFrame: false, source: 'extracted' },
    });
    expect(a).toMatchObject({ totalCount: 2, withTcCount: 1, transcodingCount: 0, trackStartMs: 36_000_000, trackEndMs: 36_300_000 });
    expect(a.playableClips).toEqual([long]);

    expect(b.clips.map((c) => [c.name, c.diskLabel])).toEqual([
      ['B001.mov', 'DISK-B'],
      ['B002.mov', 'B'],
    ]);
    expect(b).toMatchObject({ trackStartMs: 36_000_000, trackEndMs: 36_020_000 });
    expect(log).toHaveBeenCalledWith(
      '[rushes] clip: assetId="rushes:p1:day1:B:10-00-00-00_10-00-05-00_25" rushFileId="10-00-00-00_10-00-05-00_25" name="B001.mov" startTc="10:00:00:00" fps=25 disk="DISK-B"',
    );
    expect(log.mock.calls.flat().join(' ')).not.toContain('signature');
  });

  it('percent-encodes the file key in the asset id', async () => {
    platform().api.state({ rushes: { productions: { p: { s: { C: { '01-00-00;00_01-00-10;00_29.97': { url: PROXY } } } } } } });
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const [track] = await loadShootTracks('p', 's');
    expect(track.clips[0].assetId).toBe('rushes:p:s:C:01-00-00%3B00_01-00-10%3B00_29.97');
  });
});

describe('existingRushKeys', () => {
  beforeEach(() => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
  });

  it('rebuilds the keys of every camera', async () => {
    const keys = await existingRushKeys('p1', 'day1');
    expect([...keys.keys()]).toEqual(['B', 'A']);
    expect(keys.get('A')).toEqual(new Set(['23-59-00-00_00-01-00-00_25', '10-00-00-00_10-05-00-00_25']));
    expect(rushFileKey('10:00:00:00', '10:05:00:00', 25)).toBe('10-00-00-00_10-05-00-00_25');
  });

  it('treats a failing camera as empty and a failing camera list as nothing', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    platform().api.fault({ routes: 'rushes', kind: 'status', path: '/listRushesFiles', cameraId: 'B', status: 500 });
    const keys = await existingRushKeys('p1', 'day1');
    expect(keys.get('B')).toEqual(new Set());
    expect(keys.get('A')?.size).toBe(2);
    platform().api.fault({ routes: 'rushes', kind: 'status', path: '/listRushesCameras', status: 503 });
    expect(await existingRushKeys('p1', 'day1')).toEqual(new Map());
    expect(warn.mock.calls.map((c) => c[0])).toEqual([
      '[rushes/diff] listRushesFiles B failed; treating as empty',
      '[rushes/diff] listRushesCameras failed; pre-check is empty',
    ]);
  });
});
