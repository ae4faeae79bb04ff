// Test page for the multicam grid and track rows: signs in to the stand-in, loads a shoot day
// with the rushes listing, and mounts the views. The routing graph is observed from outside:
// every gain node that reaches the output is recorded as it is connected and disconnected.
import '../../src/styles/global.css';
import { mount } from 'svelte';
import * as core from '../../src/core';
import { setPrivacyMode } from '../../src/services/privacy';
import { signInWithPassword } from '../../src/signin/firebase';
import { loadShootTracks } from '../../src/timeline/rushes';
import MulticamHarness from './MulticamHarness.svelte';
import type { Controls } from './multicamControls';

const liveGains = new Set<GainNode>();
const connect = AudioNode.prototype.connect as (this: AudioNode, ...args: unknown[]) => unknown;
const disconnect = AudioNode.prototype.disconnect as (this: AudioNode, ...args: unknown[]) => unknown;
AudioNode.prototype.connect = function (this: AudioNode, ...args: unknown[]) {
  if (this instanceof GainNode && args[0] instanceof AudioDestinationNode) liveGains.add(this);
  return connect.apply(this, args);
} as typeof AudioNode.prototype.connect;
AudioNode.prototype.disconnect = function (this: AudioNode, ...args: unknown[]) {
  if (this instanceof GainNode) liveGains.delete(this);
  return disconnect.apply(this, args);
} as typeof AudioNode.prototype.disconnect;

const controls = mount(MulticamHarness, { target: document.getElementById('app')! }) as unknown as Controls;

const multicam = {
  controls,
  signIn: (email: string, password: string) => signInWithPassword(email, password),
  async load(productionId: string, shootId: string) {
    const tracks = await loadShootTracks(productionId, shootId);
    controls.set({ tracks });
    return tracks.map((t) => ({ roll: t.cameraRoll, playable: t.playableClips.length }));
  },
  privacy: (flag: boolean) => setPrivacyMode(flag),
  /** Values of the gains that now reach the output. */
  gains: () => [...liveGains].map((g) => g.gain.value),
  videos: () =>
    [...document.querySelectorAll<HTMLVideoElement>('.mcg-video')].map((v) => ({
      roll: v.dataset.paneRoll,
      currentTime: v.currentTime,
      paused: v.paused,
      volume: v.volume,
      muted: v.muted,
      readyState: v.readyState,
    })),
  /** Each tile's box relative to the grid's, in pixels. */
  tiles: () => {
    const grid = document.querySelector('.mcg')!.getBoundingClientRect();
    return [...document.querySelectorAll('.mcg-tile')].map((t) => {
      const r = t.getBoundingClientRect();
      return { x: r.left - grid.left, y: r.top - grid.top, w: r.width, h: r.height };
    });
  },
};

declare global {
  interface Window {
    multicam: typeof multicam;
  }
}

window.multicam = multicam;
void core.reportReady();
