// Vitest's global set-up for media: one folder for the run, in which the first test that needs a
// fixture makes it (test workers share it), removed when the run ends.

import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export default function setup(): () => void {
  const dir = mkdtempSync(join(tmpdir(), 'velkora-media-'));
  process.env.VELKORA_MEDIA_DIR = dir;
  return () => rmSync(dir, { recursive: true, force: true });
}
