import { describe, expect, it } from 'vitest';
import { buildTag, loadSettings, mergeSettings, pageSettings } from './settings.mjs';

function urls(value, path = []) {
  if (typeof value === 'string') return /^[a-z]+:\/\//i.test(value) ? [[path.join('.'), value]] : [];
  if (value && typeof value === 'object') return Object.entries(value).flatMap(([k, v]) => urls(v, [...path, k]));
  return [];
}

describe('build settings', () => {
  it('merges objects key by key and lets other overlay values replace', () => {
    expect(
      mergeSettings({ a: { b: 1, c: [1, 2] }, d: 'x' }, { a: { c: [3] }, e: true }),
    ).toEqual({ a: { b: 1, c: [3] }, d: 'x', e: true });
  });

  it('points every address of the test profile at the stand-in platform on this machine', () => {
    const page = pageSettings(loadSettings('test'));
    const found = urls(page);
    expect(found.length).toBeGreaterThan(5);
    // The page's policy admits any https: address but no plain http one except localhost.
    for (const [key, url] of found) expect([new URL(url).protocol, new URL(url).hostname], key).toEqual(['https:', 'localhost']);
    expect(page.app.identifier).toBe(loadSettings('test').app.identifier);
  });

  it('gives the page the product identity and every page key of the default profile', () => {
    const settings = loadSettings('');
    const page = pageSettings(settings);
    expect(page.app).toEqual({
      productName: settings.app.productName,
      version: settings.app.version,
      identifier: settings.app.identifier,
    });
    for (const key of Object.keys(settings.page)) expect(page).toHaveProperty(key);
  });

  it('tags the build with a commit and the build time', () => {
    expect(buildTag(new Date('2025-01-02T03:04:05.678Z'))).toMatch(/^[0-9a-f]{4,}@2025-01-02T03:04:05Z$|^unknown@2025-01-02T03:04:05Z$/);
  });
});
