// Test page for the job panels: `window.jobs.mount()` shows them; the stores are driven through
// the same module members the page's flows call.
import { mount } from 'svelte';
import '../../src/styles/global.css';
import * as core from '../../src/core';
import * as activity from '../../src/jobs/activity';
import * as exports from '../../src/jobs/exports';
import * as transfers from '../../src/jobs/transfers';
import { signInWithPassword } from '../../src/signin/firebase';
import JobsHarness from './JobsHarness.svelte';

/** How the last awaited send confirmation ended: null while it waits. */
let confirmation: { outcome: string } | null = null;

const jobs = {
  activity,
  exports,
  transfers,
  mount() {
    const target = document.getElementById('app');
    if (!target) throw new Error('no #app');
    mount(JobsHarness, { target });
  },
  awaitConfirmation() {
    confirmation = null;
    exports.awaitSendConfirmation().then(
      () => (confirmation = { outcome: 'confirmed' }),
      (err: Error) => (confirmation = { outcome: err.message }),
    );
  },
  confirmation: () => confirmation,
  /** Signs in to the identity provider, whose ID token the review upload sends. */
  signIn: (email: string, password: string) => signInWithPassword(email, password),
};

declare global {
  interface Window {
    jobs: typeof jobs;
  }
}

window.jobs = jobs;
void core.reportReady();
