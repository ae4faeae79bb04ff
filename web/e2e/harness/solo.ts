// Test page for solo listening in the vault: the test mounts the harness through `window.solo`
// once it has seeded the stand-in, with the broker session it made there.
import * as core from '../../src/core';
import * as soloMount from './soloMount';

declare global {
  interface Window {
    solo: typeof soloMount;
  }
}

window.solo = soloMount;
void core.reportReady();
