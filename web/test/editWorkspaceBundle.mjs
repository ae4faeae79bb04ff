// The edit workspace as one classic script, for the real-window journeys that run it inside the
// application's own page (through WebDriver):
//
//   node test/editWorkspaceBundle.mjs <out dir>     (prints the script's path)
//
// Running the script sets `window.velkoraEditWorkspace` to the exports of
// test/editWorkspaceEntry.ts. The views' styles come along, since the journeys click on the
// workspace and photograph it: the page's policy refuses <style> elements without its nonce, so
// the script adopts them as a constructed style sheet instead.

import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { bundleClassicScript, runAsCommand } from './bundle.mjs';

/** @param {string} outDir @returns {Promise<string>} the built script */
export async function buildEditWorkspaceBundle(outDir) {
  const { svelte } = await import('@sveltejs/vite-plugin-svelte');
  const script = await bundleClassicScript(outDir, {
    entry: 'test/editWorkspaceEntry.ts',
    name: 'velkoraEditWorkspace',
    fileName: 'edit-workspace.js',
    options: { plugins: [svelte()] },
  });
  const css = readdirSync(outDir)
    .filter((name) => name.endsWith('.css'))
    .map((name) => readFileSync(join(outDir, name), 'utf8'))
    .join('\n');
  const adopt = `(() => {
  const sheet = new CSSStyleSheet();
  sheet.replaceSync(${JSON.stringify(css)});
  document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
})();
`;
  writeFileSync(script, readFileSync(script, 'utf8') + adopt);
  return script;
}

await runAsCommand(import.meta.url, buildEditWorkspaceBundle);
