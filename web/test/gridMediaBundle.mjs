// The multicam grid's media path as one classic script, for the real-window journey that runs
// it inside the application's own page (through WebDriver):
//
//   node test/gridMediaBundle.mjs <out dir>     (prints the script's path)
//
// Running the script sets `window.velkoraGridMedia` to the grid's routing graph and the page's
// media-source helper.

import { join } from 'node:path';
import { buildTag, loadSettings, pageSettings } from '../build/settings.mjs';
import { bundleForTests, runAsCommand, WEB_DIR } from './bundle.mjs';

/** @param {string} outDir @returns {Promise<string>} the built script */
export function buildGridMediaBundle(outDir) {
  return bundleForTests(outDir, 'gridMedia.js', {
    define: {
      __VELKORA_SETTINGS__: JSON.stringify(pageSettings(loadSettings('test'))),
      __VELKORA_BUILD_TAG__: JSON.stringify(buildTag()),
    },
    build: {
      minify: false,
      lib: {
        entry: join(WEB_DIR, 'test', 'gridMedia.ts'),
        formats: ['iife'],
        name: 'velkoraGridMedia',
        fileName: () => 'gridMedia.js',
      },
      rollupOptions: { output: { footer: 'window.velkoraGridMedia = velkoraGridMedia;' } },
    },
  });
}

await runAsCommand(import.meta.url, buildGridMediaBundle);
