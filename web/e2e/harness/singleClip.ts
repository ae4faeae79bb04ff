// Test page for the single-clip player over the angle rail. The query names the clip (`src`),
// its marks (`in`, `out`) and a separate sound file (`audio`); without `src` only the rail shows.
import '../../src/styles/global.css';
import { mount } from 'svelte';
import * as core from '../../src/core';
import * as playback from '../../src/playback';
import * as trace from '../../src/services/trace';
import SingleClipHarness from './SingleClipHarness.svelte';
import type { SingleClipApi } from './singleClipApi';

declare global {
  interface Window {
    playback: typeof playback;
    trace: typeof trace;
    ssp: SingleClipApi;
  }
}

window.playback = playback;
window.trace = trace;
playback.startPlaybackDiagnostics();

const query = new URLSearchParams(location.search);
const mark = (name: string) => (query.has(name) ? Number(query.get(name)) : null);

mount(SingleClipHarness, {
  target: document.getElementById('app')!,
  props: {
    src: query.get('src') ?? '',
    inMs: mark('in'),
    outMs: mark('out'),
    audioOverrideSrc: query.get('audio'),
    onapi: (api: SingleClipApi) => (window.ssp = api),
  },
});
void core.reportReady();
