import '../../test/pageGlobals';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { get } from 'svelte/store';
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cameraClip } from '../../test/cameraTracks.mjs';
import { exportCommands, type ExportScript } from '../../test/fakeExportCore.mjs';
import { folderCommands } from '../../test/fakeFolderCore.mjs';
import { fakeKeyring, installFakeCore } from '../../test/fakeCore';
import { emitCoreEvent } from '../../test/pageGlobals';
import { patternBytes } from '../../test/platform';
import { useUploadsStandIn } from '../../test/platform/uploadsStandIn';
import { signedInIdToken } from '../../test/platform/idToken';
import { until } from '../../test/platform/until';
import { cancelExport } from '../core';
import { clearExportHistory, confirmSend, cancelRunningExport, dismissExport, exportHistory, exportProgress } from '../jobs/exports';
import { buildTrack } from '../timeline/placement';
import { parseTimecode } from '../timeline/timecode';
import type { Clip } from '../timeline/types';
import { EXPORT_AUDIO_CHANNELS, type ExportRequest } from './exportPlan';
import { exportRunning, runMulticamExport, type ExportContext } from './exportRun';
import { FLOW_CAPTURE_SETTINGS_KEY } from './flowCapture';
import { addWatermarkPreset, WATERMARK_LAST_USED_KEY } from './watermarkPresets';

const signedIn = vi.hoisted(() => ({ token: 'id-token-1' }));
vi.mock('../signin/firebase', () => ({ currentIdToken: async () => signedIn.token }));

const standIn = useUploadsStandIn();
const roots: string[] = [];
afterAll(() => roots.forEach((r) => rmSync(r, { recursive: true, force: true })));

const tc = (text: string) => parseTimecode(text, 25);
const NOW = new Date(2026, 2, 4, 14, 5, 9);

/** B's clip is named by its Dailies key, as the stand-in lists an uploaded file it has read the timing of. */
const D = '10-00-06-00_10-00-16-00_25.mov';

/** A shoot-day folder on disk: camera A's c.mp4 from 10:00:00:00 (20 s), B's clip D from 10:00:06:00 (10 s). */
function localShootDay() {
  const root = mkdtempSync(join(tmpdir(), 'velkora-export-'));
  roots.push(root);
  const files: Record<string, string> = {};
  const clips: Clip[] = [
    ['A', 'c.mp4', '10:00:00:00', 20_000],
    ['B', D, '10:00:06:00', 10_000],
  ].map(([roll, name, start, length], i) => {
    const path = join(root, 'rushes', '2025-03-04', String(roll), String(name));
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, patternBytes(2000 + i * 500));
    const clip = { ...cameraClip(String(roll), String(name), tc(String(start)), Number(length)), proxyUrl: `asset://localhost/${name}` };
    files[clip.assetId] = path;
    return clip;
  });
  const tracks = ['A', 'B'].map((roll) => buildTrack(roll, clips.filter((c) => c.cameraRoll === roll), () => true));
  const ctx: ExportContext = {
    productionId: 'p1',
    productionName: 'Harbour',
    shootId: '2025-03-04',
    tracks,
    localShoot: { shootName: '2025-03-04', tracks, pathByAssetId: files, folderPath: join(root, 'rushes', '2025-03-04') },
    scene: { id: 's1', name: 'Sc1' },
    scenes: [],
    cameraCorner: 'tl',
    tcCorner: 'tr',
  };
  return { root, ctx, files };
}

function request(overrides: Partial<ExportRequest> = {}): ExportRequest {
  return {
    selectedRolls: ['A', 'B'],
    inTcMs: tc('10:00:05:00'),
    outTcMs: tc('10:00:30:00'),
    watermarkText: null,
    tcSource: 'master',
    fps: null,
    audioChannels: [...EXPORT_AUDIO_CHANNELS],
    audioPaneIndex: 0,
    destination: 'local_bundle',
    burnInCameraNames: true,
    burnInLutId: null,
    videoEncoder: 'auto',
    videoBitrateKbps: 1500,
    ...overrides,
  };
}

function host() {
  let n = 0;
  return { alert: vi.fn(), now: () => NOW, newJobId: () => `job-${++n}` };
}

/** The fake core over `root`, with real streamed PUTs to the stand-in for Dailies uploads. */
function useCore(root: string, script: ExportScript = {}) {
  const exportCore = exportCommands({
    root,
    script,
    deliver: (answer, events) => {
      for (const [name, payload] of events) emitCoreEvent(name, payload);
      return answer;
    },
  });
  const put = async (url: string, init: { method: string; headers: Record<string, string>; body: Buffer }) => {
    const res = await fetch(url, { ...init, body: new Uint8Array(init.body) });
    return { status: res.status, text: await res.text() };
  };
  const core = installFakeCore({
    ...folderCommands({ put }),
    ...exportCore.commands,
    ...fakeKeyring(new Map([['flow-capture-api-key', 'k-1']])).handlers,
  });
  return { core, exportCore };
}

/** Each phase change as "key:state", in the order it happened. */
function phaseLog() {
  const seen: string[] = [];
  let last = new Map<string, string>();
  const stop = exportProgress.subscribe((r) => {
    const now = new Map((r?.phases ?? []).map((p) => [p.key, p.state]));
    for (const [key, state] of now) if (last.get(key) !== state) seen.push(`${key}:${state}`);
    last = now;
  });
  return { seen, stop };
}

const record = () => get(exportProgress);

beforeEach(() => {
  localStorage.clear();
  dismissExport();
  clearExportHistory();
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('a local bundle', () => {
  it('renders the quad into a new root, then copies the clip inside the range and cuts the one across in', async () => {
    const { root, ctx, files } = localShootDay();
    const { exportCore } = useCore(root);
    const log = phaseLog();
    await runMulticamExport(request(), ctx, host());
    log.stop();

    const bundle = join(root, 'Downloads', 'velkora_multiviewer_exports', '_export_2025-03-04_14-05-09');
    const [render] = exportCore.requests;
    expect(render.request).toMatchObject({
      outputPath: join(bundle, '2025-03-04', '0_Quad', 'Harbour_2025-03-04_Sc1.mov'),
      jobId: 'job-1',
      audioMode: 'single-source',
      burnTcStartSec: tc('10:00:05:00') / 1000,
    });
    expect(render.request.panes.map((p: { segments: { path: string }[] }) => p.segments.map((s) => s.path))).toEqual([
      [files['A-c.mp4'], ''],
      ['', files[`B-${D}`], ''],
    ]);
    expect(readFileSync(join(bundle, '2025-03-04', 'B', D))).toEqual(readFileSync(files[`B-${D}`]));
    expect(JSON.parse(readFileSync(join(bundle, '2025-03-04', 'A', 'c_10-00-05-00.mp4'), 'utf8'))).toEqual({
      src: files['A-c.mp4'],
      sliceStartSec: 5,
      sliceDurationSec: 15,
      outTimecode: '10:00:05:00',
    });
    expect(log.seen).toEqual([
      'render:pending',
      'upload:pending',
      'done:pending',
      'render:active',
      'render:complete',
      'upload:active',
      'upload:complete',
      'done:complete',
    ]);
    expect(record()).toMatchObject({ status: 'complete', fileName: 'Harbour_2025-03-04_Sc1.mov', sceneName: 'Sc1' });
    expect(record()?.phases.find((p) => p.key === 'done')?.detail).toBe(`Bundle written to ${bundle}`);
    expect(get(exportRunning)).toBe(false);
  });

  it('a copy the core refuses is warned and left out; a render failure removes the root the run made', async () => {
    const { root, ctx } = localShootDay();
    useCore(root, { refusedCopies: [D] });
    await runMulticamExport(request(), ctx, host());
    expect(record()?.phases.find((p) => p.key === 'upload')?.detail).toMatch(/^1 file · /);
    expect(console.warn).toHaveBeenCalledWith(expect.stringMatching(/^\[local-bundle\] copy failed for .*_25\.mov: copy /));

    rmSync(join(root, 'Downloads'), { recursive: true });
    useCore(root, { renderFailure: 'ffmpeg exited with status 1: no space left' });
    await runMulticamExport(request(), ctx, host());
    expect(record()).toMatchObject({ status: 'failed', errorMessage: 'ffmpeg exited with status 1: no space left' });
    expect(readdirSync(join(root, 'Downloads', 'velkora_multiviewer_exports'))).toEqual([]);
  });

  it('Cancel reaches the core with the job id; the run ends cancelled, and a second start meanwhile is ignored', async () => {
    const { root, ctx } = localShootDay();
    const { core, exportCore } = useCore(root, { holdRender: true });
    const running = runMulticamExport(request(), ctx, host());
    await until(() => exportCore.requests.length === 1, 'the render to start');
    await runMulticamExport(request({ destination: 'dailies' }), ctx, host());
    await cancelExport(record()!.jobId!);
    await running;
    expect(exportCore.cancelled).toEqual(['job-1']);
    expect(core.names().filter((n) => n.startsWith('multicam_render'))).toHaveLength(1);
    expect(record()?.status).toBe('cancelled');
    expect(get(exportHistory).map((e) => e.status)).toEqual(['cancelled']);
    expect(existsSync(join(root, 'Downloads', 'velkora_multiviewer_exports', '_export_2025-03-04_14-05-09'))).toBe(false);
  });
});

describe('before anything is rendered', () => {
  it.each([
    ['an empty range', request({ outTcMs: tc('10:00:05:00') }), {}, 'Export range duration is zero or negative.'],
    ['an unknown camera', request({ selectedRolls: ['A', 'Z'] }), {}, 'Camera "Z" not found.'],
    [
      'a shoot that is no day, to Dailies',
      request({ destination: 'dailies' }),
      { shootId: 'Day 1' },
      'Upload to Dailies needs a YYYY-MM-DD shoot day (got "Day 1").',
    ],
    ['a bundle without a local folder', request(), { localShoot: null }, 'Local bundle export needs a local-rushes folder loaded.'],
  ])('%s is refused in an alert', async (_, req, change: Partial<ExportContext>, text) => {
    const { root, ctx } = localShootDay();
    const { core } = useCore(root);
    const h = host();
    await runMulticamExport(req, { ...ctx, ...change }, h);
    expect(h.alert).toHaveBeenCalledWith(text);
    expect(core.names()).toEqual([]);
    expect(record()).toBeNull();
  });

  it('"local" proposes the exports folder in a save dialog; cancelling it ends the run quietly', async () => {
    const { root, ctx } = localShootDay();
    const { core } = useCore(root, { savePath: null });
    const h = host();
    await runMulticamExport(request({ destination: 'local' }), { ...ctx, scene: null }, h);
    const save = core.calls.find((c) => c.cmd === 'plugin:dialog|save');
    expect(save?.args).toEqual({
      defaultPath: join(root, 'Downloads', 'velkora_multiviewer_exports', 'Harbour_2025-03-04_All clips.mov'),
      filters: [{ name: 'QuickTime', extensions: ['mov'] }],
    });
    expect(h.alert).not.toHaveBeenCalled();
    expect(record()).toBeNull();
  });
});

describe('uploads', () => {
  it('Dailies: the quad, then the rushes Dailies lacks, each as a batch on the stand-in; the temp quad goes', async () => {
    const { root, ctx } = localShootDay();
    signedIn.token = await signedInIdToken(standIn());
    standIn().api.state({
      rushes: { productions: { p1: { '2025-03-04': { A: { '10-00-00-00_10-00-20-00_25': { url: 'https://x/c.mp4' } } } } } },
    });
    useCore(root);
    const uploadTexts: string[] = [];
    const stop = exportProgress.subscribe((r) => {
      const detail = r?.phases.find((p) => p.key === 'upload')?.detail;
      if (detail && detail !== uploadTexts[uploadTexts.length - 1]) uploadTexts.push(detail);
    });
    await runMulticamExport(request({ destination: 'dailies' }), ctx, host());
    expect(record()).toMatchObject({ status: 'complete' });
    // Again: what the first run sent is on Dailies now, so only the quad goes.
    await runMulticamExport(request({ destination: 'dailies' }), ctx, host());
    stop();
    expect(record()).toMatchObject({ status: 'complete' });
    const created = standIn()
      .api.log()
      .uploads.filter((c) => c.path === '/rushesCreateUpload')
      .map((c) => [c.body.uploadDescription, (c.body.uploadFiles as { name: string }[]).map((f) => f.name)]);
    const quad = ['0_Quad 2025-03-04 140509 — quad', ['2025-03-04/0_Quad/2025-03-04/Harbour_2025-03-04_Sc1.mp4']];
    expect(created).toEqual([quad, ['2025-03-04 rushes 2025-03-04 140509', [`2025-03-04/B/${D}`]], quad]);
    expect(uploadTexts.filter((t) => t.startsWith('Skipping'))).toEqual([
      'Skipping 1 clip already on Dailies…',
      'Skipping 2 clips already on Dailies…',
    ]);
    expect(readdirSync(join(root, 'appData', 'flow_capture_uploads'))).toEqual([]);
  });

  it('Flow Capture: declining the send ends the run cancelled without uploading; accepting gives the asset', async () => {
    const { root, ctx } = localShootDay();
    const remote = { ...ctx, localShoot: null };
    localStorage.setItem(
      FLOW_CAPTURE_SETTINGS_KEY,
      JSON.stringify({ baseUrl: 'https://fc.example', apiId: 'me@example.com', projectId: 'proj-9' }),
    );
    const preset = addWatermarkPreset('Harbour Films');
    const { core } = useCore(root);
    const fc = request({ destination: 'flow_capture', watermarkText: 'Harbour Films' });

    const declined = runMulticamExport(fc, remote, host());
    await until(() => record()?.awaitingConfirm === true, 'the send confirmation');
    cancelRunningExport();
    await declined;
    expect(record()?.status).toBe('cancelled');
    expect(core.names()).not.toContain('flow_capture_upload_file');
    expect(get(exportHistory)).toHaveLength(1);

    const accepted = runMulticamExport(fc, remote, host());
    await until(() => record()?.awaitingConfirm === true, 'the send confirmation');
    confirmSend();
    await accepted;
    expect(record()).toMatchObject({ status: 'complete', jobId: 'job-2' });
    expect(record()?.phases.find((p) => p.key === 'done')?.detail).toBe('asset A1');
    const upload = core.calls.find((c) => c.cmd === 'flow_capture_upload_file');
    expect(JSON.parse(String(upload?.args.request))).toEqual({
      baseUrl: 'https://fc.example',
      apiId: 'me@example.com',
      apiKey: 'k-1',
      filePath: join(root, 'appData', 'flow_capture_uploads', 'Harbour_2025-03-04_Sc1.mp4'),
      assetName: 'Harbour_2025-03-04_Sc1.mp4',
      projectId: 'proj-9',
      jobId: 'job-2',
    });
    expect(localStorage.getItem(WATERMARK_LAST_USED_KEY)).toBe(preset.id);
    expect(readdirSync(join(root, 'appData', 'flow_capture_uploads'))).toEqual([]);
  });

  it('a failed upload keeps the rendered quad and logs where it is', async () => {
    const { root, ctx } = localShootDay();
    localStorage.setItem(FLOW_CAPTURE_SETTINGS_KEY, JSON.stringify({ baseUrl: 'https://fc.example', apiId: 'a', projectId: 'p' }));
    useCore(root, { uploadFailure: 'Flow Capture auth rejected: not authenticated' });
    const run = runMulticamExport(request({ destination: 'flow_capture' }), { ...ctx, localShoot: null }, host());
    await until(() => record()?.awaitingConfirm === true, 'the send confirmation');
    confirmSend();
    await run;
    const temp = join(root, 'appData', 'flow_capture_uploads', 'Harbour_2025-03-04_Sc1.mp4');
    expect(record()).toMatchObject({ status: 'failed', errorMessage: 'Flow Capture auth rejected: not authenticated' });
    expect(existsSync(temp)).toBe(true);
    expect(console.error).toHaveBeenCalledWith(expect.stringContaining(`[dailies-export] failed: Flow Capture auth rejected`));
    expect(console.error).toHaveBeenCalledWith(expect.stringContaining(temp));
  });
});
