// Password sign-in at the broker. The caller keeps the answer with `signIn`.

import { settings } from '../settings';
import type { LoginReply, LoginRequest } from './wire';

export async function brokerPasswordLogin(user: string, password: string): Promise<LoginReply> {
  const endpoint = settings.brokerEndpoint.replace(/\/+$/, '');
  const body: LoginRequest = { user: user.trim(), password };
  const res = await fetch(`${endpoint}/api/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  if (res.status === 401) throw new Error('Invalid username or password.');
  if (!res.ok) {
    const text = await res.text().catch(() => '');
    throw new Error(text.trim() !== '' ? text : `Login failed (${res.status}).`);
  }
  const reply = (await res.json().catch(() => null)) as Partial<LoginReply> | null;
  if (
    !reply ||
    typeof reply.baseUrl !== 'string' ||
    typeof reply.token !== 'string' ||
    reply.token === '' ||
    typeof reply.user !== 'string' ||
    typeof reply.ttl_secs !== 'number' ||
    !Number.isFinite(reply.ttl_secs)
  ) {
    throw new Error('Login failed: the broker sent an unreadable answer.');
  }
  return { baseUrl: reply.baseUrl, token: reply.token, user: reply.user, ttl_secs: reply.ttl_secs };
}
