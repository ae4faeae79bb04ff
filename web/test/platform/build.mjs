// Builds the stand-in platform into one file with Vite's SSR build, for the journeys that run
// it with `node`:  node test/platform/build.mjs <out dir>   (prints the built file's path)

import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const WEB_DIR = fileURLToPath(new URL('../..', import.meta.url));

/** @param {string} outDir @returns {Promise<string>} the built file */
export async function buildPlatform(outDir) {
  const { build } = await import('vite');
  await build({
    configFile: false,
    root: WEB_DIR,
    logLevel: 'warn',
    publicDir: false,
    ssr: { noExternal: true },
    build: {
      ssr: join(WEB_DIR, 'test', 'platform', 'main.ts'),
      outDir,
      emptyOutDir: true,
      target: 'node20',
      rollupOptions: { output: { entryFileNames: 'platform.mjs', format: 'es' } },
    },
  });
  return join(outDir, 'platform.mjs');
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const outDir = process.argv[2];
  if (!outDir) {
    console.error('usage: node test/platform/build.mjs <out dir>');
    process.exit(2);
  }
  console.log(await buildPlatform(outDir));
}
