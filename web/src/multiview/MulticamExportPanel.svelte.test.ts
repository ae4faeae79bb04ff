// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { cameraClip } from '../../test/cameraTracks.mjs';
import { fakeKeyring, installFakeCore, settle } from '../../test/fakeCore';
import { buildTrack } from '../timeline/placement';
import type { ExportRequest } from './exportPlan';
import { EXPORT_SETTINGS_KEY } from './exportSettings';
import MulticamExportPanel from './MulticamExportPanel.svelte';
import { getGlobalState, sessionLoaded, sessions } from './sessions';

const IN = 36_000_000;
const tracks = ['A', 'B'].map((roll) =>
  buildTrack(roll, [{ ...cameraClip(roll, `${roll}.mov`, IN, 60_000), proxyUrl: `asset://localhost/${roll}.mov` }], () => true),
);

let view: ReturnType<typeof mount> | null = null;
const q = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector);
const text = (selector: string) => q(selector)?.textContent?.trim();

function open(overrides: Record<string, unknown> = {}) {
  const onConfirm = vi.fn<(r: ExportRequest) => void>();
  const props = $state({
    tracks,
    selectedRolls: ['A', 'B'],
    currentTcMs: IN + 5_000,
    pane1Fps: 25,
    activeLutId: null,
    activeLutFilter: null,
    playbackAudioPaneIndex: 1,
    paneTcDisplays: ['10:00:05:00', '10:00:05:00'],
    enginePaneRolls: ['A', 'B'],
    exportInTcMs: IN as number | null,
    exportOutTcMs: (IN + 25_000) as number | null,
    selectedSceneName: 'Sc1',
    scenes: [],
    selectedSceneId: 's1',
    onSceneChange: vi.fn(),
    playing: false,
    onTogglePlay: vi.fn(),
    onSeekTc: vi.fn(),
    onPrevFrame: vi.fn(),
    onNextFrame: vi.fn(),
    onPrevClip: vi.fn(),
    onNextClip: vi.fn(),
    cameraCorner: 'tl',
    tcCorner: 'tr',
    onCancel: vi.fn(),
    onConfirm,
    ...overrides,
  });
  view = mount(MulticamExportPanel, { target: document.body, props: props as never });
  flushSync();
  return { props, onConfirm };
}

beforeAll(async () => {
  installFakeCore({
    session_read_all: () => JSON.stringify({ version: 2, sessions: {}, global: { lastExportDestination: 'local' } }),
    session_write_all: () => null,
  });
  sessions.start();
  await sessionLoaded;
});

beforeEach(() => {
  localStorage.clear();
  installFakeCore({ available_video_encoders: () => [], session_write_all: () => null, ...fakeKeyring().handlers });
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(null);
  for (const m of ['log', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
});

afterEach(() => {
  if (view) unmount(view);
  view = null;
  document.body.innerHTML = '';
  vi.unstubAllGlobals();
});

describe('the export panel', () => {
  it('opens on a remembered "local" with no radio chosen and reads out what it will render', async () => {
    localStorage.setItem(EXPORT_SETTINGS_KEY, JSON.stringify({ videoBitrateKbps: 2500, watermarkEnabled: true, watermarkOwner: 'Acme' }));
    open();
    await settle();
    flushSync();
    expect([...document.querySelectorAll<HTMLInputElement>('input[name="mce-destination"]')].filter((r) => r.checked)).toEqual([]);
    expect(text('.mce-encoder-line')).toBe('Auto · libx264');
    expect(q<HTMLInputElement>('.mce-bitrate-number')?.value).toBe('2.5');
    expect([text('.mce-sum-video'), text('.mce-sum-audio'), text('.mce-sum-tc'), text('.mce-sum-burn')]).toEqual([
      '2-pane 1×2 · A, B',
      'stereo · B · T1 ch 1+2',
      'Master shoot TC',
      'SMPTE TC · Camera names · Watermark "Acme"',
    ]);
    expect([text('.mce-sum-fps'), text('.mce-sum-duration')]).toEqual(['25.000 fps (source)', '0m 25.0s (marked)']);
    expect(text('.mce-marks-range')).toBe('10:00:00:00 → 10:00:25:00 · 25.0s');

    q<HTMLButtonElement>('.mce-advanced-toggle')!.click();
    flushSync();
    const hardware = q<HTMLOptionElement>('.mce-encoder option[value="hardware"]')!;
    expect([hardware.disabled, hardware.title]).toEqual([true, 'No hardware encoder detected on this host']);
  });

  it('keys I and O move the marks; a chosen destination is remembered; Export hands over the request', async () => {
    const { props, onConfirm } = open({ currentTcMs: IN + 30_000 });
    await settle();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'i' }));
    flushSync();
    expect([props.exportInTcMs, props.exportOutTcMs]).toEqual([IN + 30_000, null]);
    props.currentTcMs = IN + 40_000;
    flushSync();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'o' }));
    flushSync();
    expect(props.exportOutTcMs).toBe(IN + 40_000);

    q<HTMLInputElement>('input[name="mce-destination"][value="local_bundle"]')!.click();
    flushSync();
    expect(getGlobalState().lastExportDestination).toBe('local_bundle');
    q<HTMLSelectElement>('.mce-audio')!.value = '0';
    q<HTMLSelectElement>('.mce-audio')!.dispatchEvent(new Event('change', { bubbles: true }));
    flushSync();
    expect(text('.mce-audio-note')).toMatch(/^Overridden — exporting A's audio \(playback is on B\)\./);

    q<HTMLButtonElement>('.mce-export')!.click();
    await settle();
    expect(onConfirm).toHaveBeenCalledWith({
      selectedRolls: ['A', 'B'],
      inTcMs: IN + 30_000,
      outTcMs: IN + 40_000,
      watermarkText: null,
      tcSource: 'master',
      fps: null,
      audioChannels: [
        { track: 0, ch: 0 },
        { track: 0, ch: 1 },
      ],
      audioPaneIndex: 0,
      destination: 'local_bundle',
      burnInCameraNames: true,
      burnInLutId: null,
      videoEncoder: 'auto',
      videoBitrateKbps: 1500,
    });
  });

  it('all clips asks first; Flow Capture without credentials asks for them before anything is sent', async () => {
    const { onConfirm } = open({ selectedSceneId: '__all_clips__' });
    await settle();
    q<HTMLInputElement>('input[name="mce-destination"][value="flow_capture"]')!.click();
    const confirm = vi.fn(() => false);
    vi.stubGlobal('confirm', confirm);
    q<HTMLButtonElement>('.mce-export')!.click();
    await settle();
    expect(confirm).toHaveBeenCalledWith('All clips can result in very large exports. Are you sure?');
    confirm.mockReturnValue(true);
    q<HTMLButtonElement>('.mce-export')!.click();
    await settle();
    await settle();
    flushSync();
    expect(onConfirm).not.toHaveBeenCalled();
    expect(document.querySelector('#fc-title')).not.toBeNull();
  });
});
