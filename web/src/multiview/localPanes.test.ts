import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore, settle } from '../../test/fakeCore';
import type { Track } from '../timeline/types';
import {
  LocalPanePreparer,
  missingTimecodeMessage,
  paneRequest,
  preparationLimit,
  progressText,
  type PaneRequest,
  type PreparationOutcome,
} from './localPanes';

afterEach(() => vi.restoreAllMocks());

function probeOf(timecode: string | null) {
  const tags: Record<string, string> = timecode ? { timecode } : {};
  return { streams: [{ codec_type: 'video', r_frame_rate: '25/1', tags }], format: { duration: '2' } };
}

/** The core's preparation commands: copies are held until the test lets them go. */
function fakeMedia(noTimecode: readonly string[] = [], broken: readonly string[] = []) {
  const held: (() => void)[] = [];
  let inFlight = 0;
  let peak = 0;
  const core = installFakeCore({
    fragment_mp4: async ({ src }) => {
      inFlight++;
      peak = Math.max(peak, inFlight);
      await new Promise<void>((resolve) => held.push(resolve));
      inFlight--;
      if (broken.includes(src)) throw `Fragmentation failed for ${src}`;
      return `/cache/${src.split('/').pop()}`;
    },
    ffprobe_file: ({ path }) => probeOf(noTimecode.includes(path) ? null : '10:00:00:00'),
  });
  const releaseAll = async () => {
    while (held.length > 0 || inFlight > 0) {
      held.splice(0).forEach((go) => go());
      await settle();
    }
  };
  return { core, held, releaseAll, peak: () => peak };
}

function recorder(limit = 4) {
  const outcomes: { outcome: PreparationOutcome; key: string }[] = [];
  const busyWhenTold: boolean[] = [];
  const preparer: LocalPanePreparer = new LocalPanePreparer({
    limit,
    onOutcome: (outcome, key) => {
      outcomes.push({ outcome, key });
      busyWhenTold.push(preparer.busy);
    },
  });
  return { preparer, outcomes, busyWhenTold };
}

const request = (key: string, rolls: Record<string, string[]>): PaneRequest => ({
  key,
  rolls: Object.entries(rolls).map(([roll, paths]) => ({ roll, paths })),
});

describe('local pane preparation', () => {
  it('rejects the whole ingest naming each file without a timecode by its full path', async () => {
    const media = fakeMedia(['/day/B/B002.mov', '/day/C/take 1, alt.mov', '/day/C/take 2.mov']);
    const { preparer, outcomes } = recorder();
    preparer.request(
      request('k', { A: ['/day/A/A001.mov'], B: ['/day/B/B001.mov', '/day/B/B002.mov'], C: ['/day/C/take 1, alt.mov', '/day/C/take 2.mov'] }),
      false,
    );
    await media.releaseAll();
    await vi.waitFor(() => expect(outcomes).toHaveLength(1));
    // A name holding ", " is still one file.
    expect(outcomes[0].outcome).toEqual({ kind: 'missing-timecode', files: ['/day/B/B002.mov', '/day/C/take 1, alt.mov', '/day/C/take 2.mov'] });
    expect(missingTimecodeMessage(['/day/B/B002.mov', '/day/C/C001.mov'])).toBe(
      'Ingest rejected — 2 file(s) have no timecode. Every clip must carry a start timecode:\n• /day/B/B002.mov\n• /day/C/C001.mov',
    );
  });

  it('skips a camera that fails otherwise, and fails when no camera is left', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const media = fakeMedia([], ['/day/B/B001.mov', '/day/C/C001.mov']);
    const { preparer, outcomes } = recorder();
    preparer.request(request('one', { A: ['/day/A/A001.mov'], B: ['/day/B/B001.mov'] }), false);
    await media.releaseAll();
    await vi.waitFor(() => expect(outcomes).toHaveLength(1));
    expect(outcomes[0].outcome).toMatchObject({ kind: 'panes', panes: { labels: ['A'], startTcMs: [[36_000_000]], paths: [['/day/A/A001.mov']] } });
    expect(errors).toHaveBeenCalledWith('[R6] camera "B" build failed:', 'Fragmentation failed for /day/B/B001.mov');

    preparer.request(request('two', { C: ['/day/C/C001.mov'] }), true);
    await media.releaseAll();
    await vi.waitFor(() => expect(outcomes).toHaveLength(2));
    expect(outcomes[1]).toEqual({ outcome: { kind: 'failed' }, key: 'two' });
  });

  it('builds the selection made during a preparation once it ends, and nothing for panes it has', async () => {
    const media = fakeMedia();
    const { preparer, outcomes, busyWhenTold } = recorder();
    preparer.request(request('A', { A: ['/day/A/A001.mov'] }), false);
    await vi.waitFor(() => expect(media.held).toHaveLength(1));
    // Changed twice while the first runs: only the newest is built afterwards.
    preparer.request(request('A|B', { A: ['/day/A/A001.mov'], B: ['/day/B/B001.mov'] }), false);
    preparer.request(request('A|C', { A: ['/day/A/A001.mov'], C: ['/day/C/C001.mov'] }), false);
    await media.releaseAll();
    await vi.waitFor(() => expect(outcomes).toHaveLength(2));
    expect(outcomes.map((o) => o.key)).toEqual(['A', 'A|C']);
    // Each outcome is told with the preparation over, so the owner can take its overlay down.
    expect(busyWhenTold).toEqual([false, false]);
    expect(outcomes[1].outcome).toMatchObject({ kind: 'panes', panes: { labels: ['A', 'C'] } });

    const calls = media.core.calls.length;
    preparer.request(request('A|C', { A: ['/day/A/A001.mov'], C: ['/day/C/C001.mov'] }), true);
    expect(media.core.calls).toHaveLength(calls);
    // The player lost its panes: the same cameras are prepared again.
    preparer.request(request('A|C', { A: ['/day/A/A001.mov'], C: ['/day/C/C001.mov'] }), false);
    await media.releaseAll();
    await vi.waitFor(() => expect(outcomes).toHaveLength(3));
  });

  it('shares one bound on core calls across every camera', async () => {
    const media = fakeMedia();
    const { preparer, outcomes } = recorder(4);
    const files = (roll: string) => [1, 2, 3].map((n) => `/day/${roll}/${roll}00${n}.mov`);
    preparer.request(request('k', { A: files('A'), B: files('B'), C: files('C') }), false);
    await vi.waitFor(() => expect(media.held).toHaveLength(4));
    await settle();
    expect(media.held).toHaveLength(4);
    await media.releaseAll();
    await vi.waitFor(() => expect(outcomes).toHaveLength(1));
    expect(media.peak()).toBe(4);
  });
});

describe('pane requests and texts', () => {
  const clip = (id: string) => ({ assetId: id }) as Track['playableClips'][number];
  const track = (roll: string, ids: string[]) => ({ cameraRoll: roll, playableClips: ids.map(clip) }) as Track;

  it('keys and lists the picture cameras, leaving out sound rolls and clips without a path', () => {
    const ordered = [track('B', ['b1', 'b2']), track('Sound', ['s1']), track('A', ['a1']), track('C', ['c1'])];
    const paths = { b1: '/d/B/b1.mov', b2: '/d/B/b2.mov', s1: '/d/S/s1.wav', a1: '/d/A/a1.mov' };
    expect(paneRequest(ordered, paths)).toEqual({
      key: 'B@0#b1,b2|A@0#a1|C@0#c1',
      rolls: [
        { roll: 'B', paths: ['/d/B/b1.mov', '/d/B/b2.mov'] },
        { roll: 'A', paths: ['/d/A/a1.mov'] },
      ],
    });
  });

  it.each([
    [undefined, 8],
    [0, 8],
    [2, 4],
    [6, 6],
    [32, 12],
  ])('with %s logical processors at most %d core calls', (cores, limit) => {
    expect(preparationLimit(cores)).toBe(limit);
  });

  it.each([
    [{ stage: 'fragmenting', done: 2, total: 5 }, 'Fragmenting & probing — 40% (2/5)'],
    [{ stage: 'building-runs', done: 0, total: 0 }, 'Building runs…'],
    [{ stage: 'preparing-audio', done: 1, total: 3 }, 'Preparing audio — 33% (1/3)'],
  ] as const)('%j reads %j', (progress, text) => {
    expect(progressText(progress)).toBe(text);
  });
});
