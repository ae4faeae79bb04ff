// What the page's benchmarks share: their command-line options, the median, and the page's own
// modules loaded as the page builds them (TypeScript, the test profile's settings) through a
// Vite server that listens on no port.
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const WEB_DIR = fileURLToPath(new URL('../web/', import.meta.url));

/** What follows `name` on the command line (a number where `fallback` is one), else `fallback`. */
export function option(name, fallback) {
  const i = process.argv.indexOf(name);
  if (i < 0) return fallback;
  return typeof fallback === 'number' ? Number(process.argv[i + 1]) : process.argv[i + 1];
}

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

/** A Vite server for `ssrLoadModule` of the page's files; close it when done. */
export async function pageModules({ plugins = [] } = {}) {
  const { createServer } = await import(pathToFileURL(join(WEB_DIR, 'node_modules/vite/dist/node/index.js')).href);
  const { loadSettings, pageSettings } = await import(pathToFileURL(join(WEB_DIR, 'build/settings.mjs')).href);
  return createServer({
    root: WEB_DIR,
    configFile: false,
    logLevel: 'warn',
    appType: 'custom',
    server: { middlewareMode: true, hmr: false, ws: false },
    define: {
      __VELKORA_SETTINGS__: JSON.stringify(pageSettings(loadSettings('test'))),
      __VELKORA_BUILD_TAG__: JSON.stringify('bench'),
    },
    plugins,
  });
}
