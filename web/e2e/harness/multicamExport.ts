// Test page for the multicam export: `window.multicamExport.mount(shoot)` shows a local shoot's
// panes as the player would (one painted canvas per pane), opens the export panel over them and
// runs what it confirms; the export window shows the run.
import '../../src/styles/global.css';
import { mount } from 'svelte';
import { get } from 'svelte/store';
import * as core from '../../src/core';
import * as exports from '../../src/jobs/exports';
import { sessions } from '../../src/multiview/sessions';
import { signInWithPassword } from '../../src/signin/firebase';
import type { HarnessShoot } from './exportShoot';
import MulticamExportHarness from './MulticamExportHarness.svelte';

const multicamExport = {
  exports,
  /** The export on show, as plain data. */
  record: () => structuredClone(get(exports.exportProgress)),
  mount(shoot: HarnessShoot) {
    const target = document.getElementById('app');
    if (!target) throw new Error('no #app');
    mount(MulticamExportHarness, { target, props: { shoot } });
  },
  /** Signs in to the identity provider, whose ID token the Dailies uploads send. */
  signIn: (email: string, password: string) => signInWithPassword(email, password),
};

declare global {
  interface Window {
    multicamExport: typeof multicamExport;
  }
}

window.multicamExport = multicamExport;
sessions.start();
void core.reportReady();
