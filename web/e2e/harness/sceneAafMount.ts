// The scenes panel and the scene AAF export dialog over a test's shoot: the panel keeps its
// scenes in the page's local storage, and "Export AAF…" opens the dialog on the panel's list
// with the given camera tracks and monitored roll. Shared by the harness page and the
// real-window journeys' bundled script.
import { flushSync, mount, unmount } from 'svelte';
import type { Scene, SceneStatusChanges, SelectedScene } from '../../src/multiview/scenes';
import type { Track } from '../../src/timeline/types';
import SceneAafHarness from './SceneAafHarness.svelte';

export interface SceneAafDeskProps {
  productionId: string;
  sessionId?: string | null;
  /** YYYY-MM-DD */
  realShootDate: string;
  /** The camera tracks; the monitored roll's clips are what the AAF's selects reference. */
  tracks: Track[];
  monitorRoll: string | null;
  fps?: number;
  /** Where "+ Add scene" ends a scene without an Out mark. */
  currentTcMs?: number;
  markedInMs?: number | null;
  markedOutMs?: number | null;
  dayStartMs?: number;
  dayEndMs?: number;
}

export interface SceneAafDeskState {
  markedInMs: number | null;
  markedOutMs: number | null;
  selectedSceneId: string | null;
  exportOpen: boolean;
}

export interface SceneAafDesk {
  /** Every list the panel sent, the first being the one it read at mount. */
  segmentsChanged: Scene[][];
  /** Every selection the panel sent. */
  sceneSelected: (SelectedScene | null)[];
  /** The panel's scenes as last sent. */
  scenes(): Scene[];
  /** Marks, selection and whether the export dialog is open, as the panel left them. */
  state(): SceneAafDeskState;
  /** Changes some of the props (marks, session, tracks, monitored roll, …); rendered at once. */
  set(patch: Partial<SceneAafDeskProps>): void;
  /** What the multiview workspace reports of a scene's uploads. */
  updateSceneStatus(id: string, changes: SceneStatusChanges): void;
  /** Opens (or closes) the export dialog, as the "Export AAF…" button does. */
  openExport(open?: boolean): void;
  destroy(): void;
}

interface HarnessExports {
  set(patch: Partial<SceneAafDeskProps>): void;
  current(): SceneAafDeskState;
  updateSceneStatus(id: string, changes: SceneStatusChanges): void;
  openExport(open: boolean): void;
}

/** Mounts the panel (and, on request, the export dialog) into `target`. */
export function mountSceneAafDesk(target: HTMLElement, props: SceneAafDeskProps): SceneAafDesk {
  const segmentsChanged: Scene[][] = [];
  const sceneSelected: (SelectedScene | null)[] = [];
  const view = mount(SceneAafHarness, {
    target,
    props: {
      initial: props,
      onSegmentsChanged: (scenes: Scene[]) => segmentsChanged.push(scenes),
      onSceneSelected: (scene: SelectedScene | null) => sceneSelected.push(scene),
    },
  }) as unknown as HarnessExports;
  flushSync();
  return {
    segmentsChanged,
    sceneSelected,
    scenes: () => segmentsChanged.at(-1) ?? [],
    state: () => view.current(),
    set(patch) {
      view.set(patch);
      flushSync();
    },
    updateSceneStatus(id, changes) {
      view.updateSceneStatus(id, changes);
      flushSync();
    },
    openExport(open = true) {
      view.openExport(open);
      flushSync();
    },
    destroy() {
      void unmount(view as unknown as Record<string, unknown>);
    },
  };
}
