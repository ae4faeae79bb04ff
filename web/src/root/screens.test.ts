import { describe, expect, it } from 'vitest';
import { chooseScreen, type ScreenInputs } from './screens';

const none: ScreenInputs = { popout: null, assetId: null, signedIn: false, harness: false, session: null, loading: false };
const broker = { tenantId: 't1', authSource: 'broker' as const };

describe('the screen a window shows', () => {
  it.each<[string, Partial<ScreenInputs>, string]>([
    ['player pop-out', { popout: '1', signedIn: true }, 'popout-player'],
    ['multiviewer pop-out, signed out and loading', { popout: 'multiview', loading: true }, 'popout-multiview'],
    ['another popout value is no pop-out', { popout: '2' }, 'login'],
    ['asset page', { assetId: 'asset:a', signedIn: true, harness: true }, 'asset'],
    ['an asset needs a signed-in user', { assetId: 'asset:a', session: broker }, 'vault-layout'],
    ['harness', { harness: true, session: broker }, 'harness'],
    ['vault picker', { session: { tenantId: null, authSource: 'broker' } }, 'vault-picker'],
    ['vault layout', { session: broker, loading: true }, 'vault-layout'],
    ['spinner while loading', { loading: true, signedIn: true }, 'spinner'],
    ['production browser', { signedIn: true }, 'productions'],
    ['user with a broker session of its own', { signedIn: true, session: broker }, 'productions'],
    ['user with the web-app session', { signedIn: true, session: { tenantId: 't1', authSource: 'firebase' } }, 'vault-layout'],
    ['user with the web-app session, no tenant', { signedIn: true, session: { tenantId: null, authSource: 'firebase' } }, 'vault-picker'],
    ['login', {}, 'login'],
  ])('%s', (_, given, screen) => {
    expect(chooseScreen({ ...none, ...given })).toBe(screen);
  });
});
