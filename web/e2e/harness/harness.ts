// Test page that exposes the core module to the page test rig.
import * as core from '../../src/core';

declare global {
  interface Window {
    harness: typeof core;
  }
}

window.harness = core;
void core.reportReady();
