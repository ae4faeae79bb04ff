// The single-clip player over the angle rail as one classic script, for the real-window
// journeys and benchmarks that run it inside the application's own page (through WebDriver):
//
//   node test/singleClipBundle.mjs <out dir>     (prints the script's path)
//
// Running the script sets `window.velkoraSingleClip` ({ mountSingleClip, loadFlatRushes,
// mediaUrl, frameFingerprint, trace, … }). The views' styles stay out: the journeys read
// elements and traces, not looks.

import { bundleClassicScript, runAsCommand } from './bundle.mjs';

/** @param {string} outDir @returns {Promise<string>} the built script */
export async function buildSingleClipBundle(outDir) {
  const { svelte } = await import('@sveltejs/vite-plugin-svelte');
  return bundleClassicScript(outDir, {
    entry: 'e2e/harness/singleClipMount.ts',
    name: 'velkoraSingleClip',
    fileName: 'single-clip.js',
    options: { plugins: [svelte()] },
  });
}

await runAsCommand(import.meta.url, buildSingleClipBundle);
