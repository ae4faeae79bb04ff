import { get } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import { authLoading, currentIdToken, user } from './firebase';

describe('the identity provider before anyone signs in', () => {
  it('fails to give an ID token, and says nobody is signed in', async () => {
    await expect(currentIdToken()).rejects.toThrow('Not authenticated');
    expect(get(user)).toBeNull();
    expect(get(authLoading)).toBe(true);
  });
});
