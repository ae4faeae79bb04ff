// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { cameraClip, cameraTrack } from '../../test/cameraTracks.mjs';
import { installFakeCore } from '../../test/fakeCore';
import { headerCompact } from '../services/layout';
import type { LocalShoot } from './localShoot';
import MultiviewWorkspace from './MultiviewWorkspace.svelte';
import { sessions, startSessions } from './sessions';

const mounted: Record<string, unknown>[] = [];
afterEach(() => {
  for (const view of mounted.splice(0)) unmount(view);
  document.body.innerHTML = '';
  vi.restoreAllMocks();
});

function render(props: Record<string, unknown>) {
  const target = document.createElement('div');
  document.body.append(target);
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  mounted.push(mount(MultiviewWorkspace as any, { target, props }));
  flushSync();
  return target;
}

function localShoot(tracks: LocalShoot['tracks']): LocalShoot {
  const pathByAssetId = Object.fromEntries(
    tracks.flatMap((t) => t.clips.map((c) => [c.assetId, `/rushes/2026-03-14/${t.cameraRoll}/${c.name}`])),
  );
  return { shootName: '2026-03-14', tracks, pathByAssetId, folderPath: '/rushes/2026-03-14' };
}

describe('local multiview workspace', () => {
  it('loads nothing when a file has no timecode, listing it by its full path, and goes back from there', async () => {
    installFakeCore({
      fragment_mp4: ({ src }) => `/cache/${src.split('/').pop()}`,
      ffprobe_file: ({ path }) => {
        const tags: Record<string, string> = path.endsWith('A002.mov') ? {} : { timecode: '10:00:00:00' };
        return { streams: [{ codec_type: 'video', r_frame_rate: '25/1', tags }], format: { duration: '2' } };
      },
    });
    const onLocalExit = vi.fn();
    const shoot = localShoot([
      cameraTrack('A', [cameraClip('A', 'A001.mov', 36_000_000, 2_000), cameraClip('A', 'A002.mov', 36_002_000, 2_000)]),
      cameraTrack('B', [cameraClip('B', 'B001.mov', 36_000_000, 2_000)]),
      cameraTrack('Sound', [cameraClip('Sound', 'S001.wav', 36_000_000, 4_000)]),
    ]);
    const root = render({ productionId: 'prod', productionName: 'Tidewater', initialLocalShoot: shoot, onLocalExit });
    expect(get(headerCompact)).toBe(true);

    await vi.waitFor(() => expect(root.querySelector('.mvw-rejected')).not.toBeNull());
    const overlay = root.querySelector('.mvw-rejected') as HTMLElement;
    expect(overlay.querySelector('h2')?.textContent).toBe('Ingest rejected — missing timecode');
    expect(overlay.querySelector('p')?.textContent).toBe(
      'Every clip must carry a start timecode. The whole ingest was stopped — nothing was loaded. Re-deliver these files with embedded timecode:',
    );
    expect(overlay.querySelector('pre')?.textContent).toBe(
      'Ingest rejected — 1 file(s) have no timecode. Every clip must carry a start timecode:\n• /rushes/2026-03-14/A/A002.mov',
    );
    expect(root.querySelector('.mvw-prep')).toBeNull();
    (overlay.querySelector('button') as HTMLButtonElement).click();
    expect(onLocalExit).toHaveBeenCalledOnce();

    unmount(mounted.pop()!);
    expect(get(headerCompact)).toBe(false);
  });

  it('says so when the shoot has no cameras', () => {
    installFakeCore();
    const root = render({ productionId: 'prod', productionName: 'Tidewater', initialLocalShoot: localShoot([]) });
    expect(root.textContent).toContain('No cameras or clips found for this shoot.');
  });

  it('restores the session before preparing, then saves the set-up it shows', async () => {
    const record = {
      id: 's1',
      productionId: 'prod',
      name: 'Day one',
      createdAt: 1,
      lastTouchedAt: 1,
      shootId: '2026-03-14',
      folderPath: null,
      selectedRolls: ['B'],
      paneOrder: ['B', 'A'],
      audioPaneIndex: 3,
      audioChannels: [2],
      monitor: null,
      cameraCorner: 'br',
      tcCorner: 'bl',
      showPaneOverlay: true,
      playbackSpeed: 1.5,
      playerVolume: 0.5,
      scrubAudio: true,
      lastSeenPaths: [],
      createdByUid: null,
      createdByName: null,
      visibility: 'public',
    };
    const core = installFakeCore({
      session_read_all: () => JSON.stringify({ version: 2, sessions: { s1: record }, global: {} }),
      session_write_all: () => null,
      fragment_mp4: () => new Promise<string>(() => undefined),
      ffprobe_file: () => ({ streams: [], format: {} }),
    });
    startSessions();
    const shoot = localShoot([
      cameraTrack('A', [cameraClip('A', 'A001.mov', 36_000_000, 2_000)]),
      cameraTrack('B', [cameraClip('B', 'B001.mov', 36_000_000, 2_000)]),
    ]);
    render({ productionId: 'prod', productionName: 'Tidewater', sessionId: 's1', initialLocalShoot: shoot });

    // Only the restored selection is prepared: nothing is built for the default A and B first.
    await vi.waitFor(() => expect(core.calls.filter((c) => c.cmd === 'fragment_mp4').map((c) => c.args.src)).toEqual(['/rushes/2026-03-14/B/B001.mov']));
    await vi.waitFor(() => expect(sessions.getSession('s1')?.lastTouchedAt).not.toBe(1));
    expect(sessions.getSession('s1')).toMatchObject({
      shootId: '2026-03-14',
      selectedRolls: ['B'],
      paneOrder: ['B', 'A'],
      audioPaneIndex: 0,
      audioChannels: [2],
      cameraCorner: 'br',
      tcCorner: 'bl',
      showPaneOverlay: true,
      playbackSpeed: 1.5,
      playerVolume: 0.5,
      scrubAudio: true,
    });
  });
});

describe('multicam export from the workspace', () => {
  it('opens the export panel on the first four picture cameras in pane order, and closes it on Cancel', async () => {
    installFakeCore({
      fragment_mp4: ({ src }) => `/cache/${src.split('/').pop()}`,
      ffprobe_file: () => ({ streams: [{ codec_type: 'video', r_frame_rate: '25/1', tags: { timecode: '10:00:00:00' } }], format: { duration: '2' } }),
    });
    const rolls = ['A', 'Sound', 'B', 'C', 'D', 'E'];
    const shoot = localShoot(rolls.map((roll) => cameraTrack(roll, [cameraClip(roll, `${roll}001.mov`, 36_000_000, 2_000)])));
    const target = document.createElement('div');
    document.body.append(target);
    // eslint-disable-next-line @typescript-eslint/no-explicit-any
    const view = mount(MultiviewWorkspace as any, { target, props: { productionId: 'prod', productionName: 'Tidewater', initialLocalShoot: shoot } });
    mounted.push(view);
    flushSync();

    expect(target.querySelector('.mce')).toBeNull();
    (view as unknown as { openMulticamExport: () => void }).openMulticamExport();
    flushSync();
    expect(target.querySelector('.mce-sum-video')?.textContent).toMatch(/^4-pane .* · A, B, C, D$/);

    (target.querySelector('.mce-cancel') as HTMLButtonElement).click();
    flushSync();
    expect(target.querySelector('.mce')).toBeNull();
  });
});
