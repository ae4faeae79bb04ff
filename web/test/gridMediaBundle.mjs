// The multicam grid's media path as one classic script, for the real-window journey that runs
// it inside the application's own page (through WebDriver):
//
//   node test/gridMediaBundle.mjs <out dir>     (prints the script's path)
//
// Running the script sets `window.velkoraGridMedia` to the grid's routing graph and the page's
// media-source helper.

import { bundleClassicScript, runAsCommand } from './bundle.mjs';

/** @param {string} outDir @returns {Promise<string>} the built script */
export function buildGridMediaBundle(outDir) {
  return bundleClassicScript(outDir, { entry: 'test/gridMedia.ts', name: 'velkoraGridMedia', fileName: 'gridMedia.js' });
}

await runAsCommand(import.meta.url, buildGridMediaBundle);
