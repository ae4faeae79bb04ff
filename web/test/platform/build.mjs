// Builds the stand-in platform into one file with Vite's SSR build, for the journeys that run
// it with `node`:  node test/platform/build.mjs <out dir>   (prints the built file's path)

import { join } from 'node:path';
import { bundleForTests, runAsCommand, WEB_DIR } from '../bundle.mjs';

/** @param {string} outDir @returns {Promise<string>} the built file */
export function buildPlatform(outDir) {
  return bundleForTests(outDir, 'platform.mjs', {
    ssr: { noExternal: true },
    build: {
      ssr: join(WEB_DIR, 'test', 'platform', 'main.ts'),
      target: 'node20',
      rollupOptions: { output: { entryFileNames: 'platform.mjs', format: 'es' } },
    },
  });
}

await runAsCommand(import.meta.url, buildPlatform);
