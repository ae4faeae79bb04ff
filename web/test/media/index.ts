// Media fixtures for Vitest: made on first use in the run's media folder (see fixtures.mjs).

import { convertFileSrc } from '../../src/core';
import { FIXTURES, makeMediaFixtures } from './fixtures.mjs';

export { expectedFingerprint, frameOfFingerprint, framePattern } from './fixtures.mjs';

export type FixtureName = keyof typeof FIXTURES;

/** The fixtures' paths, made when missing. */
export async function mediaFixtures<N extends FixtureName>(...names: N[]): Promise<Record<N, string>> {
  const dir = process.env.VELKORA_MEDIA_DIR;
  if (!dir) throw new Error('media fixtures need vitest.config globalSetup (test/media/vitestSetup.ts)');
  return (await makeMediaFixtures(dir, names)) as Record<N, string>;
}

/** The fixture's asset URL, as the page gets it from the desktop framework. */
export async function fixtureUrl(name: FixtureName): Promise<string> {
  const paths = await mediaFixtures(name);
  return convertFileSrc(paths[name]);
}
