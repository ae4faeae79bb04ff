// The assistant panel as one classic script, for the real-window journeys that run it inside
// the application's own page (through WebDriver):
//
//   node test/assistantBundle.mjs <out dir>     (prints the script's path)
//
// Running the script sets `window.velkoraAssistant` ({ mountAssistant, setAngleLayout, setLabel,
// signIn, … }); the panel's styles come with it, for the window's screenshots.

import { bundleClassicScript, runAsCommand } from './bundle.mjs';

/** @param {string} outDir @returns {Promise<string>} the built script */
export async function buildAssistantBundle(outDir) {
  const { svelte } = await import('@sveltejs/vite-plugin-svelte');
  return bundleClassicScript(outDir, {
    entry: 'e2e/harness/assistantMount.ts',
    name: 'velkoraAssistant',
    fileName: 'assistant.js',
    options: { plugins: [svelte({ compilerOptions: { css: 'injected' } })] },
  });
}

await runAsCommand(import.meta.url, buildAssistantBundle);
