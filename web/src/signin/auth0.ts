// Auth0 sign-in in the system browser: the authorisation-code flow with PKCE, the redirect
// arriving as a deep link, and the token exchange and profile read through the core.

import { auth0TokenExchange, auth0Userinfo, deepLink } from '../core';
import { settings } from '../settings';
import { openExternal } from './external';
import { jwtUserLabel } from './jwt';

export const AUTH0_SCOPE = 'openid profile email offline_access';
export const CALLBACK_TIMEOUT_MS = 300_000;

export interface Auth0Result {
  accessToken: string;
  refreshToken?: string;
  /** Seconds. */
  expiresIn: number;
  user?: string;
}

export function base64Url(bytes: Uint8Array): string {
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function randomText(byteCount: number): string {
  return base64Url(crypto.getRandomValues(new Uint8Array(byteCount)));
}

export async function codeChallenge(verifier: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  return base64Url(new Uint8Array(digest));
}

export interface Pkce {
  verifier: string;
  challenge: string;
  state: string;
}

export async function makePkce(): Promise<Pkce> {
  const verifier = randomText(48);
  return { verifier, challenge: await codeChallenge(verifier), state: randomText(24) };
}

export function redirectUri(): string {
  return `${settings.app.identifier}://callback`;
}

export function authorizeUrl(pkce: Pkce): string {
  const query = new URLSearchParams([
    ['client_id', settings.auth0.clientId],
    ['response_type', 'code'],
    ['scope', AUTH0_SCOPE],
    ['audience', settings.platformApiBase],
    ['redirect_uri', redirectUri()],
    ['code_challenge', pkce.challenge],
    ['code_challenge_method', 'S256'],
    ['state', pkce.state],
    ['prompt', 'login'],
  ]);
  return `${settings.auth0.tenantBaseUrl}authorize?${query}`;
}

export type UrlListener = (handler: (urls: string[]) => void) => () => void;

/**
 * Waits for the first deep link that begins with `redirect` and answers its `code`. Listening
 * starts at once, so the caller opens the browser only after calling this.
 */
export function waitForCallback(
  redirect: string,
  state: string,
  listen: UrlListener = (handler) => deepLink.onOpenUrl(handler),
  timeoutMs = CALLBACK_TIMEOUT_MS,
): Promise<string> {
  return new Promise((resolve, reject) => {
    const stop = () => {
      clearTimeout(timer);
      unlisten();
    };
    const timer = setTimeout(() => {
      stop();
      reject(new Error('timed out waiting for the Auth0 callback'));
    }, timeoutMs);
    const unlisten = listen((urls) => {
      const url = (Array.isArray(urls) ? urls : []).find((u) => typeof u === 'string' && u.startsWith(redirect));
      if (url === undefined) return;
      stop();
      const at = url.indexOf('?');
      const params = new URLSearchParams(at >= 0 ? url.slice(at + 1) : '');
      const error = params.get('error');
      if (error !== null) reject(new Error(`Auth0 error: ${error} ${params.get('error_description') ?? ''}`));
      else if (params.get('state') !== state) reject(new Error('state mismatch (possible CSRF) — sign-in aborted'));
      else resolve(params.get('code') ?? '');
    });
  });
}

function text(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined;
}

/** Reads the token endpoint's answer. */
export function tokenResult(answer: Record<string, unknown>): Omit<Auth0Result, 'user'> {
  const accessToken = text(answer.access_token);
  if (!accessToken) throw new Error('Auth0 token response had no access_token');
  const expires = answer.expires_in;
  return {
    accessToken,
    refreshToken: text(answer.refresh_token),
    expiresIn: typeof expires === 'number' && Number.isFinite(expires) ? expires : 86_400,
  };
}

export async function signInWithAuth0(): Promise<Auth0Result> {
  const pkce = await makePkce();
  const redirect = redirectUri();
  const callback = waitForCallback(redirect, pkce.state);
  try {
    await openExternal(authorizeUrl(pkce));
  } catch (err) {
    // The wait is left to time out unseen; the failure to open is what the user needs to know.
    callback.catch(() => {});
    throw err;
  }
  const code = await callback;
  const base = settings.auth0.tenantBaseUrl;
  const result = tokenResult(
    await auth0TokenExchange({
      url: `${base}oauth/token`,
      form: {
        grant_type: 'authorization_code',
        client_id: settings.auth0.clientId,
        code,
        code_verifier: pkce.verifier,
        redirect_uri: redirect,
      },
    }),
  );
  let user: string | undefined;
  try {
    const profile = await auth0Userinfo({ url: `${base}userinfo`, accessToken: result.accessToken });
    user = text(profile.email) ?? text(profile.name) ?? text(profile.sub);
  } catch {
    // the label falls back to the token's own
  }
  return { ...result, user: user ?? jwtUserLabel(result.accessToken) ?? undefined };
}
