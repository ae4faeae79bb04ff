import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest';
import type { AudioFileProbe } from '../core';
import {
  buildLocalTracks,
  cameraOfPath,
  countLine,
  EXTERNAL_AUDIO_ROLL,
  hasChanges,
  openingReport,
  rescanReport,
  timingFromName,
  type LocalRushCamera,
} from './localMultiview';

const NOW = 1_767_225_600_000;
const DAY = '/rushes/2025-03-04';

const probeOf = (startTcMs: number | null, extra: Partial<AudioFileProbe> = {}): AudioFileProbe => ({
  tracks: [{ trackIndex: 0, channels: 2 }],
  durationMs: 30_000,
  sampleRate: 48_000,
  startTcMs,
  tcString: null,
  fps: null,
  ...extra,
});

function camera(name: string, files: string[], disc?: string): LocalRushCamera {
  const base = disc ? `${DAY}/${name}/${disc}` : `${DAY}/${name}`;
  return { name, diskLabel: disc ?? null, files: files.map((f) => ({ path: `${base}/${f}`, name: f, size: 1 })) };
}

/** Probes answered from a table by file name; a missing entry fails like an unreadable file. */
function probes(table: Record<string, AudioFileProbe>) {
  const asked: string[] = [];
  const probe = async (path: string) => {
    asked.push(path);
    const name = path.split('/').pop() ?? '';
    const answer = table[name];
    if (!answer) throw `ffprobe exited with status 1 for ${name}`;
    return answer;
  };
  return { asked, deps: { probe, assetUrl: (p: string) => `asset://localhost/${encodeURIComponent(p)}`, now: () => NOW } };
}

let warn: MockInstance<typeof console.warn>;
beforeEach(() => {
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => warn.mockRestore());

describe('a clip timecode from its file name', () => {
  it.each([
    ['10-00-00-00_10-01-00-00_25.mov', 36_000_000, 60_000, 25, '10:00:00:00'],
    ['01-00-00-12_01-00-01-00_50.MP4', 3_600_240, 760, 50, '01:00:00:12'],
    ['10-00-00-00_10-00-10-00_extra_25.mxf', 36_000_000, 10_000, 25, '10:00:00:00'],
  ])('%s gives its start, duration and rate', (name, start, duration, fps, text) => {
    expect(timingFromName(name, NOW)).toMatchObject({ startTcMs: start, durationMs: duration, fps, tcString: text, dropFrame: false });
  });

  it.each([
    ['a start of zero', '00-00-00-00_00-01-00-00_25.mov'],
    ['a rate of zero', '10-00-00-00_10-01-00-00_0.mov'],
    ['a negative rate', '10-00-00-00_10-01-00-00_-25.mov'],
    ['an end before the start', '10-01-00-00_10-00-00-00_25.mov'],
    ['an end at the start', '10-00-00-00_10-00-00-00_25.mov'],
    ['two parts', '10-00-00-00_25.mov'],
    ['a camera name', 'A001_C002_25.mov'],
  ])('%s carries none', (_, name) => {
    expect(timingFromName(name, NOW)).toBeNull();
  });
});

describe('building tracks', () => {
  it('parses a named file without a probe and probes one whose name gives a start of zero', async () => {
    const { asked, deps } = probes({ '00-00-00-00_00-00-10-00_25.mov': probeOf(3_600_000, { fps: 24, durationMs: 9_000 }) });
    const built = await buildLocalTracks(
      [camera('A', ['10-00-00-00_10-01-00-00_25.mov', '00-00-00-00_00-00-10-00_25.mov'], 'DISC1')],
      deps,
    );
    expect(asked).toEqual([`${DAY}/A/DISC1/00-00-00-00_00-00-10-00_25.mov`]);
    const [track] = built.tracks;
    expect(track.playableClips.map((c) => [c.name, c.tc?.startTcMs, c.tc?.durationMs, c.tc?.fps, c.tc?.tcString])).toEqual([
      ['00-00-00-00_00-00-10-00_25.mov', 3_600_000, 9_000, 24, '01:00:00:00'],
      ['10-00-00-00_10-01-00-00_25.mov', 36_000_000, 60_000, 25, '10:00:00:00'],
    ]);
    expect(track).toMatchObject({ trackStartMs: 3_600_000, trackEndMs: 36_060_000, withTcCount: 2, totalCount: 2, transcodingCount: 0 });
    expect(track.clips[0]).toMatchObject({
      assetId: 'local:A:10-00-00-00_10-01-00-00_25.mov',
      cameraRoll: 'A',
      proxyUrl: `asset://localhost/${encodeURIComponent(`${DAY}/A/DISC1/10-00-00-00_10-01-00-00_25.mov`)}`,
      transcoding: false,
      tcError: null,
      vaultFile: null,
    });
    expect(built.pathByAssetId['local:A:10-00-00-00_10-01-00-00_25.mov']).toBe(`${DAY}/A/DISC1/10-00-00-00_10-01-00-00_25.mov`);
  });

  it('rejects the folder listing every file without a timecode, a failed probe among them', async () => {
    const { deps } = probes({ 'a.mov': probeOf(null), 'ok.mov': probeOf(1_000) });
    await expect(buildLocalTracks([camera('A', ['a.mov', 'ok.mov']), camera('B', ['b.mov'])], deps)).rejects.toBe(
      'Ingest rejected — 2 file(s) have no timecode. Every clip must carry a start timecode:\n• A/a.mov\n• B/b.mov',
    );
    expect(warn).toHaveBeenCalledWith('[multiview-local] probe failed for b.mov:', 'ffprobe exited with status 1 for b.mov');
  });

  it('puts external audio last as one track at 25 fps, skipping files without a BWF timecode', async () => {
    const { deps } = probes({
      'late.wav': probeOf(7_200_000, { fps: 48_000, tcString: '02:00:00:00' }),
      'early.wav': probeOf(3_600_040),
      'nobwf.wav': probeOf(null),
      'cam.mov': probeOf(1_000),
    });
    const built = await buildLocalTracks(
      [camera('External Audio', ['late.wav', 'early.wav', 'nobwf.wav', 'broken.wav']), camera('B', ['cam.mov']), camera('external_audio_2', ['x.wav'])],
      deps,
    );
    expect(built.tracks.map((t) => t.cameraRoll)).toEqual(['B', EXTERNAL_AUDIO_ROLL]);
    const audio = built.tracks[1];
    expect(audio.clips.map((c) => [c.name, c.assetId, c.tc?.fps, c.tc?.tcString])).toEqual([
      ['early.wav', 'local:ExternalAudio:early.wav', 25, '01:00:00:01'],
      ['late.wav', 'local:ExternalAudio:late.wav', 25, '02:00:00:00'],
    ]);
    expect(built.folderByRoll[EXTERNAL_AUDIO_ROLL]).toBe('External Audio');
    // Dropped files are still known, so a rescan does not call them new.
    expect(built.pathByAssetId['local:ExternalAudio:nobwf.wav']).toBe(`${DAY}/External Audio/nobwf.wav`);
    expect(warn).toHaveBeenCalledWith('[multiview-local] external audio nobwf.wav — no BWF TC, skipping');
    expect(warn).toHaveBeenCalledWith('[multiview-local] external-audio probe failed for broken.wav:', 'ffprobe exited with status 1 for broken.wav');
  });
});

const named = (i: number) => `10-00-0${i}-00_10-00-0${i + 1}-00_25.mov`;

describe('change reports', () => {
  it.each([
    ['inside the folder', `${DAY}/A/DISC/x.mov`, 'A'],
    ['inside it, with a trailing slash given', `${DAY}/A/x.mov`, 'A'],
    ['elsewhere, with a disc level', '/old/2025-03-04/B/DISC/x.mov', 'B'],
    ['elsewhere, too short for a third-last', 'C/x.mov', 'C'],
  ])('the camera of a path %s', (_, path, expected) => {
    expect(cameraOfPath(path, `${DAY}/`)).toBe(expected);
  });

  it('a first opening reports nothing; a file added since reports one new clip', async () => {
    const { deps } = probes({});
    const first = await buildLocalTracks([camera('A', [named(0)]), camera('B', [named(1)])], deps);
    expect(openingReport(first, [], DAY)).toBeNull();
    const seen = Object.values(first.pathByAssetId);
    expect(openingReport(first, seen, DAY)).toBeNull();

    const second = await buildLocalTracks([camera('A', [named(0), named(2)]), camera('B', [named(1)])], deps);
    expect(openingReport(second, seen, DAY)).toMatchObject({
      mode: 'info',
      newCameras: [],
      newFilesByCamera: { A: [named(2)] },
      totalNewFiles: 1,
      removedCameras: [],
      totalRemovedFiles: 0,
    });
  });

  it('a camera folder gone is reported as gone, its files not counted as removed files', async () => {
    const { deps } = probes({});
    const before = await buildLocalTracks([camera('A', [named(0), named(1)]), camera('B', [named(2), named(3)])], deps);
    const seen = Object.values(before.pathByAssetId);
    const after = await buildLocalTracks([camera('A', [named(0)]), camera('C', [named(4)])], deps);
    expect(openingReport(after, seen, DAY)).toMatchObject({
      newCameras: ['C'],
      newFilesByCamera: { C: [named(4)] },
      totalNewFiles: 1,
      removedCameras: ['B'],
      removedFilesByCamera: { A: [named(1)] },
      totalRemovedFiles: 1,
    });

    const rescan = rescanReport(before, [camera('A', [named(0)]), camera('C', [named(4)])]);
    expect(rescan).toMatchObject({
      mode: 'interactive',
      newCameras: ['C'],
      totalNewFiles: 1,
      removedCameras: ['B'],
      removedFilesByCamera: { A: [named(1)] },
      totalRemovedFiles: 1,
    });
    expect(rescan.pendingCameras.map((c) => c.name)).toEqual(['A', 'C']);
  });

  it('a rescan of an unchanged folder, external audio included, finds no differences', async () => {
    const { deps } = probes({ 'nobwf.wav': probeOf(null), 'a.wav': probeOf(5_000) });
    const cameras = [camera('A', [named(0)]), camera('External Audio', ['a.wav', 'nobwf.wav'])];
    const built = await buildLocalTracks(cameras, deps);
    expect(hasChanges(rescanReport(built, cameras))).toBe(false);
  });

  it.each([
    ['+', 1, 1, '+ 1 folder, 1 clip'],
    ['−', 2, 0, '− 2 folders, 0 clips'],
  ] as const)('%s %i folders %i clips', (sign, folders, clips, text) => {
    expect(countLine(sign, folders, clips)).toBe(text);
  });
});
