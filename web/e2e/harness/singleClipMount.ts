// The single-clip harness as one script for the application's own page (real-window journeys
// and benchmarks inject it through WebDriver): `mountSingleClip` lays the player and the angle
// rail over the whole window and answers the harness's handle once it is mounted.
import { flushSync, mount, unmount } from 'svelte';
import { mediaUrl, setMediaSource } from '../../src/core/media';
import { startPlaybackDiagnostics, playbackEvents } from '../../src/playback/diagnostics';
import { frameFingerprint } from '../../src/playback/fingerprint';
import { loadFlatRushes } from '../../src/playback/flatRushes';
import * as trace from '../../src/services/trace';
import SingleClipHarness from './SingleClipHarness.svelte';
import type { SingleClipApi } from './singleClipApi';

export { flushSync, frameFingerprint, loadFlatRushes, mediaUrl, playbackEvents, setMediaSource, startPlaybackDiagnostics, trace };

export type MountedSingleClip = SingleClipApi & { destroy(): void };

export async function mountSingleClip(options: {
  src: string;
  inMs?: number | null;
  outMs?: number | null;
  audioOverrideSrc?: string | null;
}): Promise<MountedSingleClip> {
  const target = document.createElement('div');
  Object.assign(target.style, { position: 'fixed', inset: '0', zIndex: '2147483000', background: '#000' });
  document.body.append(target);
  let api: SingleClipApi | null = null;
  let view: ReturnType<typeof mount>;
  try {
    view = mount(SingleClipHarness, {
      target,
      props: {
        src: options.src,
        inMs: options.inMs ?? null,
        outMs: options.outMs ?? null,
        audioOverrideSrc: options.audioOverrideSrc ?? null,
        onapi: (given) => (api = given),
      },
    });
    flushSync();
  } catch (failure) {
    target.remove();
    throw failure;
  }
  return Object.assign(api!, {
    destroy() {
      void unmount(view);
      target.remove();
    },
  });
}
