// The solo harness as a module for the harness page and, bundled, for the application's own page
// (the real-window journeys inject it through WebDriver): `mountSolo` shows a shoot of two angles
// whose clips are one proxy, with the solo views over the real engine and stores.
import '../../src/styles/global.css';
import { flushSync, mount, unmount } from 'svelte';
import { brokerClient } from '../../src/broker';
import * as carrier from '../../src/documents/carrier';
import * as audioLabels from '../../src/edit/audioLabels';
import * as trace from '../../src/services/trace';
import type { SoloEngine } from '../../src/vault/solo/SoloEngine';
import { carrierLabelHost } from '../../src/vault/solo/labelSync';
import type { SoloController } from '../../src/vault/solo/soloController';
import * as soloFavourites from '../../src/vault/solo/soloFavourites';
import type { SoloAngle, SoloClip } from '../../src/vault/solo/soloLogic';
import SoloHarness from './SoloHarness.svelte';
import { adoptBundledStyles } from './styles';

export { audioLabels, brokerClient, carrier, soloFavourites, trace };

export interface HarnessShoot {
  shootName: string;
  shootCollectionId: string;
  tracks: (SoloAngle<SoloClip & { name: string }> & { channels: number })[];
}

export interface SoloOptions {
  /** The address every clip's proxy resolves to. */
  mediaUrl: string;
  /** A broker session for the labels document; without one there is no document. */
  token?: string;
  tenantId?: string;
  /** In the whole window, in place of the application's own page. */
  cover?: boolean;
}

export interface MountedSolo {
  engine: SoloEngine;
  controller: SoloController;
  folder: string;
  sourceMs: () => number;
  seek: (ms: number) => void;
  destroy(): void;
}

export const SHOOT: HarnessShoot = {
  shootName: 'Day 3 — Harbour',
  shootCollectionId: 'col-harbour',
  tracks: [
    { cameraRoll: 'A', channels: 4, playableClips: [{ assetId: 'a-001', name: 'A001.mov', proxyUrl: '' }] },
    { cameraRoll: 'B', channels: 4, playableClips: [{ assetId: 'b-001', name: 'B001.mov', proxyUrl: '' }] },
  ],
};

export function mountSolo(options: SoloOptions): MountedSolo {
  adoptBundledStyles('velkoraSolo');
  // Covering, the harness takes the page's place rather than lying over it, so that its menus,
  // which open on the page's body, stack above it.
  const page = document.getElementById('app');
  const shown = page?.style.display ?? '';
  if (options.cover && page) page.style.display = 'none';
  const target = document.createElement('div');
  if (options.cover) Object.assign(target.style, { position: 'fixed', inset: '0', background: 'var(--bg, #000)' });
  (options.cover ? document.body : (page ?? document.body)).append(target);
  const client = options.token ? brokerClient(options.token) : null;
  let api: Omit<MountedSolo, 'destroy' | 'folder'> | null = null;
  const view = mount(SoloHarness, {
    target,
    props: {
      shoot: SHOOT,
      refreshClipUrl: async () => options.mediaUrl,
      labelHost: carrierLabelHost(client, options.tenantId ?? null),
      onready: (ready) => (api = ready),
    },
  });
  flushSync();
  if (!api) throw new Error('the solo harness did not start');
  return {
    ...(api as Omit<MountedSolo, 'destroy' | 'folder'>),
    folder: `vault:${SHOOT.shootCollectionId}`,
    destroy() {
      void unmount(view);
      target.remove();
      if (options.cover && page) page.style.display = shown;
    },
  };
}
