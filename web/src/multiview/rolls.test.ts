import { describe, expect, it } from 'vitest';
import { isAudioRoll, isExternalAudioRoll, mergeAudioTracks, monitorLabel } from './rolls';

describe('roll kinds', () => {
  it.each([
    ['SND', true, false],
    ['Sound', true, false],
    ['boom audio', true, false],
    ['External-Audio', true, true],
    ['ExternalAudio', true, true],
    ['external audio', true, true],
    ['External  Audio', true, false],
    ['A', false, false],
    ['Externals', false, false],
  ])('%j: audio %s, external %s', (roll, audio, external) => {
    expect(isAudioRoll(roll)).toBe(audio);
    expect(isExternalAudioRoll(roll)).toBe(external);
  });
});

describe('monitor label', () => {
  const panes = ['A', 'B', 'C'];
  it.each([
    [{ roll: 'B' }, 'B (slot 2)'],
    [{ roll: 'D' }, 'D (unselected)'],
    [{ roll: 'External Audio' }, 'Audio · External Audio'],
    [{ roll: 'A', ch: 1 }, 'A (slot 1) · ch 2'],
    [{ roll: 'External Audio', track: 0 }, 'Audio · External Audio · track 1'],
    [{ roll: 'External Audio', track: 2, ch: 0 }, 'Audio · External Audio · track 3 · ch 1'],
  ])('%j → %j', (monitor, label) => {
    expect(monitorLabel(monitor, panes)).toBe(label);
  });
});

describe('external recorder tracks', () => {
  it('lists each track once with the widest channel count, in index order', () => {
    const files = [
      { tracks: [{ trackIndex: 1, channels: 2 }, { trackIndex: 0, channels: 1 }] },
      { tracks: [] },
      { tracks: [{ trackIndex: 1, channels: 8 }, { trackIndex: 3, channels: 2 }] },
      { tracks: [{ trackIndex: 1, channels: 4 }] },
    ];
    expect(mergeAudioTracks(files)).toEqual([
      { trackIndex: 0, channels: 1 },
      { trackIndex: 1, channels: 8 },
      { trackIndex: 3, channels: 2 },
    ]);
  });
});
