// The edit workspace as one classic script, for the real-window journeys that run it inside the
// application's own page (through WebDriver):
//
//   node test/editWorkspaceBundle.mjs <out dir>     (prints the script's path)
//
// Running the script sets `window.velkoraEditWorkspace` to the exports of
// test/editWorkspaceEntry.ts, and its `styles` to the views' style sheet, which
// `mountEditWorkspace` adopts: the journeys click on the workspace and photograph it.

import { bundleSvelteHarness, runAsCommand } from './bundle.mjs';

/** @param {string} outDir @returns {Promise<string>} the built script */
export function buildEditWorkspaceBundle(outDir) {
  return bundleSvelteHarness(outDir, { entry: 'test/editWorkspaceEntry.ts', name: 'velkoraEditWorkspace', fileName: 'edit-workspace.js' });
}

await runAsCommand(import.meta.url, buildEditWorkspaceBundle);
