// Test page for the broker sign-in dialog: mounts it on demand and counts its callbacks.
import '../../src/styles/global.css';
import { mount, unmount } from 'svelte';
import * as broker from '../../src/broker';
import BrokerSignInDialog from '../../src/broker/BrokerSignInDialog.svelte';
import * as core from '../../src/core';
import * as signin from '../../src/signin/firebase';

declare global {
  interface Window {
    broker: typeof broker;
    signin: typeof signin;
    dialog: { open(): void; ready: number; closed: number };
  }
}

let shown: ReturnType<typeof mount> | null = null;
const target = document.getElementById('app')!;

window.broker = broker;
window.signin = signin;
window.dialog = {
  ready: 0,
  closed: 0,
  open() {
    shown = mount(BrokerSignInDialog, {
      target,
      props: {
        onReady: () => window.dialog.ready++,
        onClose: () => {
          window.dialog.closed++;
          if (shown) void unmount(shown);
          shown = null;
        },
      },
    });
  },
};
signin.startAuthListener();
void core.reportReady();
