// The solo harness as one classic script, for the real-window journeys that run it inside the
// application's own page (through WebDriver):
//
//   node test/soloBundle.mjs <out dir>     (prints the script's path)
//
// Running the script sets `window.velkoraSolo` (the exports of e2e/harness/soloMount.ts) and
// `window.velkoraSoloCss`, the styles that `mountSolo` adopts.

import { appendFileSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { bundleClassicScript, runAsCommand } from './bundle.mjs';

/** @param {string} outDir @returns {Promise<string>} the built script */
export async function buildSoloBundle(outDir) {
  const { svelte } = await import('@sveltejs/vite-plugin-svelte');
  const script = await bundleClassicScript(outDir, {
    entry: 'e2e/harness/soloMount.ts',
    name: 'velkoraSolo',
    fileName: 'solo.js',
    options: { plugins: [svelte()], build: { cssCodeSplit: false } },
  });
  const css = readdirSync(outDir)
    .filter((f) => f.endsWith('.css'))
    .map((f) => readFileSync(join(outDir, f), 'utf8'))
    .join('\n');
  appendFileSync(script, `\nwindow.velkoraSoloCss = ${JSON.stringify(css)};\n`);
  return script;
}

await runAsCommand(import.meta.url, buildSoloBundle);
