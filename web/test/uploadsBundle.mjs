// The uploads as one classic script, for the real-window journeys that run it inside the
// application's own page (through WebDriver), built with the test profile's settings and the
// given replacements (the stand-in platform's actual addresses):
//
//   node test/uploadsBundle.mjs <out dir> '<settings json>'    (prints the script's path)
//
// Running the script sets `window.velkoraUploads` to the exports of test/uploadsEntry.ts.

import { join } from 'node:path';
import { buildTag, loadSettings, pageSettings } from '../build/settings.mjs';
import { bundleForTests, WEB_DIR } from './bundle.mjs';

const [outDir, replacements = '{}'] = process.argv.slice(2);
if (!outDir) {
  console.error("usage: node test/uploadsBundle.mjs <out dir> ['<settings json>']");
  process.exit(2);
}
const built = await bundleForTests(outDir, 'uploads.js', {
  define: {
    __VELKORA_SETTINGS__: JSON.stringify({ ...pageSettings(loadSettings('test')), ...JSON.parse(replacements) }),
    __VELKORA_BUILD_TAG__: JSON.stringify(buildTag()),
  },
  build: {
    minify: false,
    lib: {
      entry: join(WEB_DIR, 'test', 'uploadsEntry.ts'),
      formats: ['iife'],
      name: 'velkoraUploads',
      fileName: () => 'uploads.js',
    },
    rollupOptions: { output: { footer: 'window.velkoraUploads = velkoraUploads;' } },
  },
});
console.log(built);
