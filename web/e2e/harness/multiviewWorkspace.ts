// Test page for the multiview workspace: signs in to the stand-in, keeps sessions in the fake
// core's session file, and mounts the workspace in remote mode (a production) or local mode (a
// shoot-day folder the test made).
import '../../src/styles/global.css';
import { mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import * as core from '../../src/core';
import type { LocalShoot } from '../../src/multiview/localShoot';
import MultiviewWorkspace from '../../src/multiview/MultiviewWorkspace.svelte';
import { sessions, startSessions } from '../../src/multiview/sessions';
import { headerCompact } from '../../src/services/layout';
import { onTraceEvent } from '../../src/services/trace';
import { signInWithPassword } from '../../src/signin/firebase';
import { loadSyncSettings } from '../../src/timeline/placement';
import { cancelAllUploads, createRushesBatch, uploadBatchesStore } from '../../src/uploads/rushes';

type Workspace = ReturnType<typeof mount> & { openMulticamExport?: () => void };

let current: Workspace | null = null;
const traces: { category: string; name: string; props: Record<string, unknown> }[] = [];
onTraceEvent((category, name, props) => traces.push({ category, name, props }));

const mvw = {
  signIn: (email: string, password: string) => signInWithPassword(email, password),
  startSessions,
  createSession: (productionId: string, name: string) => sessions.createSession(productionId, name).id,
  session: (id: string) => sessions.getSession(id),
  /** Mounts the workspace afresh; local mode when `localShoot` is given. */
  mount(props: { productionId: string; productionName: string; sessionId?: string | null; localShoot?: LocalShoot | null }) {
    mvw.unmount();
    const target = document.getElementById('app')!;
    current = mount(MultiviewWorkspace, {
      target,
      props: {
        productionId: props.productionId,
        productionName: props.productionName,
        sessionId: props.sessionId ?? null,
        initialLocalShoot: props.localShoot ?? null,
        onLocalExit: () => (mvw.exits += 1),
      },
    }) as Workspace;
  },
  unmount() {
    if (current) unmount(current);
    current = null;
  },
  exits: 0,
  headerCompact: () => get(headerCompact),
  trackOrder: (productionId: string, shoot: string) => loadSyncSettings(`dailies:${productionId}`, shoot).trackOrder ?? null,
  traces: (category: string) => traces.filter((t) => t.category === category).map((t) => t.name),
  /** A rushes batch of one small file for the production, uploaded to the stand-in. */
  async uploadBatch(productionId: string, name: string) {
    const file = new File([new Uint8Array(1500)], 'A009.mov', { type: 'video/quicktime' });
    await createRushesBatch({ productionId, productionName: 'Tidewater', uploadName: name, files: [{ file, name: file.name }] });
  },
  batchStatuses: () => get(uploadBatchesStore).map((b) => ({ name: b.name, status: b.status })),
  cancelBatches: () => get(uploadBatchesStore).forEach((b) => cancelAllUploads(b.id)),
};

declare global {
  interface Window {
    mvw: typeof mvw;
  }
}

window.mvw = mvw;
void core.reportReady();
