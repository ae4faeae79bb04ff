// The page's playback engine as one classic script, for the real-window journeys and
// benchmarks that run it inside the application's own page (through WebDriver):
//
//   node test/playbackBundle.mjs <out dir>     (prints the script's path)
//
// Running the script sets `window.velkoraPlayback` to the exports of src/playback/.

import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildTag, loadSettings, pageSettings } from '../build/settings.mjs';

const WEB_DIR = fileURLToPath(new URL('..', import.meta.url));

/** @param {string} outDir @returns {Promise<string>} the built script */
export async function buildPlaybackBundle(outDir) {
  const { build } = await import('vite');
  await build({
    configFile: false,
    root: WEB_DIR,
    logLevel: 'warn',
    publicDir: false,
    define: {
      __VELKORA_SETTINGS__: JSON.stringify(pageSettings(loadSettings('test'))),
      __VELKORA_BUILD_TAG__: JSON.stringify(buildTag()),
    },
    build: {
      outDir,
      emptyOutDir: true,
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
  return join(outDir, 'playback.js');
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const outDir = process.argv[2];
  if (!outDir) {
    console.error('usage: node test/playbackBundle.mjs <out dir>');
    process.exit(2);
  }
  console.log(await buildPlaybackBundle(outDir));
}
