// The identity provider's side of the page. Until a provider is configured nobody is signed in,
// so every caller that needs an ID token gets the same clear failure.

/** The signed-in user's ID token (a JWT); fails "Not authenticated" when nobody is signed in. */
export async function currentIdToken(): Promise<string> {
  throw new Error('Not authenticated');
}
