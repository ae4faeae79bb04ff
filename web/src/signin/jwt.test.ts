import { describe, expect, it } from 'vitest';
import { unsignedJwt } from '../../test/unsignedJwt.mjs';
import { settings } from '../settings';
import { jwtUserLabel, tokenLifetimeSecs } from './jwt';

const NOW_MS = 1_700_000_000_500;
const NOW = Math.floor(NOW_MS / 1000);

describe('token lifetime', () => {
  // 'x' pads the payload so that its Base64url form needs "==" back to decode.
  const padded = unsignedJwt({ exp: NOW + 7200, x: '' });

  it.each([
    ['no "." at all', 'opaque-broker-token', 86400],
    ['exp 30 s ahead', unsignedJwt({ exp: NOW + 30 }), 60],
    ['exp already past', unsignedJwt({ exp: NOW - 500 }), 60],
    ['exp two hours ahead', unsignedJwt({ exp: NOW + 7200 }), 7200],
    ['exp not a number', unsignedJwt({ exp: 'x' }), 86400],
    ['no exp', unsignedJwt({ sub: 'u1' }), 86400],
    ['payload not Base64', 'a.%%%.b', 86400],
    ['payload not JSON', `a.${Buffer.from('not json').toString('base64url')}.b`, 86400],
    ['payload needing "=="', padded, 7200],
  ])('%s', (_, token, secs) => {
    expect(tokenLifetimeSecs(token, NOW_MS)).toBe(secs);
  });

  it('the padded case really lacks two "="', () => {
    expect(padded.split('.')[1].length % 4).toBe(2);
  });
});

describe('jwtUserLabel', () => {
  const claim = `${settings.platformApiBase}/email`;

  it.each([
    ['email first', { email: 'ann@studio.test', [claim]: 'other@x', sub: 's1' }, 'ann@studio.test'],
    ['the platform e-mail claim', { [claim]: 'ben@studio.test', sub: 's2' }, 'ben@studio.test'],
    ['the subject', { sub: 'auth0|123' }, 'auth0|123'],
    ['none of them', { name: 'Ann' }, null],
    ['an empty e-mail falls through', { email: '', sub: 's3' }, 's3'],
    ['a non-ASCII e-mail intact', { email: 'zoë.łukasz@studio.test' }, 'zoë.łukasz@studio.test'],
  ])('%s', (_, payload, label) => {
    expect(jwtUserLabel(unsignedJwt(payload))).toBe(label);
  });

  it.each(['', 'garbage', 'a.b.c', 'a..c'])('garbage %j gives null', (token) => {
    expect(jwtUserLabel(token)).toBeNull();
  });
});
