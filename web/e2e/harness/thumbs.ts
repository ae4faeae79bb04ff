// Test page for the file and hover thumbnails: `window.thumbs.show(scene)` mounts them.
import '../../src/styles/global.css';
import * as core from '../../src/core';
import { fingerprint, level, mountThumbs, suppress, type MountedThumbs, type ThumbsScene } from './thumbsMount';

interface ThumbsPage {
  show(scene: ThumbsScene): void;
  clicked(): number[];
  level: typeof level;
  fingerprint: typeof fingerprint;
  suppress: typeof suppress;
}

declare global {
  interface Window {
    thumbs: ThumbsPage;
  }
}

let mounted: MountedThumbs | null = null;
window.thumbs = {
  show(scene) {
    mounted?.destroy();
    mounted = mountThumbs(document.getElementById('app')!, scene);
  },
  clicked: () => mounted?.clicked ?? [],
  level,
  fingerprint,
  suppress,
};
void core.reportReady();
