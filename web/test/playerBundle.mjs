// The multicam player under a transport bar as one classic script, for the real-window
// journeys and benchmarks that run it inside the application's own page (through WebDriver):
//
//   node test/playerBundle.mjs <out dir>     (prints the script's path)
//
// Running the script sets `window.velkoraPlayer` ({ mountPlayer, playback, trace }) and
// `window.velkoraPlayerCss`, the styles that `mountPlayer` adopts.

import { appendFileSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { buildTag, loadSettings, pageSettings } from '../build/settings.mjs';
import { bundleForTests, runAsCommand, WEB_DIR } from './bundle.mjs';

/** @param {string} outDir @returns {Promise<string>} the built script */
export async function buildPlayerBundle(outDir) {
  const { svelte } = await import('@sveltejs/vite-plugin-svelte');
  const script = await bundleForTests(outDir, 'player.js', {
    plugins: [svelte()],
    define: {
      __VELKORA_SETTINGS__: JSON.stringify(pageSettings(loadSettings('test'))),
      __VELKORA_BUILD_TAG__: JSON.stringify(buildTag()),
    },
    build: {
      minify: false,
      cssCodeSplit: false,
      lib: {
        entry: join(WEB_DIR, 'e2e', 'harness', 'playerMount.ts'),
        formats: ['iife'],
        name: 'velkoraPlayer',
        fileName: () => 'player.js',
      },
      rollupOptions: { output: { footer: 'window.velkoraPlayer = velkoraPlayer;' } },
    },
  });
  const css = readdirSync(outDir)
    .filter((f) => f.endsWith('.css'))
    .map((f) => readFileSync(join(outDir, f), 'utf8'))
    .join('\n');
  appendFileSync(script, `\nwindow.velkoraPlayerCss = ${JSON.stringify(css)};\n`);
  return script;
}

await runAsCommand(import.meta.url, buildPlayerBundle);
