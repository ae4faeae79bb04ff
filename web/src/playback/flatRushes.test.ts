import { describe, expect, it } from 'vitest';
import type { AudioFileProbe } from '../core';
import { installFakeCore } from '../../test/fakeCore';
import { angleOfFileName, loadFlatRushes, NO_TIMECODE } from './flatRushes';

describe('angle of a rushes file name', () => {
  it.each([
    ['3.ISO take2.mp4', 'ISO 3'],
    ['3.ISO_take2.mp4', null],
    ['3.ISOLATED.mp4', null],
    ['1.main.mp4', 'Main'],
    ['7.MAIN-wide.mov', 'Main'],
    ['  12.iso.mov', 'ISO 12'],
    ['03.ISO.mp4', 'ISO 3'],
    ['ISO 3.mp4', null],
    ['x3.ISO.mp4', null],
    ['3ISO.mp4', null],
  ])('%j gives %j', (name, angle) => {
    expect(angleOfFileName(name)?.angle ?? null).toBe(angle);
  });
});

const probe = (startTcMs: number | null, audio: number, fps: number | null = 25, tcString: string | null = null): AudioFileProbe => ({
  tracks: Array.from({ length: audio }, (_, i) => ({ trackIndex: i, channels: 2 })),
  durationMs: 60_000,
  sampleRate: 48_000,
  startTcMs,
  tcString,
  fps,
});

describe('flat rushes loader', () => {
  it('builds angle tracks in angle order from the folder listing and the probes', async () => {
    const probes: Record<string, AudioFileProbe | 'fail'> = {
      '/r/10.ISO.mp4': probe(36_060_000, 1),
      '/r/2.ISO a.mp4': probe(36_000_000, 4, 23.976, '10:00:00:00'),
      '/r/2.ISO b.mp4': probe(36_120_000, 2, null),
      '/r/1.Main.mp4': probe(null, 2),
      '/r/sub/1.Main 2.mp4': 'fail',
      '/r/notes.mp4': probe(0, 1),
    };
    const core = installFakeCore({
      list_media_files: ({ folder }) =>
        Object.keys(probes).map((path) => ({ name: path.slice(path.lastIndexOf('/') + 1), path: path.replace('/r', folder) })),
      probe_audio_file: ({ url }) => {
        const answer = probes[url];
        if (answer === 'fail' || !answer) throw `ffprobe exited with status 1`;
        return answer;
      },
    });
    const progress: [number, number][] = [];
    const loaded = await loadFlatRushes('/r', (done, total) => progress.push([done, total]));

    expect(loaded.tracks.map((t) => t.cameraRoll)).toEqual(['Main', 'ISO 2', 'ISO 10']);
    expect(loaded.skipped).toEqual(['notes.mp4']);
    expect(loaded.noTc).toEqual(['1.Main 2.mp4', '1.Main.mp4']);
    expect(Object.fromEntries(loaded.audioTrackCountByRoll)).toEqual({ Main: 2, 'ISO 2': 4, 'ISO 10': 1 });
    expect(progress).toEqual([1, 2, 3, 4, 5, 6].map((n) => [n, 6]));
    // the probe reads the path itself, and never the unmatched file
    expect(core.calls.filter((c) => c.cmd === 'probe_audio_file').map((c) => c.args.url)).not.toContain('/r/notes.mp4');

    const main = loaded.tracks[0];
    expect(main.clips.map((c) => c.tcError)).toEqual([NO_TIMECODE, NO_TIMECODE]);
    expect(main.playableClips).toEqual([]);
    const iso2 = loaded.tracks[1];
    expect(iso2.playableClips.map((c) => [c.assetId, c.tc?.fps, c.tc?.tcString])).toEqual([
      ['local:ISO 2:2.ISO a.mp4', 23.976, '10:00:00:00'],
      // no rate from the probe: 25, and the start written at it
      ['local:ISO 2:2.ISO b.mp4', 25, '10:02:00:00'],
    ]);
    expect(loaded.pathByAssetId.get('local:ISO 2:2.ISO b.mp4')).toBe('/r/2.ISO b.mp4');
    expect(iso2.playableClips[0].proxyUrl).toBe('asset://localhost/' + encodeURIComponent('/r/2.ISO a.mp4'));
  });

  it('fails with the listing', async () => {
    installFakeCore({
      list_media_files: ({ folder }) => {
        throw `Not a folder: ${folder}`;
      },
    });
    await expect(loadFlatRushes('/gone')).rejects.toBe('Not a folder: /gone');
  });
});
