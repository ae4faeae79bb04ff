// The local multiview over a shoot-day folder, with its multicam export, and the project
// workspace's folder step, for the real-window journey and the benchmarks that run them in the
// application's own page (test/localMultiviewBundle.mjs), with the real core: its folder scan,
// probes, renders and copies.
import '../../src/styles/global.css';
import { mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import { multicamRenderLocal, type McLocalRenderRequest } from '../../src/core';
import ProjectWorkspace from '../../src/edit/ProjectWorkspace.svelte';
import { exportProgress } from '../../src/jobs/exports';
import LocalMultiview from '../../src/multiview/LocalMultiview.svelte';
import { NO_PROGRESS, readLocalLine } from '../../src/multiview/exportPlan';
import { createScene, saveScenes, scenesKey } from '../../src/multiview/scenes';
import ExposedWorkspace from './ExposedWorkspace.svelte';
import { shownWorkspace } from './shownWorkspace';
import { adoptBundledStyles } from './styles';

const NAME = 'velkoraLocalMultiview';
const PRODUCTION = { productionId: 'p1', productionName: 'Night Shoot' };

let shown: { view: ReturnType<typeof mount>; target: HTMLElement } | null = null;
let closes = 0;

/** Unmounts the view shown, if any. */
export function close(): void {
  if (!shown) return;
  void unmount(shown.view);
  shown.target.remove();
  shown = null;
}

/** A layer over the whole window for one view, once it has a task of its own: views mounted
 * straight from the driver's first script run no effects in WebKitGTK. */
async function show(mountIn: (target: HTMLElement) => ReturnType<typeof mount>): Promise<void> {
  close();
  adoptBundledStyles(NAME);
  await new Promise((resolve) => setTimeout(resolve, 0));
  const target = document.createElement('div');
  Object.assign(target.style, { position: 'fixed', inset: '0', zIndex: '2147483000', background: '#10121f', display: 'flex' });
  document.body.append(target);
  shown = { view: mountIn(target), target };
}

/** One scene of the shoot day `date` (a folder's name), as the scenes panel keeps it. */
export function seedScene(date: string, inTcMs: number, outTcMs: number): void {
  saveScenes(scenesKey(PRODUCTION.productionId, null, date), [createScene('journey-scene', 1, { inTcMs, outTcMs })]);
}

/** The local multiview over `folderPath`, without a session. */
export function showLocal(folderPath: string): Promise<void> {
  return show((target) =>
    mount(LocalMultiview, {
      target,
      props: { folderPath, ...PRODUCTION, sessionId: null, onClose: () => void (closes += 1), workspace: ExposedWorkspace },
    }),
  );
}

/** Opens the workspace's multicam export panel; false while no workspace is shown. */
export function openMulticamExport(): boolean {
  shownWorkspace.current?.openMulticamExport();
  return shownWorkspace.current !== null;
}

/** The project workspace at its mode picker. */
export function showProject(): Promise<void> {
  return show((target) =>
    mount(ProjectWorkspace, { target, props: { companyName: 'Acme Films', ...PRODUCTION, onBack: () => void (closes += 1) } }),
  );
}

/** The export on show, as its progress view reads it. */
export const exportRecord = () => get(exportProgress);
export const closeCount = () => closes;

/**
 * One local render of `request` as the export run's render step makes it: through the page's
 * command and its reading of every progress line. Answers its time, the last percentage read and
 * whether the core said it was complete.
 */
export async function renderLocal(request: McLocalRenderRequest): Promise<{ ms: number; percent: number; complete: boolean }> {
  let progress = NO_PROGRESS;
  let complete = false;
  const start = performance.now();
  await multicamRenderLocal(request, (line) => {
    const read = readLocalLine(progress, String(line));
    if (read.kind === 'complete') complete = true;
    else if (read.kind === 'progress') progress = read.progress;
  });
  return { ms: performance.now() - start, percent: progress.percent, complete };
}

/** The frames the page paints per second over the next `ms`, counted by animation frames. */
export function paintedFps(ms: number): Promise<number> {
  return new Promise((resolve) => {
    let first: number | null = null;
    let frames = 0;
    const tick = (now: number) => {
      if (first === null) first = now;
      else frames += 1;
      if (now - first < ms) requestAnimationFrame(tick);
      else resolve((frames * 1000) / (now - first));
    };
    requestAnimationFrame(tick);
  });
}
