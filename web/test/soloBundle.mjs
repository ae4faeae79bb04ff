// The solo harness as one classic script, for the real-window journeys that run it inside the
// application's own page (through WebDriver):
//
//   node test/soloBundle.mjs <out dir>     (prints the script's path)
//
// Running the script sets `window.velkoraSolo` to the exports of e2e/harness/soloMount.ts, and
// its `styles` to the views' style sheet, which `mountSolo` adopts.

import { bundleSvelteHarness, runAsCommand } from './bundle.mjs';

/** @param {string} outDir @returns {Promise<string>} the built script */
export function buildSoloBundle(outDir) {
  return bundleSvelteHarness(outDir, { entry: 'e2e/harness/soloMount.ts', name: 'velkoraSolo', fileName: 'solo.js' });
}

await runAsCommand(import.meta.url, buildSoloBundle);
