import { describe, expect, it } from 'vitest';
import {
  activate,
  defaultSelection,
  effectiveMonitor,
  orderedSelection,
  restoreSetUp,
  setMonitor,
  settleSelection,
  shownRoll,
  swapRolls,
  tick,
  toggleTick,
  untick,
  type Selection,
} from './selection';

const order = ['A', 'B', 'C', 'D', 'E', 'F'];
const sel = (ticked: string[], active: string | null = ticked[0] ?? null): Selection => ({ ticked, active });

describe('ticking with every pane taken', () => {
  it.each([
    ['amid four: the one before goes', ['A', 'B', 'D', 'E'], 'C', ['A', 'D', 'E', 'C']],
    ['first in order, the one after ticked: it goes', ['B', 'C', 'D', 'E'], 'A', ['C', 'D', 'E', 'A']],
    ['before unticked, after ticked: the one after goes', ['A', 'D', 'E', 'F'], 'C', ['A', 'E', 'F', 'C']],
    ['at the end, previous unticked: the last ticked goes', ['D', 'A', 'C', 'B'], 'F', ['D', 'A', 'C', 'F']],
  ])('%s', (_, ticked, roll, expected) => {
    expect(tick(order, sel(ticked), roll).ticked).toEqual(expected);
  });

  it('evicts the last ticked when neither neighbour is ticked', () => {
    const eight = ['A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'];
    expect(tick(eight, sel(['A', 'F', 'H', 'G']), 'C').ticked).toEqual(['A', 'F', 'H', 'C']);
  });

  it('keeps fewer than four as they are', () => {
    expect(tick(order, sel(['E', 'A']), 'B').ticked).toEqual(['E', 'A', 'B']);
  });

  it('moves the active roll off an evicted one, to the first pane', () => {
    expect(tick(order, sel(['A', 'B', 'D', 'E'], 'B'), 'C')).toEqual({ ticked: ['A', 'D', 'E', 'C'], active: 'A' });
  });
});

describe('unticking', () => {
  it('refuses the only ticked roll', () => {
    const only = sel(['C']);
    expect(untick(order, only, 'C')).toEqual(only);
    expect(toggleTick(order, only, 'C')).toEqual(only);
  });

  it('hands the active role to the first pane when the active roll goes', () => {
    expect(untick(order, sel(['D', 'B', 'C'], 'D'), 'D')).toEqual({ ticked: ['B', 'C'], active: 'B' });
  });
});

describe('showing a roll in the player', () => {
  it.each([
    ['with four ticked, the last ticked goes', ['D', 'A', 'C', 'B'], 'F', ['D', 'A', 'C', 'F']],
    ['a ticked roll only becomes active', ['A', 'B'], 'B', ['A', 'B']],
    ['with room, it joins', ['A'], 'E', ['A', 'E']],
  ])('%s', (_, ticked, roll, expected) => {
    expect(activate(order, sel(ticked), roll)).toEqual({ ticked: expected, active: roll });
  });
});

describe('settling a selection', () => {
  it.each([
    ['rolls that are gone are dropped', sel(['X', 'B'], 'B'), { ticked: ['B'], active: 'B' }],
    ['nothing ticked ticks the first track', sel(['X'], 'X'), { ticked: ['A'], active: 'A' }],
    ['an unticked active roll gives way to the first pane', sel(['C', 'B'], 'F'), { ticked: ['C', 'B'], active: 'B' }],
  ])('%s', (_, selection, expected) => {
    expect(settleSelection(order, selection)).toEqual(expected);
  });

  it('leaves an empty shoot empty', () => {
    expect(settleSelection([], sel(['A']))).toEqual({ ticked: [], active: null });
  });
});

describe('opening a shoot', () => {
  it.each([
    [['A', 'Sound', 'B', 'C', 'SND 2', 'D', 'E'], ['A', 'B', 'C', 'D'], 'A'],
    [['Boom Audio', 'SND'], [], 'Boom Audio'],
    [[], [], null],
  ])('%j ticks %j, active %j', (rolls, ticked, active) => {
    expect(defaultSelection(rolls)).toEqual({ ticked, active });
  });
});

describe('panes, shown roll and row swaps', () => {
  it('lays the ticked rolls out in pane order, not tick order', () => {
    expect(orderedSelection(order, ['E', 'A', 'C'])).toEqual(['A', 'C', 'E']);
  });

  it.each([
    [['B'], 'C', 0, 'C'],
    [[], null, 0, null],
    [['A', 'C'], 'A', 1, 'C'],
    [['A', 'C'], 'A', 5, 'A'],
  ])('panes %j, active %j, audio pane %d → %j', (ordered, active, pane, shown) => {
    expect(shownRoll(ordered, active, pane)).toBe(shown);
  });

  it.each([
    ['B', 'E', ['A', 'E', 'C', 'D', 'B', 'F']],
    ['B', 'X', order],
  ])('swapping %s and %s', (a, b, expected) => {
    expect(swapRolls(order, a, b)).toEqual(expected);
  });
});

describe('monitor and audio routing', () => {
  const routing = { monitor: null, audioPaneIndex: 0, audioChannels: [0, 1] };
  const panes = ['A', 'B', 'D'];

  it('monitors the first pane when nothing is chosen', () => {
    expect(effectiveMonitor(null, panes)).toEqual({ roll: 'A' });
    expect(effectiveMonitor(null, [])).toBeNull();
    expect(effectiveMonitor({ roll: 'E' }, panes)).toEqual({ roll: 'E' });
  });

  it.each([
    [{ roll: 'D' }, 2, [0, 1]],
    [{ roll: 'B', ch: 3 }, 1, [3]],
    [{ roll: 'F', ch: 3 }, 0, [5]],
  ])('monitoring %j: audio pane %d, channels %j', (monitor, pane, channels) => {
    const start = { ...routing, audioChannels: [5] };
    expect(setMonitor(start, monitor, panes)).toEqual({ monitor, audioPaneIndex: pane, audioChannels: channels });
  });
});

describe('restoring a saved set-up', () => {
  const rolls = ['A', 'B', 'C', 'D'];
  const current = { ticked: ['A', 'B', 'C', 'D'], active: 'A', monitor: null, audioPaneIndex: 0, audioChannels: [0, 1] };
  const saved = { selectedRolls: [] as string[], paneOrder: [] as string[], audioPaneIndex: 0, audioChannels: [0, 1], monitor: null };

  it('keeps audio pane 0 when the saved pane 3 is past the two ticked', () => {
    const restored = restoreSetUp(rolls, current, { ...saved, selectedRolls: ['B', 'D'], audioPaneIndex: 3 });
    expect(restored).toMatchObject({ ticked: ['B', 'D'], active: 'B', audioPaneIndex: 0 });
  });

  it('takes an audio pane within the ticked panes', () => {
    expect(restoreSetUp(rolls, current, { ...saved, selectedRolls: ['B', 'D'], audioPaneIndex: 1 }).audioPaneIndex).toBe(1);
  });

  it('sorts the tracks by the saved pane order, unknown rolls last in their own order', () => {
    const restored = restoreSetUp(['A', 'B', 'C', 'D', 'E'], current, { ...saved, paneOrder: ['D', 'X', 'B'] });
    expect(restored.order).toEqual(['D', 'B', 'A', 'C', 'E']);
  });

  it('routes the audio to a restored monitor on a ticked roll, in the restored pane order', () => {
    const restored = restoreSetUp(rolls, current, {
      ...saved,
      paneOrder: ['C', 'B', 'A', 'D'],
      audioPaneIndex: 3,
      audioChannels: [4],
      monitor: { roll: 'B' },
    });
    expect(restored).toMatchObject({ monitor: { roll: 'B' }, audioPaneIndex: 1, audioChannels: [0, 1] });
    const withChannel = restoreSetUp(rolls, current, { ...saved, monitor: { roll: 'C', ch: 2 } });
    expect(withChannel).toMatchObject({ audioPaneIndex: 2, audioChannels: [2] });
  });

  it('ignores what no longer fits the shoot', () => {
    const restored = restoreSetUp(rolls, { ...current, audioChannels: [1] }, {
      ...saved,
      selectedRolls: ['X', 'Y'],
      audioPaneIndex: 1.5,
      audioChannels: [],
      monitor: { roll: 'X' },
    });
    expect(restored).toEqual({ ...current, audioChannels: [1], order: rolls });
  });

  it('keeps the active roll when it stays ticked', () => {
    expect(restoreSetUp(rolls, { ...current, active: 'C' }, { ...saved, selectedRolls: ['D', 'C'] }).active).toBe('C');
  });
});
