import { describe, expect, it, vi } from 'vitest';
import { settings } from '../settings';
import { requestMfaCode, submitMfaCode } from './mfa';

describe('the platform calls of the second factor', () => {
  it('posts JSON without a credential', async () => {
    const fetch = vi.fn(async () => new Response('{"ok":true}', { status: 200 }));
    vi.stubGlobal('fetch', fetch);
    await requestMfaCode('ann@studio.test', 'phoneNumber');
    expect(fetch).toHaveBeenCalledWith(`${settings.apiV1Base}/requestMfaCode`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: '{"email":"ann@studio.test","method":"phoneNumber"}',
    });
  });

  it.each([
    ['the error text of the answer', '{"error":"Invalid verification code"}', 'Invalid verification code'],
    ['path and status when the error is no text', '{"error":{"code":7}}', '/submitMfaCode 400 Bad Request'],
    ['path and status for an unreadable body', '<html>', '/submitMfaCode 400 Bad Request'],
  ])('fails with %s', async (_, body, text) => {
    vi.stubGlobal('fetch', async () => new Response(body, { status: 400, statusText: 'Bad Request' }));
    await expect(submitMfaCode('ann@studio.test', '1')).rejects.toThrow(text);
  });
});
