// Test page for the multicam player under a transport bar and a shoot header. The query names
// the panes' sources (`src`, repeated), their labels (`label`), the overlay corners (`cam`,
// `tc`), the shoot days (`shoot`, repeated) and whether panes can be reordered (`reorder`).
import '../../src/styles/global.css';
import { mount } from 'svelte';
import * as core from '../../src/core';
import * as playback from '../../src/playback';
import * as trace from '../../src/services/trace';
import PlayerHarness from './PlayerHarness.svelte';
import type { HarnessApi } from './playerApi';

declare global {
  interface Window {
    playback: typeof playback;
    trace: typeof trace;
    mcp: HarnessApi;
  }
}

window.playback = playback;
window.trace = trace;
playback.startPlaybackDiagnostics();

const query = new URLSearchParams(location.search);
const corner = (value: string | null, fallback: 'tl' | 'tr' | 'bl' | 'br') =>
  value === 'tl' || value === 'tr' || value === 'bl' || value === 'br' ? value : fallback;

mount(PlayerHarness, {
  target: document.getElementById('app')!,
  props: {
    sources: query.getAll('src'),
    labels: query.getAll('label'),
    cameraCorner: corner(query.get('cam'), 'tl'),
    tcCorner: corner(query.get('tc'), 'tr'),
    shoots: query.getAll('shoot'),
    reorder: query.has('reorder'),
    onapi: (api: HarnessApi) => (window.mcp = api),
  },
});
void core.reportReady();
