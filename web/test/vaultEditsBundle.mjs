// The vault's snip panel and session edits as one classic script, for the real-window journeys
// that run it inside the application's own page (through WebDriver):
//
//   node test/vaultEditsBundle.mjs <out dir>     (prints the script's path)
//
// Running the script sets `window.velkoraVaultEdits` to the exports of
// e2e/harness/vaultEditsMount.ts. The journeys read the page, not its looks, so the views'
// style sheet is left out.

import { bundleClassicScript, runAsCommand } from './bundle.mjs';

/** @param {string} outDir @returns {Promise<string>} the built script */
export async function buildVaultEditsBundle(outDir) {
  const { svelte } = await import('@sveltejs/vite-plugin-svelte');
  return bundleClassicScript(outDir, {
    entry: 'e2e/harness/vaultEditsMount.ts',
    name: 'velkoraVaultEdits',
    fileName: 'vault-edits.js',
    options: { plugins: [svelte()] },
  });
}

await runAsCommand(import.meta.url, buildVaultEditsBundle);
