import { describe, expect, it } from 'vitest';
import { MfaRequiredError, mfaDemand } from './mfa';

// The platform's blocking function answers in JSON; the SDK folds it into its own message.
const blocked = (details: string) =>
  new Error(
    `Firebase: HTTP Cloud Function returned an error: {"error":{"message":"Multi-factor authentication required","status":"PERMISSION_DENIED","details":${details}}} (auth/internal-error).`,
  );

describe('a second factor demanded at sign-in', () => {
  it.each([
    ['"MFA:email"', blocked('"MFA:email"'), 'email'],
    ['"MFA:phoneNumber"', blocked('"MFA:phoneNumber"'), 'phoneNumber'],
    ['"MFA:both" wins over "MFA:email"', blocked('["\\"MFA:email\\"", "MFA:both"] "MFA:email" "MFA:both"'), 'both'],
  ])('%s', (_, err, type) => {
    const demand = mfaDemand(err);
    expect(demand).toBeInstanceOf(MfaRequiredError);
    expect(demand).toMatchObject({ name: 'MfaRequiredError', type, message: `MFA required (${type})` });
  });

  it('an unquoted MFA:email is not a demand: the original error stands', () => {
    expect(mfaDemand(new Error('policy says MFA:email for this tenant'))).toBeNull();
  });

  it('finds the marker in the error text form when the message lacks it', () => {
    const err = { message: 'internal error', toString: () => 'details: "MFA:email"' };
    expect(mfaDemand(err)?.type).toBe('email');
    expect(mfaDemand('thrown text "MFA:phoneNumber"')?.type).toBe('phoneNumber');
  });
});
