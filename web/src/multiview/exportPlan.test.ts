import '../../test/pageGlobals';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { cameraClip } from '../../test/cameraTracks.mjs';
import { buildTrack } from '../timeline/placement';
import { parseTimecode } from '../timeline/timecode';
import type { Clip } from '../timeline/types';
import { EXPORT_SETTINGS_KEY, readExportSettings, readWatermark, saveBitrate } from './exportSettings';
import {
  NO_PROGRESS,
  buildPanes,
  bundlePlan,
  dailiesRefusal,
  exportFileName,
  exportRange,
  layoutName,
  localRenderRequest,
  lutForRender,
  paneSegments,
  quadCameraName,
  readEncoderMessage,
  readLocalLine,
  remoteRenderRequest,
  renderPhaseUpdate,
  rushUploadPlan,
  skippingText,
  type ExportRequest,
  type RenderProgress,
} from './exportPlan';
import { addWatermarkPreset, markWatermarkUsed } from './watermarkPresets';

const tc = (text: string, fps = 25) => parseTimecode(text, fps);

/** A clip of `roll` with a proxy and a file, `durationMs` long from `start`. */
function clip(roll: string, name: string, start: number, durationMs: number, fps = 25): Clip {
  const c = cameraClip(roll, name, start, durationMs);
  return { ...c, proxyUrl: `asset://localhost/${roll}/${name}`, tc: { ...c.tc!, fps } };
}

const track = (roll: string, clips: Clip[]) => buildTrack(roll, clips, (c) => c.proxyUrl !== null);
const pathOf = (c: Clip) => `/rushes/2025-03-04/${c.cameraRoll}/${c.name}`;
/** Segments as [kind, source start, duration], seconds to the millisecond. */
const shape = (segments: { clip: Clip | null; sourceStartSec: number; durationSec: number }[]) =>
  segments.map((s) => [s.clip ? s.clip.name : 'gap', +s.sourceStartSec.toFixed(3), +s.durationSec.toFixed(3)]);

describe('pane segments', () => {
  const IN = tc('10:00:00:00');
  const OUT = tc('10:00:10:00');

  it('a scene over a clip starting 2 s in opens with a 2 s gap, then the clip from its start', () => {
    const pane = paneSegments(track('A', [clip('A', 'a.mov', tc('10:00:02:00'), 20_000)]), IN, OUT);
    expect(shape(pane.segments)).toEqual([
      ['gap', 0, 2],
      ['a.mov', 0, 8],
    ]);
    expect(pane.sourceStartSec).toBe(tc('10:00:02:00') / 1000);
  });

  it.each([
    ['first clip 60 ms after in: no gap', [[60, 20_000]], ['a']],
    ['first clip 61 ms after in: a gap', [[61, 20_000]], ['gap', 'a']],
    ['clips 1 ms apart: none between', [[0, 4_000], [4_001, 20_000]], ['a', 'b']],
    ['clips 2 ms apart: one between', [[0, 4_000], [4_002, 20_000]], ['a', 'gap', 'b']],
  ])('%s', (_, spans, kinds) => {
    const clips = spans.map(([at, length], i) => clip('A', 'ab'[i], IN + at, length));
    const pane = paneSegments(track('A', clips), IN, OUT);
    expect(pane.segments.map((s) => s.clip?.name ?? 'gap')).toEqual(kinds);
  });

  it('10 s of timecode at 23.976 fps is 10.01 s of media; a camera without a clip is one gap', () => {
    const slow = paneSegments(track('A', [clip('A', 'a.mov', IN - 5_000, 60_000, 23.976)]), IN, OUT);
    expect(slow.segments).toHaveLength(1);
    expect(slow.segments[0].durationSec).toBeCloseTo(10.01, 2);
    expect(slow.segments[0].sourceStartSec).toBeCloseTo(5.005, 3);
    expect(shape(paneSegments(track('B', []), IN, OUT).segments)).toEqual([['gap', 0, 10]]);
  });

  it('an unknown camera stops the export by name', () => {
    expect(() => buildPanes([track('A', [])], ['A', 'Z'], IN, OUT)).toThrow('Camera "Z" not found.');
  });
});

describe('names', () => {
  it('the quad takes the first "0_Quad (n)" no camera uses', () => {
    expect(quadCameraName(['A', '0_Quad', '0_Quad (1)'])).toBe('0_Quad (2)');
    expect(quadCameraName(['A'])).toBe('0_Quad');
  });

  it.each([
    [{ name: '', inTcMs: tc('10:20:30:00') }, 'dailies', 'P_1_2025-03-04_102030.mp4'],
    [{ name: ' Take: 3 ', inTcMs: 0 }, 'local_bundle', 'P_1_2025-03-04_Take_ 3.mov'],
    [null, 'local', 'P_1_2025-03-04_All clips.mov'],
  ] as const)('scene %o to %s is %s', (scene, destination, expected) => {
    expect(exportFileName('P/1', '2025-03-04', scene, destination)).toBe(expected);
  });

  it.each([
    [2, '1×2'],
    [6, '2×3'],
    [10, '10-up'],
  ])('%i panes are laid out %s', (panes, name) => {
    expect(layoutName(panes)).toBe(name);
  });
});

describe('settings', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    [50, 100],
    [25000, 20000],
    ['x', 1500],
    [2499.6, 2500],
  ])('a stored bitrate of %o reads as %i', (stored, kbps) => {
    localStorage.setItem(EXPORT_SETTINGS_KEY, JSON.stringify({ videoBitrateKbps: stored, watermarkEnabled: 'yes' }));
    expect(readExportSettings()).toEqual({ videoBitrateKbps: kbps, watermarkEnabled: true, watermarkOwner: '' });
  });

  it('saving the bitrate keeps the watermark; a blank owner proposes the last used preset', () => {
    localStorage.setItem(EXPORT_SETTINGS_KEY, JSON.stringify({ watermarkEnabled: false, watermarkOwner: '' }));
    expect(saveBitrate(Number.NaN)).toBe(1500);
    markWatermarkUsed(addWatermarkPreset('Acme Pictures').id);
    expect(readWatermark()).toEqual({ enabled: false, owner: 'Acme Pictures' });
    expect(JSON.parse(localStorage.getItem(EXPORT_SETTINGS_KEY)!)).toEqual({
      videoBitrateKbps: 1500,
      watermarkEnabled: false,
      watermarkOwner: '',
    });
  });
});

describe('render progress', () => {
  it('local: an encoded time reaching the expected one stretches it to 1.2×', () => {
    let p: RenderProgress = NO_PROGRESS;
    for (const line of ['expected_output_us=10000000', 'out_time_us=10000000']) {
      const read = readLocalLine(p, line);
      if (read.kind === 'progress') p = read.progress;
    }
    expect(p.expectedSec).toBe(12);
    expect(p.percent).toBe(83);
    expect(readLocalLine(p, 'complete')).toEqual({ kind: 'complete' });
  });

  it('remote: an encoder line gives the percentage, speed and time left', () => {
    const p = readEncoderMessage({ ...NO_PROGRESS, expectedSec: 125 }, 'frame=1562 time=00:01:02.50 bitrate=1.0kbits/s speed=2x');
    expect(renderPhaseUpdate(p)).toEqual({ percent: 50, detail: '1:02 encoded · 2.00× · ETA 0:31' });
    const done = readEncoderMessage(p, 'fps=48.3 time=00:02:05.00 speed=2.1x');
    expect(renderPhaseUpdate(done)).toEqual({ percent: 99, detail: '2:05 encoded · 48.3 fps · 2.10×' });
  });
});

describe('what goes to Dailies and into a bundle', () => {
  const IN = tc('10:00:05:00');
  const OUT = tc('10:01:00:00');
  const a = clip('A', 'c.mp4', tc('10:00:00:00'), 20_000);
  const b = clip('A', 'd.mov', tc('10:00:30:00'), 10_000);
  const late = clip('A', 'e.mp4', OUT, 5_000);
  const tracks = [track('A', [a, b, late])];

  it('a day that is no date is refused by name', () => {
    expect(dailiesRefusal('Day 1')).toBe('Upload to Dailies needs a YYYY-MM-DD shoot day (got "Day 1").');
    expect(dailiesRefusal('2025-03-04')).toBeNull();
  });

  it('a clip Dailies lists already is skipped and counted; one outside [in, out) is not taken', () => {
    const existing = new Map([['A', new Set(['10-00-00-00_10-00-20-00_25'])]]);
    const plan = rushUploadPlan(tracks, ['A'], IN, OUT, existing, '2125-03-04', pathOf);
    expect(plan).toEqual({ files: [{ srcPath: pathOf(b), name: '2025-03-04/A/d.mov' }], skipped: 1 });
    expect(skippingText(plan.skipped)).toBe('Skipping 1 clip already on Dailies…');
  });

  it('a clip inside the range is copied; one across in is cut at in and named after it', () => {
    expect(bundlePlan(tracks, ['A'], IN, OUT, '2025-03-04', pathOf)).toEqual([
      {
        kind: 'slice',
        src: pathOf(a),
        relName: '2025-03-04/A/c_10-00-05-00.mp4',
        sliceStartSec: 5,
        sliceDurationSec: 15,
        outTimecode: '10:00:05:00',
      },
      { kind: 'copy', src: pathOf(b), relName: '2025-03-04/A/d.mov' },
    ]);
  });
});

describe('render requests', () => {
  beforeEach(() => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  const request: ExportRequest = {
    selectedRolls: ['B', 'A'],
    inTcMs: tc('10:00:00:00'),
    outTcMs: tc('10:00:10:00'),
    watermarkText: 'Acme',
    tcSource: { paneIndex: 1 },
    fps: null,
    audioChannels: [
      { track: 0, ch: 0 },
      { track: 0, ch: 1 },
    ],
    audioPaneIndex: 7,
    destination: 'local_bundle',
    burnInCameraNames: true,
    burnInLutId: 'lut-1',
    videoEncoder: 'auto',
    videoBitrateKbps: 1500,
  };
  const a = clip('A', 'a.mov', tc('09:59:58:00'), 30_000);
  const b = clip('B', 'b.mov', tc('10:00:01:00'), 30_000);
  const tracks = [track('A', [a]), track('B', [b])];
  const panes = buildPanes(tracks, request.selectedRolls, request.inTcMs, request.outTcMs);
  const setting = { outputPath: '/out/q.mov', cameraCorner: 'tl', tcCorner: 'br', sourceFps: 25 } as const;

  it('remote: the chosen pane times the burn-in, the audio pane is clamped, the look goes by name', () => {
    const r = remoteRenderRequest(request, panes, setting, { filter: 'sepia(0.3)', name: 'Warm' });
    expect(r).toMatchObject({
      durationSec: 10,
      burnTcStartSec: tc('09:59:58:00') / 1000 + 2,
      containerTcStartSec: 36000,
      audioPaneIndex: 1,
      outputFps: 25,
      watermarkText: 'Acme',
      burnInLutFilter: 'sepia(0.3)',
      burnInLutName: 'Warm',
      audioBitrateKbps: 192,
    });
    expect(r.panes.map((p) => [p.label, p.segments.map((s) => s.url)])).toEqual([
      ['B', ['', b.proxyUrl]],
      ['A', [a.proxyUrl]],
    ]);
  });

  it('a look whose filter the render does not take goes out as none', () => {
    expect(lutForRender({ name: 'Odd', filter: 'url(#x) blur(2px)' })).toBeNull();
    expect(console.warn).toHaveBeenCalledWith(expect.stringContaining('[export] look "Odd"'));
    expect(lutForRender({ name: 'Warm', filter: 'sepia(0.3)' })).toEqual({ name: 'Warm', filter: 'sepia(0.3)' });
  });

  it('local: files on disk, no watermark or look, and an unknown file stops it', () => {
    const local = { tracks, pathByAssetId: { [a.assetId]: '/r/a.mov', [b.assetId]: '/r/b.mov' } };
    const r = localRenderRequest(request, panes, setting, local, 'job-1');
    expect(r.panes[0].segments.map((s) => s.path)).toEqual(['', '/r/b.mov']);
    expect(r).not.toHaveProperty('watermarkText');
    expect(r).not.toHaveProperty('burnInLutFilter');
    expect(r).toMatchObject({ audioMode: 'single-source', jobId: 'job-1' });
    expect(() => localRenderRequest(request, panes, setting, { tracks, pathByAssetId: {} }, 'j')).toThrow(
      `No on-disk path for camera "B" / clip ${b.assetId}.`,
    );
  });

  it('without marks the range is the ticked cameras\' span', () => {
    expect(exportRange(null, null, tracks, ['A', 'B'])).toEqual({
      inTcMs: tc('09:59:58:00'),
      outTcMs: tc('10:00:31:00'),
      kind: 'full overlap',
    });
    expect(exportRange(5, 5, tracks, [])).toBeNull();
  });
});
