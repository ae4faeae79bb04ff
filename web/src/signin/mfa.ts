// The platform's second factor: recognising its demand in a sign-in failure, and the two calls
// of the platform API v1 that send and check a code.

import { platformPostText, type FailedAnswer } from '../services/platformPost';
import { settings } from '../settings';

export type MfaType = 'both' | 'email' | 'phoneNumber';
export type MfaMethod = 'email' | 'phoneNumber';

export class MfaRequiredError extends Error {
  readonly type: MfaType;

  constructor(type: MfaType) {
    super(`MFA required (${type})`);
    this.name = 'MfaRequiredError';
    this.type = type;
  }
}

// The platform's blocking function names the methods in a JSON text, so the marker is searched
// with its quotes: an unquoted mention is not a demand.
const MARKERS: [string, MfaType][] = [
  ['"MFA:both"', 'both'],
  ['"MFA:email"', 'email'],
  ['"MFA:phoneNumber"', 'phoneNumber'],
];

/** The demand a sign-in failure carries, or null when it carries none. */
export function mfaDemand(err: unknown): MfaRequiredError | null {
  const message = err instanceof Error ? err.message : '';
  const haystack = `${message} ${String(err)}`;
  for (const [marker, type] of MARKERS) {
    if (haystack.includes(marker)) return new MfaRequiredError(type);
  }
  return null;
}

// The platform answers a refusal with its reason in `error` when it can.
function refusalText(path: string, answer: FailedAnswer): string {
  let reply: unknown = null;
  try {
    reply = JSON.parse(answer.body);
  } catch {
    // An unreadable body names no reason.
  }
  const error = reply !== null && typeof reply === 'object' ? (reply as { error?: unknown }).error : undefined;
  return typeof error === 'string' ? error : `${path} ${answer.status} ${answer.statusText}`;
}

async function postV1(path: string, body: Record<string, string>): Promise<void> {
  await platformPostText(settings.apiV1Base, path, body, { idToken: null, failureText: refusalText });
}

export function requestMfaCode(email: string, method: MfaMethod): Promise<void> {
  return postV1('/requestMfaCode', { email, method });
}

export function submitMfaCode(email: string, code: string): Promise<void> {
  return postV1('/submitMfaCode', { email, code });
}
