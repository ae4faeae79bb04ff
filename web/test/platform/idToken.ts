// An ID token of the stand-in identity provider for a test that calls the platform as a
// signed-in user: the user is seeded and signs in with a password, as the page's SDK would.

import type { Platform } from './index';

export async function signedInIdToken(platform: Pick<Platform, 'identity' | 'urls'>, email = 'ann@studio.test'): Promise<string> {
  platform.identity.state({ users: [{ uid: 'u-ann', email, password: 'pw' }] });
  const res = await fetch(`${platform.urls.identity}/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email, password: 'pw', returnSecureToken: true }),
  });
  if (!res.ok) throw new Error(`stand-in sign-in failed: ${res.status}`);
  return ((await res.json()) as { idToken: string }).idToken;
}
