// Build-time settings: config/settings.json at the repository root, with
// config/settings.test.json merged over it for the test profile.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const configDir = fileURLToPath(new URL('../../config/', import.meta.url));

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

/** Objects merge key by key; any other overlay value replaces the base value. */
export function mergeSettings(base, overlay) {
  if (!isPlainObject(base) || !isPlainObject(overlay)) return overlay;
  const out = { ...base };
  for (const [k, v] of Object.entries(overlay)) out[k] = k in base ? mergeSettings(base[k], v) : v;
  return out;
}

export function loadSettings(profile) {
  const read = (name) => JSON.parse(readFileSync(configDir + name, 'utf8'));
  const base = read('settings.json');
  return profile === 'test' ? mergeSettings(base, read('settings.test.json')) : base;
}

/** What the page is given: the product identity and the "page" block. */
export function pageSettings(settings) {
  const { productName, version, identifier } = settings.app;
  return { app: { productName, version, identifier }, ...settings.page };
}

/** "<short commit>@<build time>"; "unknown" stands in for the commit outside a checkout. */
export function buildTag(now = new Date()) {
  let commit = 'unknown';
  try {
    commit = execFileSync('git', ['rev-parse', '--short', 'HEAD'], {
      cwd: configDir,
      stdio: ['ignore', 'pipe', 'ignore'],
    })
      .toString()
      .trim();
  } catch {
    // not a checkout, or no commit yet
  }
  return `${commit}@${now.toISOString().replace(/\.\d{3}Z$/, 'Z')}`;
}
