// The vault workspace's harness as one classic script, for the real-window journey that runs it
// inside the application's own page (through WebDriver):
//
//   node test/vaultWorkspaceBundle.mjs <out dir>     (prints the script's path)
//
// Running the script sets `window.velkoraVaultWorkspace` to the exports of
// e2e/harness/vaultWorkspaceMount.ts, and its `styles` to the views' style sheet: the journey
// clicks, drags and hovers on the workspace and photographs it.

import { appendStyles, bundleClassicScript, runAsCommand } from './bundle.mjs';

/** @param {string} outDir @returns {Promise<string>} the built script */
export async function buildVaultWorkspaceBundle(outDir) {
  const { svelte } = await import('@sveltejs/vite-plugin-svelte');
  const script = await bundleClassicScript(outDir, {
    entry: 'e2e/harness/vaultWorkspaceMount.ts',
    name: 'velkoraVaultWorkspace',
    fileName: 'vault-workspace.js',
    options: { plugins: [svelte()] },
  });
  return appendStyles(outDir, script, 'velkoraVaultWorkspace');
}

await runAsCommand(import.meta.url, buildVaultWorkspaceBundle);
