// From the identity provider to the broker: the ID token becomes the broker session's token,
// kept fresh by the ID-token watch, and the single tenant is chosen when there is only one.

import { brokerClient, listTenants, refreshSessionToken, setTenant, signIn } from '../broker';
import { settings } from '../settings';
import { get } from 'svelte/store';
import { currentIdToken, currentUserEmail, user, watchIdToken } from './firebase';
import { jwtPayload } from './jwt';
import { errorText } from '../services/errorText';

export const ID_TOKEN_LIFETIME_SECS = 3600;

/** Stores the broker session of the signed-in user; answers its token. */
export async function adoptIdToken(typedEmail: string): Promise<string> {
  const token = await currentIdToken();
  const payload = jwtPayload(token);
  if (payload) console.info('[vault-login] Firebase token sub:', payload.sub, 'uid:', get(user)?.uid);
  signIn(settings.brokerEndpoint, token, currentUserEmail() ?? typedEmail, ID_TOKEN_LIFETIME_SECS, null, 'firebase');
  brokerClient(token);
  watchIdToken(refreshSessionToken);
  return token;
}

/** Fails with "Signed in, but couldn't load your workspace: …"; the session stays. */
export async function runVaultStep(typedEmail: string): Promise<void> {
  const token = await adoptIdToken(typedEmail);
  try {
    const tenants = await listTenants(brokerClient(token));
    if (tenants.length === 1) setTenant(tenants[0].id);
  } catch (err) {
    throw new Error(`Signed in, but couldn't load your workspace: ${errorText(err)}`);
  }
}
