// The file and hover thumbnails as one classic script, for the real-window journeys and
// benchmarks that run them inside the application's own page (through WebDriver):
//
//   node test/thumbsBundle.mjs <out dir>     (prints the script's path)
//
// Running the script sets `window.velkoraThumbs` ({ mountThumbs, level, fingerprint,
// FrameThumbnailer, FrameDecoder, probeSource, adoptStyles, styles, … }).

import { appendStyles, bundleClassicScript, runAsCommand } from './bundle.mjs';

/** @param {string} outDir @returns {Promise<string>} the built script */
export async function buildThumbsBundle(outDir) {
  const { svelte } = await import('@sveltejs/vite-plugin-svelte');
  const script = await bundleClassicScript(outDir, {
    entry: 'e2e/harness/thumbsMount.ts',
    name: 'velkoraThumbs',
    fileName: 'thumbs.js',
    options: { plugins: [svelte()] },
  });
  return appendStyles(outDir, script, 'velkoraThumbs');
}

await runAsCommand(import.meta.url, buildThumbsBundle);
