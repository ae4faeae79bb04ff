// The page's playback engine as one classic script, for the real-window journeys and
// benchmarks that run it inside the application's own page (through WebDriver):
//
//   node test/playbackBundle.mjs <out dir>     (prints the script's path)
//
// Running the script sets `window.velkoraPlayback` to the exports of src/playback/.

import { join } from 'node:path';
import { buildTag, loadSettings, pageSettings } from '../build/settings.mjs';
import { bundleForTests, runAsCommand, WEB_DIR } from './bundle.mjs';

/** @param {string} outDir @returns {Promise<string>} the built script */
export function buildPlaybackBundle(outDir) {
  return bundleForTests(outDir, 'playback.js', {
    define: {
      __VELKORA_SETTINGS__: JSON.stringify(pageSettings(loadSettings('test'))),
      __VELKORA_BUILD_TAG__: JSON.stringify(buildTag()),
    },
    build: {
      minify: false,
      lib: {
        entry: join(WEB_DIR, 'src', 'playback', 'index.ts'),
        formats: ['iife'],
        name: 'velkoraPlayback',
        fileName: () => 'playback.js',
      },
      rollupOptions: { output: { footer: 'window.velkoraPlayback = velkoraPlayback;' } },
    },
  });
}

await runAsCommand(import.meta.url, buildPlaybackBundle);
