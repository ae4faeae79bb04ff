import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeCore, type FakeCore } from '../../test/fakeCore';

const UNSUPPORTED = 'screen-capture exclusion is not supported on this platform';

async function freshPrivacy() {
  vi.resetModules();
  return import('./privacy');
}

describe('privacy mode', () => {
  let core: FakeCore;
  beforeEach(() => {
    core = installFakeCore({ set_content_protection: () => null, set_blackout_shield: () => null });
  });

  it.each([
    ['true twice', [true, true], ['set_content_protection', true, 'set_blackout_shield', true]],
    ['false at page start', [false], ['set_content_protection', false, 'set_blackout_shield', false]],
    [
      'on, off, off',
      [true, false, false],
      ['set_content_protection', true, 'set_blackout_shield', true, 'set_content_protection', false, 'set_blackout_shield', false],
    ],
  ])('%s', async (_, flags, expected) => {
    const { setPrivacyMode, privacyMode } = await freshPrivacy();
    for (const flag of flags) await setPrivacyMode(flag);
    expect(core.calls.flatMap((c) => [c.cmd, c.args.enabled])).toEqual(expected);
    expect(get(privacyMode)).toBe(flags.at(-1));
  });

  it('sets the store at once, before the core answers', async () => {
    const { setPrivacyMode, privacyMode } = await freshPrivacy();
    const pending = setPrivacyMode(true);
    expect(get(privacyMode)).toBe(true);
    await pending;
  });

  it('reports protection as active only when the core applied it', async () => {
    const { setPrivacyMode, contentProtection } = await freshPrivacy();
    await setPrivacyMode(true);
    expect(get(contentProtection)).toEqual({ active: true, error: null });
    await setPrivacyMode(false);
    expect(get(contentProtection)).toEqual({ active: false, error: null });
  });

  it('raises the shield but claims no protection when capture exclusion is unsupported', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    core.on('set_content_protection', ({ enabled }) => {
      if (enabled) throw UNSUPPORTED;
      return null;
    });
    const { setPrivacyMode, contentProtection, privacyMode } = await freshPrivacy();
    await setPrivacyMode(true);
    expect(core.calls.map((c) => c.cmd)).toEqual(['set_content_protection', 'set_blackout_shield']);
    expect(get(privacyMode)).toBe(true);
    expect(get(contentProtection)).toEqual({ active: false, error: UNSUPPORTED });
    expect(log).toHaveBeenCalledWith('[privacy] set_content_protection failed:', UNSUPPORTED);
  });

  it('logs a shield failure and goes on', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    core.on('set_blackout_shield', () => {
      throw 'no main window';
    });
    const { setPrivacyMode } = await freshPrivacy();
    await expect(setPrivacyMode(true)).resolves.toBeUndefined();
    expect(log).toHaveBeenCalledWith('[privacy] set_blackout_shield failed:', 'no main window');
  });
});
