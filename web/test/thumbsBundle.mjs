// The file and hover thumbnails as one classic script, for the real-window journeys and
// benchmarks that run them inside the application's own page (through WebDriver):
//
//   node test/thumbsBundle.mjs <out dir>     (prints the script's path)
//
// Running the script sets `window.velkoraThumbs` ({ mountThumbs, level, fingerprint,
// FrameThumbnailer, FrameDecoder, probeSource, adoptStyles, styles, … }).

import { bundleSvelteHarness, runAsCommand } from './bundle.mjs';

/** @param {string} outDir @returns {Promise<string>} the built script */
export function buildThumbsBundle(outDir) {
  return bundleSvelteHarness(outDir, { entry: 'e2e/harness/thumbsMount.ts', name: 'velkoraThumbs', fileName: 'thumbs.js' });
}

await runAsCommand(import.meta.url, buildThumbsBundle);
