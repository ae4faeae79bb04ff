// The Flow Capture settings dialog, the local clip preparation, the multicam player over its
// panes and the multiview workspace over a local shoot-day folder as one classic script, for the
// real-window journey and the benchmark that run them inside the application's own page (through
// WebDriver), with the real core and keyring:
//
//   node test/multiviewBundle.mjs <out dir>     (prints the script's path)
//
// Running the script sets `window.velkoraMultiview` to the exports of
// e2e/harness/multiviewJourney.ts, and its `styles` to the views' style sheet, which each mount
// adopts.

import { bundleSvelteHarness, runAsCommand } from './bundle.mjs';

/** @param {string} outDir @returns {Promise<string>} the built script */
export function buildMultiviewBundle(outDir) {
  return bundleSvelteHarness(outDir, { entry: 'e2e/harness/multiviewJourney.ts', name: 'velkoraMultiview', fileName: 'multiview.js' });
}

await runAsCommand(import.meta.url, buildMultiviewBundle);
