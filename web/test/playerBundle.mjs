// The multicam player under a transport bar as one classic script, for the real-window
// journeys and benchmarks that run it inside the application's own page (through WebDriver):
//
//   node test/playerBundle.mjs <out dir>     (prints the script's path)
//
// Running the script sets `window.velkoraPlayer` ({ mountPlayer, playback, trace, styles }),
// `styles` being the views' style sheet, which `mountPlayer` adopts.

import { bundleSvelteHarness, runAsCommand } from './bundle.mjs';

/** @param {string} outDir @returns {Promise<string>} the built script */
export function buildPlayerBundle(outDir) {
  return bundleSvelteHarness(outDir, { entry: 'e2e/harness/playerMount.ts', name: 'velkoraPlayer', fileName: 'player.js' });
}

await runAsCommand(import.meta.url, buildPlayerBundle);
