// Test page for the vault workspace: the test seeds the stand-in's object store, then mounts a
// shoot through `window.vaultWorkspace`.
import * as core from '../../src/core';
import * as vaultWorkspace from './vaultWorkspaceMount';

declare global {
  interface Window {
    vaultWorkspace: typeof vaultWorkspace;
  }
}

window.vaultWorkspace = vaultWorkspace;
void core.reportReady();
