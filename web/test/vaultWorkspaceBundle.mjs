// The vault workspace's harness as one classic script, for the real-window journey that runs it
// inside the application's own page (through WebDriver):
//
//   node test/vaultWorkspaceBundle.mjs <out dir>     (prints the script's path)
//
// Running the script sets `window.velkoraVaultWorkspace` to the exports of
// e2e/harness/vaultWorkspaceMount.ts, and its `styles` to the views' style sheet: the journey
// clicks, drags and hovers on the workspace and photographs it.

import { bundleSvelteHarness, runAsCommand } from './bundle.mjs';

/** @param {string} outDir @returns {Promise<string>} the built script */
export function buildVaultWorkspaceBundle(outDir) {
  return bundleSvelteHarness(outDir, { entry: 'e2e/harness/vaultWorkspaceMount.ts', name: 'velkoraVaultWorkspace', fileName: 'vault-workspace.js' });
}

await runAsCommand(import.meta.url, buildVaultWorkspaceBundle);
