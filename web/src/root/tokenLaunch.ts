// Adopting a broker session from a token the window was opened with, once the broker has
// confirmed the token. Its lifetime is read from the token's unverified `exp`: a hint for when
// to sign in again, not a check.

import type { MeReply } from '../broker/wire';
import { signIn } from '../broker/session';
import { settings } from '../settings';
import { tokenLifetimeSecs } from '../signin/jwt';
import { errorText } from '../services/errorText';

/**
 * Null when the session was stored; otherwise why not, for the login screen. A refused or
 * failed check stores nothing, and a broker that does not answer within the setting's time
 * counts as failed, so the window never waits on it for ever.
 */
export async function launchWithToken(token: string, tenantId: string | null): Promise<string | null> {
  const endpoint = settings.brokerEndpoint.replace(/\/+$/, '');
  const limitSecs = settings.tokenLaunchTimeoutSeconds;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), limitSecs * 1000);
  let me: Partial<MeReply> | null;
  try {
    const res = await fetch(`${endpoint}/api/auth/me`, {
      headers: { Authorization: `Bearer ${token}` },
      signal: abort.signal,
    });
    if (!res.ok) {
      console.warn(`[startup] the launch token was refused (${res.status})`);
      return `The broker refused the sign-in link (${res.status}).`;
    }
    me = (await res.json().catch(() => null)) as Partial<MeReply> | null;
    if (abort.signal.aborted) throw new Error('timed out');
  } catch (err) {
    console.warn('[startup] the launch token could not be checked:', err);
    if (abort.signal.aborted) return `The broker did not answer the sign-in link within ${limitSecs} s.`;
    return `The sign-in link could not be checked: ${errorText(err)}`;
  } finally {
    clearTimeout(timer);
  }
  const user = typeof me?.user === 'string' ? me.user : '';
  signIn(endpoint, token, user, tokenLifetimeSecs(token), tenantId, 'broker');
  return null;
}
