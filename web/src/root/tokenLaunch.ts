// Adopting a broker session from a token the window was opened with, once the broker has
// confirmed the token. Its lifetime is read from the token's unverified `exp`: a hint for when
// to sign in again, not a check.

import type { MeReply } from '../broker/wire';
import { signIn } from '../broker/session';
import { settings } from '../settings';
import { tokenLifetimeSecs } from '../signin/jwt';

/** True when the session was stored; a refused or failed check stores nothing. */
export async function launchWithToken(token: string, tenantId: string | null): Promise<boolean> {
  const endpoint = settings.brokerEndpoint.replace(/\/+$/, '');
  let me: Partial<MeReply> | null;
  try {
    const res = await fetch(`${endpoint}/api/auth/me`, { headers: { Authorization: `Bearer ${token}` } });
    if (!res.ok) {
      console.warn(`[startup] the launch token was refused (${res.status})`);
      return false;
    }
    me = (await res.json().catch(() => null)) as Partial<MeReply> | null;
  } catch (err) {
    console.warn('[startup] the launch token could not be checked:', err);
    return false;
  }
  const user = typeof me?.user === 'string' ? me.user : '';
  signIn(endpoint, token, user, tokenLifetimeSecs(token), tenantId, 'broker');
  return true;
}
