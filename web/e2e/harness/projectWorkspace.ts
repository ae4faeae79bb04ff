// Test page for the project workspace and the local multiview: `window.projectWorkspace`
// mounts either (the local multiview with a stand-in for the workspace that shows the shoot it
// is handed), over the page's sessions module and a seeded live-log store.
import '../../src/styles/global.css';
import { flushSync, mount, unmount } from 'svelte';
import * as core from '../../src/core';
import ProjectWorkspace from '../../src/edit/ProjectWorkspace.svelte';
import type { LivelogEntryFields, LivelogOps, LivelogTag } from '../../src/livelog/api';
import EntryFinder from '../../src/livelog/EntryFinder.svelte';
import ModePicker from '../../src/livelog/ModePicker.svelte';
import { livelogStore } from '../../src/livelog/store';
import LocalMultiview from '../../src/multiview/LocalMultiview.svelte';
import { sessions } from '../../src/multiview/sessions';
import LocalShootStub from './LocalShootStub.svelte';

let shown: ReturnType<typeof mount> | null = null;
let closes = 0;
let tags: LivelogTag[] = [];
const listeners = new Set<(vaultId: string, sessionId: string | null) => void>();

const livelog: LivelogOps = {
  listTags: () => tags,
  segmentCameras: (_vaultId, id) =>
    (tags.find((t) => t.id === id)?.cameras ?? []).flatMap((c) => tags.filter((t) => t.id === c && t.category === 'cameras')),
  onLivelogChanged(listener) {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
};

function target(): HTMLElement {
  if (shown) void unmount(shown);
  shown = null;
  const el = document.getElementById('app');
  if (!el) throw new Error('no #app');
  return el;
}

const api = {
  /** The live-log store's tags, with a change notification for the production. */
  seedTags(next: LivelogTag[], productionId = 'p1') {
    tags = next;
    for (const listener of listeners) listener(productionId, null);
  },
  /** A session of production p1 in the page's sessions, with the folder it last opened. */
  async createSession(name: string, folderPath: string | null) {
    await sessions.sessionLoaded;
    const record = sessions.createSession('p1', name);
    if (folderPath) sessions.updateSession(record.id, { folderPath });
    return record.id;
  },
  session: (id: string) => sessions.getSession(id),
  flush: () => sessions.flushSessionWrites(),
  showLocal(folderPath: string, sessionId: string | null) {
    shown = mount(LocalMultiview, {
      target: target(),
      props: {
        folderPath,
        productionId: 'p1',
        productionName: 'Night Shoot',
        sessionId,
        onClose: () => void (closes += 1),
        workspace: LocalShootStub,
      },
    });
    flushSync();
  },
  showProject(modePickerOn = true) {
    shown = mount(ProjectWorkspace, {
      target: target(),
      props: {
        companyName: 'Acme Films',
        productionId: 'p1',
        productionName: 'Night Shoot',
        onBack: () => void (closes += 1),
        modePickerOn,
        livelog,
      },
    });
    flushSync();
  },
  /**
   * The workspace with the page's own mode picker, entry finder and live-log store, which
   * `logSession` fills.
   */
  showProjectWithStore() {
    shown = mount(ProjectWorkspace, {
      target: target(),
      props: {
        companyName: 'Acme Films',
        productionId: 'p1',
        productionName: 'Night Shoot',
        onBack: () => void (closes += 1),
        modePicker: ModePicker,
        entryFinder: EntryFinder,
        livelog: livelogStore,
      },
    });
    flushSync();
  },
  /** A session of the live-log store (production p1) with its entries; tags named by `tagNames` are made. */
  logSession(name: string, date: string, entries: (LivelogEntryFields & { tagNames?: [string, string][] })[]) {
    const session = livelogStore.createSession('p1', name, name);
    livelogStore.updateSession('p1', session.id, { date });
    for (const { tagNames = [], ...fields } of entries) {
      const have = livelogStore.listTags('p1');
      const tagIds = tagNames.map(
        ([tagName, category]) => (have.find((t) => t.name === tagName) ?? livelogStore.addTag('p1', tagName, category)).id,
      );
      livelogStore.addEntry('p1', session.id, { ...fields, tagIds });
    }
    return session.id;
  },
  closes: () => closes,
};

declare global {
  interface Window {
    projectWorkspace: typeof api;
  }
}

window.projectWorkspace = api;
sessions.start();
void core.reportReady();
