// The multicam player under a transport bar as one classic script, for the real-window
// journeys and benchmarks that run it inside the application's own page (through WebDriver):
//
//   node test/playerBundle.mjs <out dir>     (prints the script's path)
//
// Running the script sets `window.velkoraPlayer` ({ mountPlayer, playback, trace }) and
// `window.velkoraPlayerCss`, the styles that `mountPlayer` adopts.

import { appendFileSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { bundleClassicScript, runAsCommand } from './bundle.mjs';

/** @param {string} outDir @returns {Promise<string>} the built script */
export async function buildPlayerBundle(outDir) {
  const { svelte } = await import('@sveltejs/vite-plugin-svelte');
  const script = await bundleClassicScript(outDir, {
    entry: 'e2e/harness/playerMount.ts',
    name: 'velkoraPlayer',
    fileName: 'player.js',
    options: { plugins: [svelte()], build: { cssCodeSplit: false } },
  });
  const css = readdirSync(outDir)
    .filter((f) => f.endsWith('.css'))
    .map((f) => readFileSync(join(outDir, f), 'utf8'))
    .join('\n');
  appendFileSync(script, `\nwindow.velkoraPlayerCss = ${JSON.stringify(css)};\n`);
  return script;
}

await runAsCommand(import.meta.url, buildPlayerBundle);
