// Test page for the uploads: the broker upload queue and its dialog, the rushes upload manager,
// its dialog and the batches panel, mounted on demand; every job state the queue publishes is
// kept in `uploads.seen`.
import '../../src/styles/global.css';
import { mount, unmount } from 'svelte';
import * as broker from '../../src/broker';
import * as core from '../../src/core';
import * as signin from '../../src/signin/firebase';
import BrokerUploadDialog from '../../src/uploads/BrokerUploadDialog.svelte';
import * as brokerUploads from '../../src/uploads/broker';
import * as rushes from '../../src/uploads/rushes';
import RushesUploadDialog from '../../src/uploads/RushesUploadDialog.svelte';
import UploadBatchesPanel from '../../src/uploads/UploadBatchesPanel.svelte';

type View = 'broker' | 'rushes' | 'panel';

declare global {
  interface Window {
    broker: typeof broker;
    signin: typeof signin;
    brokerUploads: typeof brokerUploads;
    rushes: typeof rushes;
    uploads: {
      open(view: View, props?: Record<string, unknown>): void;
      closed: number;
      /** Each job's states in the order the queue published them. */
      seen: Record<string, string[]>;
    };
  }
}

const shown = new Map<View, ReturnType<typeof mount>>();
const COMPONENTS = { broker: BrokerUploadDialog, rushes: RushesUploadDialog, panel: UploadBatchesPanel };

function close(view: View) {
  window.uploads.closed++;
  const mounted = shown.get(view);
  shown.delete(view);
  if (mounted) void unmount(mounted);
}

window.broker = broker;
window.signin = signin;
window.brokerUploads = brokerUploads;
window.rushes = rushes;
window.uploads = {
  closed: 0,
  seen: {},
  open(view, props = {}) {
    const target = document.createElement('div');
    target.className = `harness-${view}`;
    document.getElementById('app')!.append(target);
    const component = COMPONENTS[view] as Parameters<typeof mount>[0];
    shown.set(view, mount(component, { target, props: { ...props, onClose: () => close(view) } }));
  },
};
brokerUploads.qrv2Uploads.subscribe((jobs) => {
  for (const job of jobs) {
    const seen = (window.uploads.seen[job.id] ??= []);
    if (seen.at(-1) !== job.status) seen.push(job.status);
  }
});
signin.startAuthListener();
void core.reportReady();
