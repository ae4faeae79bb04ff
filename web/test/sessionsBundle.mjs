// The sessions module as one classic script, for the real-window journeys that run it inside
// the application's own page (through WebDriver):
//
//   node test/sessionsBundle.mjs <out dir>     (prints the script's path)
//
// Running the script sets `window.velkoraSessions` to the exports of
// e2e/harness/sessionsMount.ts.

import { bundleClassicScript, runAsCommand } from './bundle.mjs';

/** @param {string} outDir @returns {Promise<string>} the built script */
export function buildSessionsBundle(outDir) {
  return bundleClassicScript(outDir, {
    entry: 'e2e/harness/sessionsMount.ts',
    name: 'velkoraSessions',
    fileName: 'sessions.js',
  });
}

await runAsCommand(import.meta.url, buildSessionsBundle);
