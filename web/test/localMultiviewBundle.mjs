// The local multiview with its multicam export and the project workspace's folder step as one
// classic script, for the real-window journey and the benchmarks that run them inside the
// application's own page (through WebDriver), with the real core:
//
//   node test/localMultiviewBundle.mjs <out dir>     (prints the script's path)
//
// Running the script sets `window.velkoraLocalMultiview` to the exports of
// e2e/harness/localMultiviewJourney.ts, and its `styles` to the views' style sheet, which each
// mount adopts.

import { bundleSvelteHarness, runAsCommand } from './bundle.mjs';

/** @param {string} outDir @returns {Promise<string>} the built script */
export function buildLocalMultiviewBundle(outDir) {
  return bundleSvelteHarness(outDir, { entry: 'e2e/harness/localMultiviewJourney.ts', name: 'velkoraLocalMultiview', fileName: 'local-multiview.js' });
}

await runAsCommand(import.meta.url, buildLocalMultiviewBundle);
