// The Flow Capture settings dialog, a local shoot's preparation and panes, and the multiview
// workspace over a local shoot-day folder, for the real-window journey and the benchmark that run
// them in the application's own page (test/multiviewBundle.mjs), with the real core and the
// system keyring.
import '../../src/styles/global.css';
import { flushSync, mount, unmount } from 'svelte';
import { convertFileSrc, probeAudioFile, scanLocalRushesFolder } from '../../src/core';
import FlowCaptureSettingsDialog from '../../src/multiview/FlowCaptureSettingsDialog.svelte';
import { buildLocalTracks } from '../../src/multiview/localMultiview';
import type { LocalShoot } from '../../src/multiview/localShoot';
import MultiviewWorkspace from '../../src/multiview/MultiviewWorkspace.svelte';
import { folderBaseName } from '../../src/multiview/sessions';
import { onTraceEvent } from '../../src/services/trace';
import { concurrencyLimiter } from '../../src/playback/limiter';
import { prepareLocalClips, type PreparedClips } from '../../src/playback/localClips';
import LocalPanesHarness from './LocalPanesHarness.svelte';
import type { LocalPanesApi } from './localPanesApi';
import { mountReporting } from './mountReporting';
import { adoptBundledStyles } from './styles';

export { FLOW_CAPTURE_SETTINGS_KEY } from '../../src/multiview/flowCapture';
export { concurrencyLimiter, prepareLocalClips };

const NAME = 'velkoraMultiview';

/** A layer over the whole window, in front of the page, for one view; once it has a task of its
 * own: views mounted straight from the driver's first script run no effects in WebKitGTK. */
async function layer(): Promise<HTMLElement> {
  adoptBundledStyles(NAME);
  await new Promise((resolve) => setTimeout(resolve, 0));
  const target = document.createElement('div');
  Object.assign(target.style, { position: 'fixed', inset: '0', zIndex: '2147483000', background: '#10121f' });
  document.body.append(target);
  return target;
}

export interface ShownDialog {
  /** How often it asked to be closed, and reported a save. */
  closed: number;
  saved: number;
  /** Whether it is still mounted. */
  shown(): boolean;
}

/** Opens the Flow Capture settings dialog, as a fresh opening; it unmounts itself when closed. */
export async function openFlowCaptureSettings(): Promise<ShownDialog> {
  const target = await layer();
  let view: ReturnType<typeof mount> | null = null;
  const dialog: ShownDialog = { closed: 0, saved: 0, shown: () => view !== null };
  view = mount(FlowCaptureSettingsDialog, {
    target,
    props: {
      open: true,
      onSaved: () => (dialog.saved += 1),
      onClose: () => {
        dialog.closed += 1;
        if (view) void unmount(view);
        view = null;
        target.remove();
      },
    },
  });
  flushSync();
  return dialog;
}

export interface PreparedCamera {
  roll: string;
  prepared: PreparedClips | null;
  error: string | null;
}

/**
 * Prepares every camera's files at once through one limiter of `limit` core calls, as the local
 * multiview does; a camera that fails keeps its failure text.
 */
export function prepareLocalShoot(cameras: { roll: string; paths: string[] }[], limit: number): Promise<PreparedCamera[]> {
  const run = concurrencyLimiter(limit);
  return Promise.all(
    cameras.map(({ roll, paths }) =>
      prepareLocalClips(paths, undefined, run).then(
        (prepared) => ({ roll, prepared, error: null }),
        (err: unknown) => ({ roll, prepared: null, error: err instanceof Error ? err.message : String(err) }),
      ),
    ),
  );
}

export type MountedPanes = LocalPanesApi & { destroy(): void };

/** The multicam player over the prepared cameras, one pane each, labelled by their rolls. */
export async function mountLocalPanes(cameras: PreparedCamera[]): Promise<MountedPanes> {
  const target = await layer();
  const ready = cameras.filter((c): c is PreparedCamera & { prepared: PreparedClips } => c.prepared !== null);
  return mountReporting(LocalPanesHarness, target, {
    panes: ready.map((c) => c.prepared),
    labels: ready.map((c) => c.roll),
  });
}

export interface MountedWorkspace {
  /** Each text the preparation overlay showed, in order, as "title · stage". */
  preparing: string[];
  /** The names of the player's traces, in order. */
  playback: string[];
  destroy(): void;
}

/**
 * The multiview workspace in local mode over the shoot-day folder `folderPath`, its tracks built
 * as the local multiview builds them: the core's scan of the folder, each clip's timing from its
 * name or the core's probe. Every text of the preparation overlay is kept as it changes, so that
 * one shown only briefly is not missed.
 */
export async function mountLocalWorkspace(folderPath: string, productionId: string, productionName: string): Promise<MountedWorkspace> {
  const scan = await scanLocalRushesFolder(folderPath);
  const built = await buildLocalTracks(scan.cameras, { probe: probeAudioFile, assetUrl: convertFileSrc, now: () => Date.now() });
  const shoot: LocalShoot = { shootName: folderBaseName(folderPath), tracks: built.tracks, pathByAssetId: built.pathByAssetId, folderPath };
  const target = await layer();
  const preparing: string[] = [];
  const observer = new MutationObserver(() => {
    const overlay = target.querySelector('.mvw-prep');
    if (!overlay) return;
    const text = [overlay.querySelector('.mvw-prep-title'), overlay.querySelector('.mvw-prep-stage')].map((e) => e?.textContent?.trim() ?? '').join(' · ');
    if (preparing[preparing.length - 1] !== text) preparing.push(text);
  });
  observer.observe(target, { childList: true, subtree: true, characterData: true });
  const playback: string[] = [];
  const stopTraces = onTraceEvent((category, name) => {
    if (category === 'playback') playback.push(name);
  });
  const view = mount(MultiviewWorkspace, {
    target,
    props: { productionId, productionName, initialLocalShoot: shoot, onLocalExit: () => {} },
  });
  return {
    preparing,
    playback,
    destroy() {
      observer.disconnect();
      stopTraces();
      void unmount(view);
      target.remove();
    },
  };
}
