// The ID token every company library call carries; without a signed-in user the call fails
// with the library's own text rather than the provider's.

import { currentIdToken, isSignedIn } from '../signin/firebase';

export const NOT_SIGNED_IN = 'Not signed in.';

export async function libraryToken(): Promise<string> {
  if (!isSignedIn()) throw new Error(NOT_SIGNED_IN);
  return currentIdToken();
}
