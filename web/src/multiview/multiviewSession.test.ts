import { describe, expect, it } from 'vitest';
import { SAVED_FIELDS, workspaceSession, type SavedWorkspace, type SessionPort } from './multiviewSession';
import type { SessionRecord } from './sessions';

function fakePort(record: Partial<SessionRecord> | null) {
  let settle!: () => void;
  const updates: Partial<SessionRecord>[] = [];
  const port: SessionPort = {
    sessionLoaded: new Promise<void>((resolve) => (settle = resolve)),
    getSession: (id) => (record && id === 's1' ? ({ id, ...record } as SessionRecord) : null),
    updateSession: (_id, patch) => updates.push(patch),
  };
  return { port, updates, settle };
}

const rolls = ['A', 'B', 'C', 'D'];
const current = { ticked: ['A', 'B', 'C', 'D'], active: 'A', monitor: null, audioPaneIndex: 0, audioChannels: [0, 1] };
const state: SavedWorkspace = {
  shootId: 'shoot-1',
  selectedRolls: ['A', 'B'],
  paneOrder: ['B', 'A', 'C', 'D'],
  audioPaneIndex: 1,
  audioChannels: [0, 1],
  monitor: { roll: 'A' },
  cameraCorner: 'bl',
  tcCorner: 'br',
  showPaneOverlay: true,
  playbackSpeed: 1.5,
  playerVolume: 0.5,
  scrubAudio: true,
};

describe('workspace session', () => {
  it('restores once the store has loaded, keeping audio pane 0 when the saved pane 3 is past the two ticked', async () => {
    const { port, settle } = fakePort({
      selectedRolls: ['B', 'D'],
      paneOrder: [],
      audioPaneIndex: 3,
      audioChannels: [0, 1],
      monitor: null,
      playerVolume: 0.25,
      playbackSpeed: 2,
      showPaneOverlay: true,
      cameraCorner: 'br',
      tcCorner: 'sideways' as never,
      scrubAudio: 'yes' as never,
    });
    const session = workspaceSession('s1', port);
    const pending = session.restore(rolls, current);
    expect(session.restored).toBe(false);
    settle();
    const restored = await pending;
    expect(restored?.setUp).toMatchObject({ ticked: ['B', 'D'], active: 'B', audioPaneIndex: 0 });
    // Values a damaged record holds wrong are left to the workspace's own.
    expect(restored?.preferences).toEqual({ playerVolume: 0.25, playbackSpeed: 2, showPaneOverlay: true, cameraCorner: 'br' });
    expect(await session.restore(rolls, current)).toBeNull();
  });

  it('saves all twelve fields, none before the restore and none that did not change', async () => {
    const { port, updates, settle } = fakePort({ selectedRolls: [], paneOrder: [] } as Partial<SessionRecord>);
    const session = workspaceSession('s1', port);
    session.save(state);
    const pending = session.restore(rolls, current);
    session.save(state);
    expect(updates).toEqual([]);
    settle();
    await pending;
    session.save(state);
    session.save({ ...state });
    session.save({ ...state, paneOrder: ['A', 'B', 'C', 'D'] });
    expect(updates).toHaveLength(2);
    expect(Object.keys(updates[0]).sort()).toEqual([...SAVED_FIELDS].sort());
    expect(updates[0]).toEqual(state);
    expect(updates[1].paneOrder).toEqual(['A', 'B', 'C', 'D']);
  });

  it.each([
    ['without a session id', null, false],
    ['after the workspace went away during the wait', 's1', true],
  ])('restores and saves nothing %s', async (_case, id, closeFirst) => {
    const { port, updates, settle } = fakePort({ selectedRolls: ['B'] } as Partial<SessionRecord>);
    const session = workspaceSession(id, port);
    const pending = session.restore(rolls, current);
    if (closeFirst) session.close();
    settle();
    expect(await pending).toBeNull();
    session.save(state);
    expect(updates).toEqual([]);
  });

  it('starts saving after a restore of a session the store does not hold', async () => {
    const { port, updates, settle } = fakePort(null);
    const session = workspaceSession('s1', port);
    settle();
    const restored = await session.restore(rolls, current);
    expect(restored).toEqual({ preferences: {}, setUp: { ...current, order: rolls } });
    session.save(state);
    expect(updates).toHaveLength(1);
  });
});
