// Test page for channel listening: the listen row and an angle list standing in for the angle
// rail (a right click opens the audio menu), over the real listening engine and the real label
// stores, with a Source that shows "Main" and does not play.
import '../../src/styles/global.css';
import { mount } from 'svelte';
import * as audioLabels from '../../src/edit/audioLabels';
import * as core from '../../src/core';
import ListeningHarness from './ListeningHarness.svelte';
import type { ChannelListeningEngine } from '../../src/playback';

declare global {
  interface Window {
    audioLabels: typeof audioLabels;
    listening: {
      engine: ChannelListeningEngine | null;
      statuses: string[];
    };
  }
}

window.audioLabels = audioLabels;
window.listening = { engine: null, statuses: [] };
mount(ListeningHarness, {
  target: document.getElementById('app')!,
  props: {
    onengine: (engine: ChannelListeningEngine) => (window.listening.engine = engine),
    onstatus: (text: string) => window.listening.statuses.push(text),
  },
});
void core.reportReady();
