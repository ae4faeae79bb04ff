import { describe, expect, it } from 'vitest';
import { cameraClip, cameraTrack } from '../../test/cameraTracks.mjs';
import {
  aafDocument,
  aafDurationText,
  aafFileName,
  aafFps,
  aafProposedPath,
  defaultSequenceName,
  noCoverageText,
  sceneCoverage,
  skippedScenesText,
  type AafScene,
} from './aafDocument';

const H = 3_600_000;

// Camera A: A001 from 10:00:00 for 60 s, a gap, A002 from 10:02:00 for 60 s.
const A = cameraTrack('A', [cameraClip('A', 'A001', 10 * H, 60_000), cameraClip('A', '', 10 * H + 120_000, 60_000)]);
const B = cameraTrack('B', [cameraClip('B', 'B001', 11 * H, 60_000)]);
const scene = (id: string, inTcMs: number | null, outTcMs: number | null, name?: string): AafScene => ({ id, inTcMs, outTcMs, name });

describe('scenes the source camera covers', () => {
  it('writes two scenes as the golden document, keys in order', () => {
    const { covered } = sceneCoverage(
      [scene('1', 10 * H + 2_500, 10 * H + 12_000, 'Kitchen'), scene('2', 10 * H + 125_000, 10 * H + 130_040)],
      [B, A],
      'A',
    );
    expect(JSON.stringify(aafDocument('Rough cut 2025-03-04', 25, covered))).toBe(
      '{"name":"Rough cut 2025-03-04","fps":25,"selects":[' +
        '{"trackLabel":"A","diskLabel":"A","clipName":"Kitchen","sourceTC":"01:00:00:00","fps":25,"inTime":2.5,"outTime":12,"note":""},' +
        '{"trackLabel":"A","diskLabel":"A","clipName":"Clip","sourceTC":"01:00:00:00","fps":25,"inTime":5,"outTime":10.04,"note":""}]}',
    );
  });

  it('skips a scene whose in point falls in a gap, and one on a clip that cannot play', () => {
    const playableFirstOnly = cameraTrack('A', A.clips, [A.clips[0]]);
    const scenes = [scene('1', 10 * H, 10 * H + 5_000), scene('2', 10 * H + 90_000, 10 * H + 150_000), scene('3', 10 * H + 125_000, 10 * H + 126_000)];
    const inGap = sceneCoverage(scenes, [A], 'A');
    expect(inGap.covered.map((c) => c.scene.id)).toEqual(['1', '3']);
    expect(inGap.usable.length - inGap.covered.length).toBe(1);
    expect(skippedScenesText(1)).toBe('1 scene skipped — not covered by the source camera.');
    expect(skippedScenesText(2)).toBe('2 scenes skipped — not covered by the source camera.');
    expect(sceneCoverage(scenes, [playableFirstOnly], 'A').covered.map((c) => c.scene.id)).toEqual(['1']);
  });

  it('takes a clip from its first frame up to, not including, its end', () => {
    const at = (inTcMs: number) => sceneCoverage([scene('x', inTcMs, inTcMs + 1_000)], [A], 'A').covered.length;
    expect([at(10 * H - 1), at(10 * H), at(10 * H + 59_999), at(10 * H + 60_000)]).toEqual([0, 1, 1, 0]);
  });

  it('leaves out scenes without both marks or without length, and sums the rest', () => {
    const coverage = sceneCoverage(
      [scene('1', null, 10 * H), scene('2', 10 * H, 10 * H), scene('3', 10 * H, 10 * H + 65_000), scene('4', 11 * H, 12 * H + 120_000)],
      [A],
      'A',
    );
    expect(coverage.usable.map((s) => s.id)).toEqual(['3', '4']);
    expect(aafDurationText(coverage.totalMs)).toBe('1h 3m 5s');
  });

  it('names the camera that covers nothing, or asks for one', () => {
    const scenes = [scene('1', 10 * H, 10 * H + 1_000)];
    const onB = sceneCoverage(scenes, [A, B], 'B');
    expect(onB.covered).toEqual([]);
    expect(noCoverageText(onB.sourceTrack)).toBe('No scenes overlap B. Pick a different audio-source camera and try again.');
    for (const roll of [null, 'C']) {
      const none = sceneCoverage(scenes, [A, B], roll);
      expect(noCoverageText(none.sourceTrack)).toBe('Pick an audio-source camera before exporting.');
    }
  });
});

describe('document values', () => {
  it.each([
    [23.976, 24],
    [0.4, 1],
    [29.97, 30],
    [Number.NaN, 25],
  ])('a rate of %s is written as %i', (fps, written) => {
    expect(aafFps(fps)).toBe(written);
    const { covered } = sceneCoverage([scene('1', 10 * H, 10 * H + 1_000)], [A], 'A');
    expect(aafDocument('x', fps, covered).selects[0].fps).toBe(written);
  });

  it('never writes a negative time', () => {
    const covered = [{ scene: scene('1', 10 * H - 500, 10 * H + 1_000), source: { roll: 'A', clipName: 'A001', clipStartMs: 10 * H } }];
    expect(aafDocument('x', 25, covered).selects[0]).toMatchObject({ inTime: 0, outTime: 1 });
  });

  it.each([
    ['Cut: A/B', 'Cut_ A_B.aaf'],
    ['final.AAF', 'final.AAF'],
    ['final.aaf', 'final.aaf'],
    ['Rough cut 2025-03-04', 'Rough cut 2025-03-04.aaf'],
    ['Día 1 *"<>|?\\', 'D_a 1 _______.aaf'],
    ['take.aaf ', 'take.aaf .aaf'],
  ])('the name %j is saved as %j', (name, file) => {
    expect(aafFileName(name)).toBe(file);
  });

  it.each([
    ['/home/u/Desktop/', '/home/u/Desktop/Cut.aaf'],
    ['/home/u/Desktop', '/home/u/Desktop/Cut.aaf'],
    ['/', '/Cut.aaf'],
  ])('proposes %s joined with one "/"', (folder, path) => {
    expect(aafProposedPath(folder, 'Cut.aaf')).toBe(path);
  });

  it.each([
    [3_725_000, '1h 2m 5s'],
    [65_000, '1m 5s'],
    [59_999, '59s'],
    [3_600_000, '1h 0m 0s'],
    [0, '0s'],
  ])('%i ms lasts %s', (ms, text) => {
    expect(aafDurationText(ms)).toBe(text);
  });

  it('names the sequence after the day in UTC', () => {
    expect(defaultSequenceName(new Date('2025-03-04T23:30:00-05:00'))).toBe('Rough cut 2025-03-05');
  });
});
