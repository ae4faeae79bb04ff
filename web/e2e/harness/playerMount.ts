// The player harness as one script for the application's own page (real-window journeys and
// benchmarks inject it through WebDriver): `mountPlayer` lays the player under a transport bar
// over the whole window and answers the harness's handle once it is mounted.
import '../../src/styles/global.css';
import { setMediaSource } from '../../src/core/media';
import * as playback from '../../src/playback';
import * as trace from '../../src/services/trace';
import PlayerHarness from './PlayerHarness.svelte';
import { mountReporting } from './mountReporting';
import { adoptBundledStyles } from './styles';
import type { HarnessApi } from './playerApi';

export { playback, setMediaSource, trace };

export type MountedPlayer = HarnessApi & { destroy(): void };

export function mountPlayer(options: { sources: string[]; labels?: string[] }): Promise<MountedPlayer> {
  adoptBundledStyles('velkoraPlayer');
  const target = document.createElement('div');
  Object.assign(target.style, { position: 'fixed', inset: '0', zIndex: '2147483000', background: '#000' });
  document.body.append(target);
  return mountReporting(PlayerHarness, target, {
    sources: options.sources,
    labels: options.labels ?? [],
    cameraCorner: 'tl',
    tcCorner: 'tr',
    shoots: [],
    reorder: false,
  });
}
