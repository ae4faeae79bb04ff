// Test page for the multiview timeline rail: `window.rail.mount(...)` shows it over the tracks a
// journey hands it, owned by a stand-in for the workspace that keeps the selection, playhead,
// marks, row order and monitor; `signIn` reaches the stand-in platform for the recorders' files.
import '../../src/styles/global.css';
import { flushSync, mount } from 'svelte';
import * as core from '../../src/core';
import { signInWithPassword } from '../../src/signin/firebase';
import type { Track } from '../../src/timeline/types';
import TimelineRailHarness from './TimelineRailHarness.svelte';
import type { RailHarnessApi } from './timelineRailApi';

const rail = {
  signIn: (email: string, password: string) => signInWithPassword(email, password),
  mount(options: { tracks: Track[]; selectedRolls: string[]; mode: 'remote' | 'local'; productionId: string; shootId: string }): RailHarnessApi {
    let api: RailHarnessApi | null = null;
    mount(TimelineRailHarness, { target: document.getElementById('app')!, props: { ...options, onready: (ready: RailHarnessApi) => (api = ready) } });
    flushSync();
    if (!api) throw new Error('the rail harness did not start');
    return api;
  },
};

declare global {
  interface Window {
    rail: typeof rail;
    railApi: RailHarnessApi;
  }
}

window.rail = rail;
void core.reportReady();
