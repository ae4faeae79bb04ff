// Test page for the vault layout: the test seeds the stand-in broker, then mounts the layout
// through `window.vaultLayout` and drives its shoot loads.
import * as core from '../../src/core';
import * as vaultLayout from './vaultLayoutMount';

declare global {
  interface Window {
    vaultLayout: typeof vaultLayout;
  }
}

window.vaultLayout = vaultLayout;
void core.reportReady();
