// Builds a part of the page into one file with Vite, apart from the page's own build, for the
// journeys and benchmarks that load it outside the page; and the command line of such a build.

import { appendFileSync, readdirSync, readFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { buildTag, loadSettings, pageSettings } from '../build/settings.mjs';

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
 * Builds `entry` (relative to the page's folder) into `outDir` as one classic script that sets
 * `window[name]` to the entry's exports, under the test profile's settings with `settings`
 * replacing some of them; `options` add to the build's settings as in `bundleForTests`.
 * Answers the path of the built `<fileName>`.
 * @param {string} outDir
 * @param {{ entry: string, name: string, fileName: string, settings?: Record<string, unknown>, options?: import('vite').InlineConfig }} script
 * @returns {Promise<string>}
 */
export function bundleClassicScript(outDir, { entry, name, fileName, settings = {}, options = {} }) {
  return bundleForTests(outDir, fileName, {
    ...options,
    define: {
      __VELKORA_SETTINGS__: JSON.stringify({ ...pageSettings(loadSettings('test')), ...settings }),
      __VELKORA_BUILD_TAG__: JSON.stringify(buildTag()),
    },
    build: {
      minify: false,
      ...options.build,
      lib: { entry: join(WEB_DIR, entry), formats: ['iife'], name, fileName: () => fileName },
      rollupOptions: { output: { footer: `window.${name} = ${name};` } },
    },
  });
}

/**
 * Sets `window[name].styles` in the built `script` to the style sheets the build wrote beside
 * it: the page's policy refuses style elements a script adds, so a journey adopts them as a
 * constructed sheet (`adoptStyles`), and a screenshot shows the views as the page would.
 * @param {string} outDir
 * @param {string} script
 * @param {string} name
 */
export function appendStyles(outDir, script, name) {
  const css = readdirSync(outDir)
    .filter((file) => file.endsWith('.css'))
    .map((file) => readFileSync(join(outDir, file), 'utf8'))
    .join('\n');
  appendFileSync(script, `\nwindow.${name}.styles = ${JSON.stringify(css)};\n`);
  return script;
}

/**
 * Builds a harness entry whose views are Svelte components as one classic script, with the views'
 * style sheet in `window[name].styles` (the entry adopts it: `adoptStyles`, `adoptBundledStyles`).
 * @param {string} outDir
 * @param {{ entry: string, name: string, fileName: string, settings?: Record<string, unknown> }} script
 * @returns {Promise<string>} the built script
 */
export async function bundleSvelteHarness(outDir, script) {
  const { svelte } = await import('@sveltejs/vite-plugin-svelte');
  const built = await bundleClassicScript(outDir, {
    ...script,
    options: { plugins: [svelte()], build: { cssCodeSplit: false } },
  });
  return appendStyles(outDir, built, script.name);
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
