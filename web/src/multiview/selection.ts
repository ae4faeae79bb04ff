// Which camera rolls fill the panes, which of them the clip keys follow, and whose audio is
// heard. Rolls are names; `order` is the tracks' rolls in pane order, `ticked` the ticked rolls
// in the order they were ticked (the newest last).

import { isAudioRoll } from './rolls';
import type { MonitorSource, SessionRecord } from './sessions';

export const MAX_PANES = 4;
export const DEFAULT_AUDIO_CHANNELS: readonly number[] = [0, 1];

export interface Selection {
  ticked: string[];
  active: string | null;
}

/** The ticked rolls in pane order: pane i of the grid shows the i-th. */
export function orderedSelection(order: readonly string[], ticked: readonly string[]): string[] {
  return order.filter((roll) => ticked.includes(roll));
}

/** The up to four rolls ticked when a shoot opens, and the one the clip keys follow. */
export function defaultSelection(order: readonly string[]): Selection {
  const ticked = order.filter((roll) => !isAudioRoll(roll)).slice(0, MAX_PANES);
  return { ticked, active: ticked[0] ?? order[0] ?? null };
}

/**
 * The selection made whole again after a change: rolls that no longer exist dropped, the first
 * roll ticked when nothing is, and the active roll kept only while it is ticked.
 */
export function settleSelection(order: readonly string[], selection: Selection): Selection {
  let ticked = selection.ticked.filter((roll) => order.includes(roll));
  let active = selection.active;
  if (ticked.length === 0 && order.length > 0) {
    ticked = [order[0]];
    active = order[0];
  }
  if (active === null || !ticked.includes(active)) active = orderedSelection(order, ticked)[0] ?? null;
  return { ticked, active };
}

/**
 * Ticks `roll`. With every pane taken, a neighbour in pane order gives up its pane (the one
 * before, else the one after), so a camera joins beside the angles it is compared with; with
 * neither ticked, the roll ticked last goes.
 */
export function tick(order: readonly string[], selection: Selection, roll: string): Selection {
  if (selection.ticked.includes(roll)) return selection;
  let ticked = selection.ticked;
  if (ticked.length >= MAX_PANES) {
    const at = order.indexOf(roll);
    const before = at > 0 ? order[at - 1] : undefined;
    const after = at >= 0 ? order[at + 1] : undefined;
    const evicted =
      before !== undefined && ticked.includes(before)
        ? before
        : after !== undefined && ticked.includes(after)
          ? after
          : ticked[ticked.length - 1];
    ticked = ticked.filter((r) => r !== evicted);
  }
  return settleSelection(order, { ticked: [...ticked, roll], active: selection.active });
}

/** Unticks `roll`; the only ticked roll stays, so the player always has a pane. */
export function untick(order: readonly string[], selection: Selection, roll: string): Selection {
  if (!selection.ticked.includes(roll) || selection.ticked.length <= 1) return selection;
  return settleSelection(order, { ticked: selection.ticked.filter((r) => r !== roll), active: selection.active });
}

/** The tick box's toggle. */
export function toggleTick(order: readonly string[], selection: Selection, roll: string): Selection {
  return selection.ticked.includes(roll) ? untick(order, selection, roll) : tick(order, selection, roll);
}

/** Shows `roll` in the player: it is ticked too, in place of the roll ticked last when all panes are taken. */
export function activate(order: readonly string[], selection: Selection, roll: string): Selection {
  let ticked = selection.ticked;
  if (!ticked.includes(roll)) {
    if (ticked.length >= MAX_PANES) ticked = ticked.slice(0, -1);
    ticked = [...ticked, roll];
  }
  return settleSelection(order, { ticked, active: roll });
}

/** The roll whose clip the player names and downloads: the active one, or the audio pane's when several play. */
export function shownRoll(ordered: readonly string[], active: string | null, audioPaneIndex: number): string | null {
  if (ordered.length <= 1) return active ?? ordered[0] ?? null;
  return ordered[audioPaneIndex] ?? ordered[0];
}

/** The pane order after two rows (or two panes) trade places; unknown rolls leave it as it is. */
export function swapRolls(order: readonly string[], a: string, b: string): string[] {
  const i = order.indexOf(a);
  const j = order.indexOf(b);
  const out = [...order];
  if (i < 0 || j < 0) return out;
  [out[i], out[j]] = [out[j], out[i]];
  return out;
}

export interface AudioRouting {
  monitor: MonitorSource | null;
  audioPaneIndex: number;
  audioChannels: number[];
}

/** With nothing monitored, the first pane is heard. */
export function effectiveMonitor(monitor: MonitorSource | null, ordered: readonly string[]): MonitorSource | null {
  if (monitor !== null || ordered.length === 0) return monitor;
  return { roll: ordered[0] };
}

/**
 * Monitors `monitor`: a ticked roll's pane becomes the audio pane, playing the chosen channel or
 * the first pair. A roll without a pane keeps the routing; the workspace plays it on its own.
 */
export function setMonitor(routing: AudioRouting, monitor: MonitorSource, ordered: readonly string[]): AudioRouting {
  const pane = ordered.indexOf(monitor.roll);
  if (pane < 0) return { ...routing, monitor };
  return {
    monitor,
    audioPaneIndex: pane,
    audioChannels: monitor.ch !== undefined ? [monitor.ch] : [...DEFAULT_AUDIO_CHANNELS],
  };
}

export type SavedSetUp = Pick<SessionRecord, 'selectedRolls' | 'paneOrder' | 'audioPaneIndex' | 'audioChannels' | 'monitor'>;

export interface RestoredSetUp extends AudioRouting, Selection {
  /** The tracks' rolls in their restored pane order. */
  order: string[];
}

const isChannel = (value: unknown): value is number => Number.isInteger(value) && (value as number) >= 0;

/**
 * A saved set-up laid over the current one. Saved values that do not fit the shoot as it is now
 * (rolls gone, an audio pane past the ticked ones) leave the current value in place.
 */
export function restoreSetUp(order: readonly string[], current: Selection & AudioRouting, saved: SavedSetUp): RestoredSetUp {
  const rolls = new Set(order);
  const savedTicked = Array.isArray(saved.selectedRolls) ? saved.selectedRolls.filter((r) => rolls.has(r)) : [];
  let selection: Selection = { ticked: current.ticked, active: current.active };
  if (savedTicked.length > 0) {
    const ticked = [...new Set(savedTicked)].slice(0, MAX_PANES);
    selection = { ticked, active: current.active !== null && ticked.includes(current.active) ? current.active : ticked[0] };
  }
  let restoredOrder = [...order];
  if (Array.isArray(saved.paneOrder) && saved.paneOrder.length > 0) {
    const rank = (roll: string) => {
      const at = saved.paneOrder.indexOf(roll);
      return at < 0 ? Infinity : at;
    };
    restoredOrder = restoredOrder.sort((a, b) => (rank(a) === rank(b) ? 0 : rank(a) < rank(b) ? -1 : 1));
  }
  selection = settleSelection(restoredOrder, selection);

  let routing: AudioRouting = { monitor: current.monitor, audioPaneIndex: current.audioPaneIndex, audioChannels: current.audioChannels };
  const index = saved.audioPaneIndex;
  if (Number.isInteger(index) && index >= 0 && index < Math.max(1, selection.ticked.length)) routing.audioPaneIndex = index;
  if (Array.isArray(saved.audioChannels) && saved.audioChannels.length > 0 && saved.audioChannels.every(isChannel))
    routing.audioChannels = [...saved.audioChannels];
  const monitor = saved.monitor;
  if (monitor && typeof monitor.roll === 'string' && rolls.has(monitor.roll))
    routing = setMonitor(routing, monitor, orderedSelection(restoredOrder, selection.ticked));
  return { ...selection, ...routing, order: restoredOrder };
}
