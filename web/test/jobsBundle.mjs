// The job modules and the activity panel as one classic script, for the real-window journeys
// and benchmarks that run them inside the application's own page (through WebDriver):
//
//   node test/jobsBundle.mjs <out dir> ['<settings json>']    (prints the script's path)
//
// The settings replace the test profile's (the stand-in platform's addresses of this run).
// Running the script sets `window.velkoraJobs` to the exports of e2e/harness/jobsJourney.ts,
// and its `styles` to the views' style sheet, which the journey adopts (`adoptStyles`).

import { bundleSvelteHarness, runAsCommand } from './bundle.mjs';

/** @param {string} outDir @param {Record<string, unknown>} [settings] @returns {Promise<string>} the built script */
export function buildJobsBundle(outDir, settings = {}) {
  return bundleSvelteHarness(outDir, { entry: 'e2e/harness/jobsJourney.ts', name: 'velkoraJobs', fileName: 'jobs.js', settings });
}

await runAsCommand(import.meta.url, (outDir) => buildJobsBundle(outDir, JSON.parse(process.argv[3] ?? '{}')));
