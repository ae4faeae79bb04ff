import { get } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import { SoloController, type SoloEngineLike } from './soloController';

function fakeEngine() {
  const calls: string[] = [];
  const engine: SoloEngineLike = {
    resume: () => calls.push('resume'),
    setVolume: () => undefined,
    select: async (url, ch, chR, manifest) => {
      calls.push(`select ${url} ${ch} ${chR}${manifest ? ' +manifest' : ''}`);
    },
    clear: () => calls.push('clear'),
    play: () => calls.push('play'),
    pause: () => calls.push('pause'),
    seek: () => calls.push('seek'),
    destroy: () => calls.push('destroy'),
  };
  return { engine, calls };
}

function deferred() {
  let resolve!: (url: string) => void;
  let reject!: (err: unknown) => void;
  const promise = new Promise<string>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const angles = [
  { cameraRoll: 'A', playableClips: [{ assetId: 'a0', proxyUrl: 'https://store/a0.mp4' }] },
  {
    cameraRoll: 'B',
    playableClips: [
      { assetId: 'b0', proxyUrl: 'https://store/b0.mp4' },
      { assetId: 'b1', proxyUrl: '' },
    ],
  },
];

function rig() {
  const { engine, calls } = fakeEngine();
  const asked: { assetId: string; answer: ReturnType<typeof deferred> }[] = [];
  const solo = new SoloController({
    engine,
    refreshClipUrl: (assetId) => {
      const answer = deferred();
      asked.push({ assetId, answer });
      return answer.promise;
    },
  });
  solo.update({ angles, currentAngle: 0, currentClip: 0 });
  calls.length = 0;
  return { solo, calls, asked };
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('solo controller', () => {
  it('a lit chip chosen again switches the solo off and gives the Source its sound back', async () => {
    const { solo, calls, asked } = rig();
    solo.toggle({ roll: 'B', ch: 2, chR: null });
    expect(get(solo.state)).toMatchObject({ solo: { roll: 'B', ch: 2, chR: null }, sourceVolume: 0 });
    asked[0].answer.resolve('https://signed/b0.mp4');
    await flush();
    expect(calls).toEqual(['resume', 'clear', 'select https://signed/b0.mp4 2 null', 'pause']);
    solo.update({ playing: true });
    expect(calls.at(-1)).toBe('play');
    solo.toggle({ roll: 'B', ch: 2, chR: null });
    expect(get(solo.state)).toMatchObject({ solo: null, sourceVolume: 1 });
    expect(calls.at(-1)).toBe('clear');
    // The same asset is not resolved again.
    solo.choose({ roll: 'B', ch: 3, chR: null });
    solo.choose({ roll: 'B', ch: 3, chR: null });
    expect(get(solo.state).solo).toEqual({ roll: 'B', ch: 3, chR: null });
    expect(calls.at(-2)).toBe('select https://signed/b0.mp4 3 null');
    expect(asked).toHaveLength(1);
  });

  it('plays no solo in review mode, and the Source keeps the master volume', async () => {
    const { solo, calls, asked } = rig();
    solo.update({ masterVolume: 0.6 });
    solo.toggle({ roll: 'B', ch: 0, chR: 1 });
    asked[0].answer.resolve('');
    await flush();
    expect(calls.at(-2)).toBe('select https://store/b0.mp4 0 1');
    solo.update({ review: true });
    expect(calls.at(-1)).toBe('clear');
    expect(get(solo.state)).toMatchObject({ sourceVolume: 0.6, solo: { roll: 'B', ch: 0, chR: 1 } });
  });

  it('keeps only the newest address resolution; a failure falls back to the proxy', async () => {
    const { solo, calls, asked } = rig();
    solo.toggle({ roll: 'B', ch: 0, chR: null });
    // The Source moves on before the first answer: clip index 1 of angle A has no clip,
    // so the solo angle's clip by index is b1.
    solo.update({ currentClip: 1 });
    expect(asked.map((a) => a.assetId)).toEqual(['b0', 'b1']);
    asked[1].answer.reject(new Error('gone'));
    await flush();
    asked[0].answer.resolve('https://signed/b0-late.mp4');
    await flush();
    expect(calls.filter((c) => c.startsWith('select'))).toEqual([]);
    expect(get(solo.state).url).toBeNull();

    solo.update({ currentClip: 0 });
    asked[2].answer.reject(new Error('gone'));
    await flush();
    expect(calls.filter((c) => c.startsWith('select'))).toEqual(['select https://store/b0.mp4 0 null']);
  });

  it('passes Source seeks on, and nothing after leaving', async () => {
    const { solo, calls, asked } = rig();
    solo.toggle({ roll: 'A', ch: 1, chR: null });
    solo.seek();
    solo.destroy();
    asked[0].answer.resolve('https://signed/a0.mp4');
    await flush();
    solo.seek();
    expect(calls).toEqual(['resume', 'clear', 'seek', 'destroy']);
  });
});
