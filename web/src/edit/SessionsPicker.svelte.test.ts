// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { writable } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore, settle } from '../../test/fakeCore';
import type { Qrv2Session } from '../broker/session';
import { createSessions, type SessionsModule } from '../multiview/sessions';
import type { SignedInUser } from '../signin/firebase';
import { localDateText, PRIVATE_SESSION_TIP } from './projectWorkspace';
import SessionsPicker from './SessionsPicker.svelte';

let view: ReturnType<typeof mount> | null = null;
let sessions: SessionsModule;

beforeEach(async () => {
  installFakeCore({ session_read_all: () => null, session_write_all: () => null });
  for (const m of ['log', 'info', 'warn'] as const) vi.spyOn(console, m).mockImplementation(() => {});
  sessions = createSessions();
  sessions.start();
  await sessions.sessionLoaded;
});

afterEach(async () => {
  if (view) unmount(view);
  view = null;
  document.body.innerHTML = '';
  await sessions.flushSessionWrites();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const me: SignedInUser = { uid: 'me', email: 'me@example.com', displayName: null };
const signedInBroker = { baseUrl: 'https://broker.test', token: 'tok', user: 'me', tenantId: 'tenant-1', expiresAt: 0, authSource: 'broker' } as Qrv2Session;

async function render(broker: Qrv2Session | null = signedInBroker) {
  const pushes = vi.spyOn(sessions, 'pushProductionSessionsToBroker').mockResolvedValue();
  const pulls = vi.spyOn(sessions, 'syncProductionSessionsFromBroker').mockResolvedValue();
  const picked: string[] = [];
  const target = document.createElement('div');
  document.body.append(target);
  view = mount(SessionsPicker, {
    target,
    props: {
      productionId: 'p1',
      productionName: 'Night Shoot',
      onPickSession: (id: string) => picked.push(id),
      sessionsModule: sessions,
      currentUser: writable(me),
      broker: writable(broker),
    },
  });
  for (let i = 0; i < 5; i++) await settle();
  flushSync();
  const names = () => [...target.querySelectorAll('.sp-name')].map((n) => n.textContent);
  const row = (name: string) => [...target.querySelectorAll('.sp-row')].find((r) => r.querySelector('.sp-name')?.textContent === name) as HTMLElement;
  const button = (label: string, within: ParentNode = target) =>
    [...within.querySelectorAll('button')].find((b) => b.textContent?.trim() === label || b.title === label) as HTMLButtonElement;
  const key = (el: HTMLElement, name: string) => {
    el.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true }));
    flushSync();
  };
  const type = (input: HTMLInputElement, value: string) => {
    input.value = value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
  };
  return { target, picked, pushes, pulls, names, row, button, key, type };
}

describe('sessions picker', () => {
  it("lists public sessions and the user's own private ones, newest first, pulled once loaded", async () => {
    vi.useFakeTimers({ toFake: ['Date'], now: 1_000 });
    sessions.createSession('p1', 'Older', { uid: 'someone' });
    vi.setSystemTime(2_000);
    sessions.createSession('p1', 'Theirs', { uid: 'someone' }, 'private');
    sessions.createSession('p1', 'Mine', { uid: 'me' }, 'private');
    sessions.createSession('p2', 'Elsewhere');
    const p = await render();
    expect(p.names()).toEqual(['Mine', 'Older']);
    expect(p.pulls).toHaveBeenCalledWith(expect.anything(), 'tenant-1', 'p1');
  });

  it('creates a private session named by default with today, then pushes and opens it', async () => {
    const p = await render();
    expect(p.target.querySelector('.sp-empty')?.textContent).toBe('No sessions yet for this project. Start one above to set up the multiviewer.');
    (p.target.querySelector('.sp-start') as HTMLButtonElement).click();
    flushSync();
    const input = p.target.querySelector('#sp-new-name') as HTMLInputElement;
    expect([input.value, input.placeholder]).toEqual([localDateText(new Date()), localDateText(new Date())]);
    expect(p.target.querySelector('.sp-visibility')?.getAttribute('title')).toBe(PRIVATE_SESSION_TIP);
    (p.target.querySelector('input[value="private"]') as HTMLInputElement).click();
    flushSync();
    p.type(input, '   ');
    p.key(input, 'Enter');
    const [created] = sessions.listSessionsForProduction('p1');
    expect(created).toMatchObject({ name: localDateText(new Date()), visibility: 'private', createdByUid: 'me', createdByName: 'me@example.com' });
    expect(p.picked).toEqual([created.id]);
    expect(sessions.getGlobalState()).toMatchObject({ lastProjectId: 'p1', lastSessionId: created.id });
    expect(p.pushes).toHaveBeenCalledOnce();
  });

  it('renames and deletes a session, pushing each change; a declined delete keeps it', async () => {
    sessions.createSession('p1', 'Day one');
    const p = await render();
    p.button('Rename', p.row('Day one')).click();
    flushSync();
    const field = p.target.querySelector('.sp-rename') as HTMLInputElement;
    p.type(field, '  Day 1  ');
    p.key(field, 'Enter');
    expect(p.names()).toEqual(['Day 1']);
    expect(p.pushes).toHaveBeenCalledTimes(1);

    const confirm = vi.fn().mockReturnValueOnce(false).mockReturnValueOnce(true);
    vi.stubGlobal('confirm', confirm);
    p.button('Delete this session', p.row('Day 1')).click();
    flushSync();
    expect(p.names()).toEqual(['Day 1']);
    p.button('Delete this session', p.row('Day 1')).click();
    flushSync();
    expect(confirm).toHaveBeenLastCalledWith(
      'Delete session "Day 1"?\n\nThe rushes folder itself stays on disk; only this session\'s setup (pane order, audio routing, etc.) is removed.',
    );
    expect(p.names()).toEqual([]);
    expect(p.pushes).toHaveBeenCalledTimes(2);
  });

  it('without a tenant nothing is pulled or pushed', async () => {
    const p = await render({ ...signedInBroker, tenantId: null });
    (p.target.querySelector('.sp-start') as HTMLButtonElement).click();
    flushSync();
    p.key(p.target.querySelector('#sp-new-name') as HTMLInputElement, 'Enter');
    expect(p.picked).toHaveLength(1);
    expect(p.pulls).not.toHaveBeenCalled();
    expect(p.pushes).not.toHaveBeenCalled();
  });
});
