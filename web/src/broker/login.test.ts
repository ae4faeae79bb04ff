import { afterAll, beforeAll, beforeEach, expect, it } from 'vitest';
import { startStandIn } from '../../test/platform/standIn';
import { brokerPasswordLogin } from './login';

let platform: Awaited<ReturnType<typeof startStandIn>>;

beforeAll(async () => {
  platform = await startStandIn();
});

afterAll(async () => {
  platform.restoreSettings();
  await platform.close();
});

beforeEach(() => {
  platform.broker.state({ accounts: [{ user: 'alice', password: 'pw', label: 'alice@studio.test', ttl_secs: 7200 }] });
});

it('signs in with the trimmed user name and answers the broker session', async () => {
  const reply = await brokerPasswordLogin('  alice \n', 'pw');
  expect(reply).toEqual({ baseUrl: platform.urls.broker, token: expect.any(String), user: 'alice@studio.test', ttl_secs: 7200 });
  expect(platform.broker.log().logins).toEqual([{ user: 'alice', status: 200 }]);
  const me = await fetch(`${platform.urls.broker}/api/auth/me`, { headers: { Authorization: `Bearer ${reply.token}` } });
  expect(await me.json()).toEqual({ user: 'alice@studio.test' });
});

it.each([
  ['wrong password', null, 'Invalid username or password.'],
  ['a failure without a body', { status: 500, body: '' }, 'Login failed (500).'],
  ['a failure with a body', { status: 502, body: 'down' }, 'down'],
  ['an answer that is not the session', { status: 200, body: '<html>' }, 'Login failed: the broker sent an unreadable answer.'],
])('fails on %s', async (_case, fault, text) => {
  if (fault) platform.broker.fault({ kind: 'login', ...fault });
  await expect(brokerPasswordLogin('alice', fault ? 'pw' : 'nope')).rejects.toThrow(text);
});

it('reaches the endpoint with its trailing slashes removed', async () => {
  platform.restoreSettings();
  const { settings } = await import('../settings');
  (settings as { brokerEndpoint: string }).brokerEndpoint = `${platform.urls.broker}//`;
  await expect(brokerPasswordLogin('alice', 'pw')).resolves.toMatchObject({ user: 'alice@studio.test' });
});
