import { afterEach, describe, expect, it, vi } from 'vitest';
import { settings } from '../settings';
import { authorizeUrl, codeChallenge, makePkce, tokenResult, waitForCallback, type UrlListener } from './auth0';

describe('PKCE', () => {
  it('derives the RFC 7636 challenge', async () => {
    expect(await codeChallenge('dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk')).toBe(
      'E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM',
    );
  });

  it('makes a 64-character verifier and a 32-character state of the URL-safe alphabet', async () => {
    const pkce = await makePkce();
    expect(pkce.verifier).toMatch(/^[A-Za-z0-9_-]{64}$/);
    expect(pkce.state).toMatch(/^[A-Za-z0-9_-]{32}$/);
    expect(pkce.challenge).toBe(await codeChallenge(pkce.verifier));
    expect((await makePkce()).verifier).not.toBe(pkce.verifier);
  });

  it('asks the tenant to authorise with its keys in order', () => {
    const url = new URL(authorizeUrl({ verifier: 'v', challenge: 'ch+al', state: 'st' }));
    expect(url.origin + url.pathname).toBe(`${settings.auth0.tenantBaseUrl}authorize`);
    expect([...url.searchParams]).toEqual([
      ['client_id', settings.auth0.clientId],
      ['response_type', 'code'],
      ['scope', 'openid profile email offline_access'],
      ['audience', settings.platformApiBase],
      ['redirect_uri', `${settings.app.identifier}://callback`],
      ['code_challenge', 'ch+al'],
      ['code_challenge_method', 'S256'],
      ['state', 'st'],
      ['prompt', 'login'],
    ]);
  });
});

describe('waiting for the callback', () => {
  afterEach(() => vi.useRealTimers());

  const REDIRECT = 'com.velkora.desktop.test://callback';

  function deepLinks() {
    let handler: ((urls: string[]) => void) | null = null;
    const listen: UrlListener = (h) => {
      handler = h;
      return () => (handler = null);
    };
    return { listen, send: (...urls: string[]) => handler?.(urls), listening: () => handler !== null };
  }

  it('ignores other URLs and takes the code of the first callback', async () => {
    const links = deepLinks();
    const code = waitForCallback(REDIRECT, 'S1', links.listen);
    links.send('com.velkora.desktop.test://open?x=1', 'https://elsewhere.test/callback?code=no&state=S1');
    expect(links.listening()).toBe(true);
    links.send('other://x', `${REDIRECT}?code=C-42&state=S1`);
    await expect(code).resolves.toBe('C-42');
    expect(links.listening()).toBe(false);
  });

  it.each([
    ['an error alone', `${REDIRECT}?error=access_denied`, 'Auth0 error: access_denied '],
    [
      'an error with its description',
      `${REDIRECT}?error=access_denied&error_description=User%20cancelled&state=S1`,
      'Auth0 error: access_denied User cancelled',
    ],
    ['a wrong state, even with a code', `${REDIRECT}?code=C&state=S2`, 'state mismatch (possible CSRF) — sign-in aborted'],
    ['no state', `${REDIRECT}?code=C`, 'state mismatch (possible CSRF) — sign-in aborted'],
  ])('fails on %s', async (_, url, text) => {
    const links = deepLinks();
    const code = waitForCallback(REDIRECT, 'S1', links.listen);
    links.send(url);
    await expect(code).rejects.toThrow(text);
    await expect(code).rejects.toHaveProperty('message', text);
    expect(links.listening()).toBe(false);
  });

  it('gives up after 300 s', async () => {
    vi.useFakeTimers();
    const links = deepLinks();
    const code = waitForCallback(REDIRECT, 'S1', links.listen);
    const outcome = code.then(
      () => 'resolved',
      (err: Error) => err.message,
    );
    await vi.advanceTimersByTimeAsync(299_999);
    expect(links.listening()).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe('timed out waiting for the Auth0 callback');
    expect(links.listening()).toBe(false);
  });
});

describe('the token answer', () => {
  it.each([
    [{ access_token: 'at', refresh_token: 'rt', expires_in: 7200 }, { accessToken: 'at', refreshToken: 'rt', expiresIn: 7200 }],
    [{ access_token: 'at' }, { accessToken: 'at', refreshToken: undefined, expiresIn: 86400 }],
  ])('%j', (answer, result) => {
    expect(tokenResult(answer)).toEqual(result);
  });

  it('fails without an access token', () => {
    expect(() => tokenResult({ refresh_token: 'rt' })).toThrow('Auth0 token response had no access_token');
  });
});
