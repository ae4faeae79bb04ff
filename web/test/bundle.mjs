// Builds a part of the page into one file with Vite, apart from the page's own build, for the
// journeys and benchmarks that load it outside the page; and the command line of such a build.

import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

export const WEB_DIR = fileURLToPath(new URL('..', import.meta.url));

/**
 * Builds into `outDir`, emptied first, and answers the path of the built `fileName`. `options`
 * add to the settings every such build shares, and `options.build` to their `build`.
 * @param {string} outDir
 * @param {string} fileName
 * @param {import('vite').InlineConfig} options
 * @returns {Promise<string>}
 */
export async function bundleForTests(outDir, fileName, options) {
  // Loaded on demand: the rig imports its builder whether or not it builds.
  const { build } = await import('vite');
  await build({
    configFile: false,
    root: WEB_DIR,
    logLevel: 'warn',
    publicDir: false,
    ...options,
    build: { outDir, emptyOutDir: true, ...options.build },
  });
  return join(outDir, fileName);
}

/**
 * When the module at `moduleUrl` is the script node was started with, `node <script> <out dir>`
 * builds with `bundle` and prints the built file's path.
 * @param {string} moduleUrl the caller's `import.meta.url`
 * @param {(outDir: string) => Promise<string>} bundle
 */
export async function runAsCommand(moduleUrl, bundle) {
  const script = fileURLToPath(moduleUrl);
  if (process.argv[1] !== script) return;
  const outDir = process.argv[2];
  if (!outDir) {
    console.error(`usage: node ${relative(WEB_DIR, script)} <out dir>`);
    process.exit(2);
  }
  console.log(await bundle(outDir));
}
