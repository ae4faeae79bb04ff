import { get, writable } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import type { SourceManifest } from '../../playback/probe';
import { NO_WINDOW, type VaultAngle } from '../workspaceModel';
import {
  addClipChoices,
  consumeRequest,
  findShootClip,
  LatestRequest,
  newestSequence,
  resolveLatest,
  snapSubclipIn,
  subclipRange,
  subclipWindow,
  switchAngle,
  windowAfterContentChange,
} from './loads';
import { forSession, type SubclipRequest } from './requests';
import type { SeekIntent } from '../../documents/editStores';

function angle(roll: string, clips: number): VaultAngle {
  return {
    cameraRoll: roll,
    playableClips: Array.from({ length: clips }, (_, i) => ({ assetId: `${roll}${i}`, name: `${roll}${i}`, proxyUrl: `u/${roll}${i}`, tc: { durationMs: 10_000 } })),
  };
}

function manifest(fragmentStarts: number[], fps = 25): SourceManifest {
  return {
    src: 'x',
    sizeBytes: 0,
    video: { codec: 'avc1', codecDescription: new Uint8Array(), width: 640, height: 360, timescale: 12800, fps, durationTicks: 12800 * 10, ticksPerFrame: 512, startTcMs: 0, startTcKnown: false, trackId: 1 },
    audio: null,
    audioTracks: [],
    fragments: fragmentStarts.map((startFrame) => ({ byteOffset: 0, byteSize: 0, startFrame })),
    initSegment: new Uint8Array(),
  };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: Error) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

describe('angle switch', () => {
  const tracks = [angle('A', 5), angle('B', 3), angle('C', 5)];
  it.each([
    ['clip 4 of 5 → an angle of 3 clips', 1, { angle: 1, clip: 0, pendingStartMs: 0 }],
    ['clip 4 of 5 → an angle of 5 clips', 2, { angle: 2, clip: 4, pendingStartMs: 7_250 }],
  ])('%s', (_, to, expected) => {
    expect(switchAngle(tracks, to, 4, 7_250)).toEqual(expected);
  });

  it('finds the first angle and clip of an asset', () => {
    expect(findShootClip([angle('A', 2), angle('B', 3), angle('B', 3)], 'B2')).toEqual({ angle: 1, clip: 2 });
    expect(findShootClip(tracks, 'nowhere')).toBeNull();
    expect(findShootClip([{ cameraRoll: 'X', playableClips: [{ assetId: '', name: '', proxyUrl: '', tc: { durationMs: 0 } }] }], '')).toBeNull();
  });
});

describe('subclips', () => {
  it.each([
    ['"-gop-", 25 fps, In 1,500 ms', 'https://h/a-gop-720.mp4', manifest([0, 25, 50]), 1_500, 1_000],
    ['"-gop-", In on a key frame', 'https://h/a-gop-720.mp4', manifest([0, 25, 50]), 2_000, 2_000],
    ['"-gop-", In past the last key frame', 'https://h/a-gop-720.mp4', manifest([0, 25, 50]), 2_900, 2_000],
    ['"-gop-", 50 fps', 'https://h/a-gop-720.mp4', manifest([0, 50, 100], 50), 1_500, 1_000],
    ['"-gop-", manifest not known yet', 'https://h/a-gop-720.mp4', undefined, 1_500, 1_500],
    ['intra', 'https://h/a-intra-720.mp4', manifest([0, 25, 50]), 1_500, 1_500],
  ])('%s', (_, url, m, inMs, expected) => {
    expect(snapSubclipIn(url, m, inMs)).toBe(expected);
  });

  it.each([
    [-500, 4_000, { inMs: 0, outMs: 4_000 }, 4_000],
    [3_000, 3_000, { inMs: 3_000, outMs: null }, 0],
    [3_000, 1_000, { inMs: 3_000, outMs: null }, 0],
    [1_000, 2_500, { inMs: 1_000, outMs: 2_500 }, 1_500],
  ])('In %d, Out %d', (inMs, outMs, range, duration) => {
    expect(subclipRange(inMs, outMs)).toEqual(range);
    expect(subclipWindow(range, false).durationMs).toBe(duration);
  });

  it('a pending window survives exactly one change of content', () => {
    const window = subclipWindow({ inMs: 1_000, outMs: 3_000 }, true);
    const kept = windowAfterContentChange(window);
    expect(kept).toEqual({ startMs: 1_000, durationMs: 2_000, pending: false });
    expect(windowAfterContentChange(kept)).toEqual(NO_WINDOW);
  });
});

describe('requests', () => {
  const subclip: SubclipRequest = { sessionId: 's2', sourceAssetId: 'a', sourceName: 'A', inMs: 0, outMs: 1_000 };

  it('a request for another session stays in its store untouched', () => {
    const store = writable<SubclipRequest | null>(subclip);
    const acted: SubclipRequest[] = [];
    expect(consumeRequest(store, get(store), forSession('s1'), (r) => acted.push(r))).toBe(false);
    expect(consumeRequest(store, get(store), forSession(null), (r) => acted.push(r))).toBe(false);
    expect(get(store)).toBe(subclip);
    expect(acted).toEqual([]);
  });

  it('a seek intent is taken by any session, the store emptied before acting', () => {
    const store = writable<SeekIntent | null>({ assetId: 'a', name: 'A', startMs: 5 });
    const seen: (SeekIntent | null)[] = [];
    const next = { assetId: 'b', name: 'B', startMs: 9 };
    consumeRequest(store, get(store), () => true, (intent) => {
      seen.push(get(store));
      // Acting may itself raise a new request: it must not be wiped afterwards.
      if (intent.assetId === 'a') store.set(next);
    });
    expect(seen).toEqual([null]);
    expect(get(store)).toBe(next);
  });
});

describe('review resolutions', () => {
  it('two resolutions finishing in reverse order leave the later request', async () => {
    const latest = new LatestRequest();
    const first = deferred<string>();
    const second = deferred<string>();
    const a = resolveLatest(latest, () => first.promise);
    const b = resolveLatest(latest, () => second.promise);
    second.resolve('https://h/second.mp4');
    expect(await b).toBe('https://h/second.mp4');
    first.resolve('https://h/first.mp4');
    expect(await a).toBeNull();
  });

  it('a failure, an empty answer or leaving gives nothing', async () => {
    const latest = new LatestRequest();
    expect(await resolveLatest(latest, () => Promise.reject(new Error('404')))).toBeNull();
    expect(await resolveLatest(latest, () => Promise.resolve(''))).toBeNull();
    const pending = deferred<string>();
    const left = resolveLatest(latest, () => pending.promise);
    latest.cancel();
    pending.resolve('https://h/late.mp4');
    expect(await left).toBeNull();
  });
});

describe('small choices', () => {
  it('"Add clip to Record" offers inserting and appending only with content', () => {
    expect(addClipChoices(true)).toEqual({ preselected: 'insert', insertEnabled: true, appendEnabled: true });
    expect(addClipChoices(false)).toEqual({ preselected: 'new', insertEnabled: false, appendEnabled: false });
  });

  it('the newest sequence is the latest created, whatever its place in the list', () => {
    expect(newestSequence([{ id: 'a', createdAt: 5 }, { id: 'b', createdAt: 9 }, { id: 'c', createdAt: 7 }])?.id).toBe('b');
    expect(newestSequence([])).toBeNull();
  });
});
