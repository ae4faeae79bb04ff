// The transcript search panel as one classic script, for the real-window journeys that run it
// inside the application's own page (through WebDriver):
//
//   node test/searchBundle.mjs <out dir> [broker endpoint]    (prints the script's path)
//
// Running the script sets `window.velkoraSearch` ({ searchHarness, countCoreCommands,
// adoptStyles, styles }), the broker at the given endpoint (the test profile's otherwise).
// `styles` is the views' style sheet: the page's policy refuses style elements a script adds,
// so the journey adopts it as a constructed sheet, and a screenshot shows the panel as the page
// would.

import { bundleSvelteHarness, runAsCommand } from './bundle.mjs';

/** @param {string} outDir @param {string} [brokerEndpoint] @returns {Promise<string>} the built script */
export function buildSearchBundle(outDir, brokerEndpoint) {
  return bundleSvelteHarness(outDir, {
    entry: 'e2e/harness/searchMount.ts',
    name: 'velkoraSearch',
    fileName: 'search.js',
    settings: brokerEndpoint ? { brokerEndpoint } : {},
  });
}

await runAsCommand(import.meta.url, (outDir) => buildSearchBundle(outDir, process.argv[3]));
