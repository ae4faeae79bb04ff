// The scenes panel with its AAF export, the LUT panel and the AAF import as one classic script,
// for the real-window journey that runs them inside the application's own page (through
// WebDriver), against the real core and the desktop's own dialogs:
//
//   node test/sceneAafBundle.mjs <out dir>     (prints the script's path)
//
// Running the script sets `window.velkoraSceneAaf` to the exports of
// e2e/harness/sceneAafJourney.ts, and its `styles` to the views' style sheet: the journey
// clicks the views and photographs them, and reads a look's effect off the screen.

import { bundleSvelteHarness, runAsCommand } from './bundle.mjs';

/** @param {string} outDir @returns {Promise<string>} the built script */
export function buildSceneAafBundle(outDir) {
  return bundleSvelteHarness(outDir, { entry: 'e2e/harness/sceneAafJourney.ts', name: 'velkoraSceneAaf', fileName: 'scene-aaf.js' });
}

await runAsCommand(import.meta.url, buildSceneAafBundle);
