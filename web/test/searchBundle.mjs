// The transcript search panel as one classic script, for the real-window journeys that run it
// inside the application's own page (through WebDriver):
//
//   node test/searchBundle.mjs <out dir> [broker endpoint]    (prints the script's path)
//
// Running the script sets `window.velkoraSearch` ({ searchHarness, countCoreCommands }), the
// broker at the given endpoint (the test profile's otherwise). The panel's styles come with it,
// so a screenshot shows it as the page does.

import { bundleClassicScript, runAsCommand } from './bundle.mjs';

/** @param {string} outDir @param {string} [brokerEndpoint] @returns {Promise<string>} the built script */
export async function buildSearchBundle(outDir, brokerEndpoint) {
  const { svelte } = await import('@sveltejs/vite-plugin-svelte');
  return bundleClassicScript(outDir, {
    entry: 'e2e/harness/searchMount.ts',
    name: 'velkoraSearch',
    fileName: 'search.js',
    settings: brokerEndpoint ? { brokerEndpoint } : {},
    options: { plugins: [svelte({ compilerOptions: { css: 'injected' } })] },
  });
}

await runAsCommand(import.meta.url, (outDir) => buildSearchBundle(outDir, process.argv[3]));
