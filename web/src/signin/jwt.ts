// Reading a JWT's payload without checking its signature. What is read here is a label and an
// expiry hint for the page's own bookkeeping: nothing is allowed or refused on it.

import { settings } from '../settings';

/** Standard Base64 of a Base64url text, padded to a multiple of four. */
function fromBase64Url(text: string): string {
  const standard = text.replace(/-/g, '+').replace(/_/g, '/');
  return standard + '='.repeat((4 - (standard.length % 4)) % 4);
}

/** The payload of a JWT, decoded as UTF-8 JSON; null when it cannot be read. */
export function jwtPayload(token: string): Record<string, unknown> | null {
  const parts = token.split('.');
  if (parts.length < 2) return null;
  try {
    const binary = atob(fromBase64Url(parts[1]));
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    const payload: unknown = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
    return payload !== null && typeof payload === 'object' && !Array.isArray(payload)
      ? (payload as Record<string, unknown>)
      : null;
  } catch {
    return null;
  }
}

const DAY_SECS = 86_400;

/** Seconds the token is expected to live: its `exp` from now, at least 60; a day when unknown. */
export function tokenLifetimeSecs(token: string, nowMs: number = Date.now()): number {
  const exp = jwtPayload(token)?.exp;
  if (typeof exp !== 'number' || !Number.isFinite(exp)) return DAY_SECS;
  return Math.max(60, exp - Math.floor(nowMs / 1000));
}

function text(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

/** The user a token names: its e-mail, the platform's e-mail claim, or its subject. */
export function jwtUserLabel(token: string): string | null {
  const payload = jwtPayload(token);
  if (!payload) return null;
  return text(payload.email) ?? text(payload[`${settings.platformApiBase}/email`]) ?? text(payload.sub);
}
