// @vitest-environment jsdom
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeKeyring, installFakeCore, settle, type FakeCore } from '../../test/fakeCore';
import { makeShootDay, rushesCommands } from '../../test/fakeRushesCore.mjs';
import type { LivelogOps, LivelogTag } from '../livelog/api';
import { createSessions } from '../multiview/sessions';

// The views the workspace routes to are other parts' business: here only what each is handed.
const shown = vi.hoisted(() => [] as { view: string; props: Record<string, unknown> }[]);
const stub = (view: string) => ({
  default: (_anchor: unknown, props: Record<string, unknown>) => void shown.push({ view, props }),
});
vi.mock('../multiview/MultiviewWorkspace.svelte', () => stub('multiview'));
vi.mock('../multiview/LocalMultiview.svelte', () => stub('local'));
vi.mock('./EditWorkspace.svelte', () => stub('edit'));

const flowCaptureReady = vi.hoisted(() => ({ value: false }));
vi.mock('../multiview/flowCapture', async (real: () => Promise<typeof import('../multiview/flowCapture')>) => ({
  ...(await real()),
  hasFlowCaptureSettings: async () => flowCaptureReady.value,
}));

const { default: ProjectWorkspace } = await import('./ProjectWorkspace.svelte');

let root: string;
let core: FakeCore;
let view: ReturnType<typeof mount> | null = null;
let dialogAnswer: string | null = null;

beforeEach(() => {
  root = mkdtempSync(join(tmpdir(), 'velkora-pw-'));
  shown.length = 0;
  flowCaptureReady.value = false;
  dialogAnswer = null;
  core = installFakeCore({
    ...fakeKeyring().handlers,
    ...rushesCommands(),
    'plugin:dialog|open': () => dialogAnswer,
    session_read_all: () => null,
    session_write_all: () => null,
  });
  for (const m of ['log', 'info', 'warn', 'error'] as const) vi.spyOn(console, m).mockImplementation(() => {});
});

afterEach(() => {
  if (view) unmount(view);
  view = null;
  document.body.innerHTML = '';
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  rmSync(root, { recursive: true, force: true });
});

async function until(ready: () => boolean) {
  for (let i = 0; i < 50 && !ready(); i++) await settle();
  flushSync();
  expect(ready()).toBe(true);
}

function render(props: Record<string, unknown> = {}) {
  const target = document.createElement('div');
  document.body.append(target);
  const onBack = vi.fn();
  view = mount(ProjectWorkspace, {
    target,
    props: { companyName: 'Acme', productionId: 'p1', productionName: 'Night Shoot', onBack, ...props },
  });
  flushSync();
  const mode = () => target.querySelector('.pw')?.getAttribute('data-mode');
  const text = (selector: string) => target.querySelector(selector)?.textContent?.replace(/\s+/g, ' ').trim() ?? null;
  const button = (label: string) =>
    [...target.querySelectorAll('button')].find((b) => b.textContent?.trim() === label || b.title === label) as HTMLButtonElement;
  const click = (label: string) => {
    const b = button(label);
    expect(b, label).toBeTruthy();
    b.click();
    flushSync();
  };
  const type = (selector: string, value: string) => {
    const input = target.querySelector(selector) as HTMLInputElement;
    input.value = value;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
  };
  return { target, onBack, mode, text, button, click, type };
}

describe('project workspace', () => {
  it('routes the modes and their back steps', async () => {
    const w = render();
    expect(w.mode()).toBe('pick');
    w.click('Dailies');
    expect(w.mode()).toBe('dailies');
    expect(shown.at(-1)).toMatchObject({ view: 'multiview', props: { productionId: 'p1', productionName: 'Night Shoot' } });
    expect(w.text('.pw-frame-header')).toBe('Back Project Night Shoot');
    w.click('Back to modes');
    w.click('Tag library');
    expect(w.target.querySelector('[data-slot="tag-library"]')).not.toBeNull();
    w.click('Back to modes');
    w.click('Transcode queue');
    expect(w.mode()).toBe('transcode');
    w.click('Back to modes');
    w.target.querySelector<HTMLButtonElement>('[data-pick="edit"]')!.click();
    flushSync();
    expect(shown.at(-1)).toMatchObject({ view: 'edit', props: { productionName: 'Night Shoot', qrv2Asset: null } });
    (shown.at(-1)!.props.onBack as () => void)();
    flushSync();
    expect(w.mode()).toBe('pick');
    w.click('Back to companies');
    expect(w.onBack).toHaveBeenCalledOnce();
  });

  it("rejects a misnamed folder with the core's text, then opens a good one", async () => {
    const w = render();
    w.click('Flowcapture Multiviewer');
    expect(w.mode()).toBe('flowmv-intro');
    expect(w.text('.pw-eyebrow')).toBe('Flowcapture Multiviewer · Night Shoot');
    await until(() => w.button('Enter / manage your Flow Capture credentials') !== undefined);
    const dot = () => (w.target.querySelector('.pw-dot') as HTMLElement).style.background;
    expect([dot(), w.text('.pw-credentials')]).toEqual(['rgb(255, 68, 68)', 'Flow Capture credentials']);

    flowCaptureReady.value = true;
    w.click('Enter / manage your Flow Capture credentials');
    await until(() => w.target.querySelector('[role="dialog"]') !== null);
    w.click('Cancel');
    await until(() => w.text('.pw-credentials') === 'Flow Capture connected');
    expect(dot()).toBe('rgb(0, 204, 102)');

    dialogAnswer = makeShootDay(root, 'day-one', { A: ['a.mov'] });
    w.click('Choose wrangled rushes folder…');
    await until(() => w.target.querySelector('.pw-rejected') !== null);
    expect(w.text('.pw-rejected')).toBe(
      'Folder rejected. The selected folder must be a shoot date named YYYY-MM-DD (got "day-one"). Expected: YYYY-MM-DD / <camera> / [<disc label> /] *.mp4|*.mov',
    );

    dialogAnswer = makeShootDay(root, '2025-03-04', { A: ['a.mov'] });
    w.click('Choose wrangled rushes folder…');
    await until(() => w.mode() === 'flowmv');
    expect(shown.at(-1)).toMatchObject({ view: 'local', props: { folderPath: dialogAnswer, productionId: 'p1', sessionId: null } });
    (shown.at(-1)!.props.onClose as () => void)();
    flushSync();
    expect(w.mode()).toBe('pick');
  });

  it('a session whose saved folder has moved lands on the intro with the reason', async () => {
    const sessions = createSessions();
    sessions.start();
    await sessions.sessionLoaded;
    const day = makeShootDay(root, '2025-03-04', { A: ['a.mov'] });
    const record = sessions.createSession('p1', 'Day one');
    sessions.updateSession(record.id, { folderPath: day });
    rmSync(day, { recursive: true });

    const w = render({ modePickerOn: false, sessionsModule: sessions });
    await until(() => w.button('Open this session') !== undefined);
    w.click('Open this session');
    await until(() => w.mode() === 'flowmv-intro' && w.target.querySelector('.pw-rejected') !== null);
    expect(w.text('.pw-rejected')).toBe(`Folder rejected. Saved folder no longer valid (Not a folder: ${day}). Pick a new one.`);
    expect(sessions.getGlobalState().lastSessionId).toBe(record.id);
    await sessions.flushSessionWrites();
  });

  it("a jump to a logged entry whose scene names no segment opens that date's segment step", async () => {
    let picker: Record<string, unknown> = {};
    const modePicker = (_anchor: unknown, props: Record<string, unknown>) => void (picker = props);
    const w = render({ modePicker });
    expect(picker).toMatchObject({ projectName: 'Night Shoot', companyName: 'Acme', productionId: 'p1' });
    const session = { id: 'ls1', name: 'Day 2', scene: 'No such segment', date: '2025-02-01', createdAt: 0 };
    (picker.onJumpToEntry as (entry: unknown, s: typeof session) => void)({ id: 'e1' }, session);
    flushSync();
    expect(w.mode()).toBe('live');
    expect(w.text('.pw-eyebrow')).toBe('Live logging · Night Shoot · 2025-02-01');
    expect(w.text('.pw-title')).toBe('Segment');
  });

  it('live logging: the date pattern, the shoot-day failure, the camera chips and the live slot', async () => {
    const tag = (id: string, category: string, cameras?: string[]): LivelogTag => ({ id, name: id.toUpperCase(), category, cameras });
    let tags = [tag('cam-a', 'cameras'), tag('cam-b', 'cameras'), tag('both', 'segments', ['cam-a', 'cam-b']), tag('only-a', 'segments', ['cam-a'])];
    const listeners = new Set<(vaultId: string, sessionId: string | null) => void>();
    const livelog: LivelogOps = {
      listTags: () => tags,
      segmentCameras: (_v, id) => (tags.find((t) => t.id === id)?.cameras ?? []).map((c) => tags.find((t) => t.id === c)!),
      onLivelogChanged: (listener) => {
        listeners.add(listener);
        return () => listeners.delete(listener);
      },
    };
    const w = render({ livelog });
    w.click('Live logging');
    // No platform here: the listing fails and the field still works.
    await until(() => w.text('.pw-error') === "Couldn't load existing shoot days — enter one below.");
    w.type('.pw-date', '2024-1-5');
    w.click('Use this date →');
    expect(w.text('.pw-error')).toBe('Pick a shoot date (YYYY-MM-DD).');
    w.type('.pw-date', '2024-13-45');
    w.click('Use this date →');
    expect(w.text('.pw-eyebrow')).toBe('Live logging · Night Shoot · 2024-13-45');

    const segmentIds = () => [...w.target.querySelectorAll('.pw-segment')].map((s) => s.getAttribute('data-segment'));
    expect(segmentIds()).toEqual(['both', 'only-a']);
    w.click('CAM-A');
    w.click('CAM-B');
    expect(segmentIds()).toEqual(['both']);
    w.click('Clear');
    expect(segmentIds()).toEqual(['both', 'only-a']);

    // A segment added in the tag library shows at the store's next notification.
    tags = [...tags, tag('new', 'segments')];
    for (const l of listeners) l('p1', null);
    flushSync();
    expect(segmentIds()).toEqual(['both', 'only-a', 'new']);
    expect(w.text('[data-segment="new"] .pw-segment-cams')).toBe(
      'No cameras associated — assign some in the Tag library or add them once you start.',
    );

    (w.target.querySelector('[data-segment="only-a"]') as HTMLButtonElement).click();
    flushSync();
    expect(w.target.querySelector('[data-slot="live-log"]')?.textContent).toContain('Live log: 2024-13-45 · ONLY-A · CAM-A');
    w.click('Back');
    expect(w.mode()).toBe('pick');
    expect(core.names()).not.toContain('validate_rushes_structure');
  });
});
