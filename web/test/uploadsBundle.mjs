// The uploads as one classic script, for the real-window journeys that run it inside the
// application's own page (through WebDriver), built with the test profile's settings and the
// given replacements (the stand-in platform's actual addresses):
//
//   node test/uploadsBundle.mjs <out dir> '<settings json>'    (prints the script's path)
//
// Running the script sets `window.velkoraUploads` to the exports of test/uploadsEntry.ts.

import { bundleClassicScript } from './bundle.mjs';

const [outDir, replacements = '{}'] = process.argv.slice(2);
if (!outDir) {
  console.error("usage: node test/uploadsBundle.mjs <out dir> ['<settings json>']");
  process.exit(2);
}
const built = await bundleClassicScript(outDir, {
  entry: 'test/uploadsEntry.ts',
  name: 'velkoraUploads',
  fileName: 'uploads.js',
  settings: JSON.parse(replacements),
});
console.log(built);
