// The page's playback engine as one classic script, for the real-window journeys and
// benchmarks that run it inside the application's own page (through WebDriver):
//
//   node test/playbackBundle.mjs <out dir>     (prints the script's path)
//
// Running the script sets `window.velkoraPlayback` to the exports of src/playback/.

import { bundleClassicScript, runAsCommand } from './bundle.mjs';

/** @param {string} outDir @returns {Promise<string>} the built script */
export function buildPlaybackBundle(outDir) {
  return bundleClassicScript(outDir, { entry: 'src/playback/index.ts', name: 'velkoraPlayback', fileName: 'playback.js' });
}

await runAsCommand(import.meta.url, buildPlaybackBundle);
