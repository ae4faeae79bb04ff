import { beforeEach, expect, it } from 'vitest';
import { useStandIn } from '../../test/platform/standIn';
import { settings } from '../settings';
import { brokerPasswordLogin } from './login';

const standIn = useStandIn();

beforeEach(() => {
  standIn().broker.state({ accounts: [{ user: 'alice', password: 'pw', label: 'alice@studio.test', ttl_secs: 7200 }] });
});

it('signs in with the trimmed user name and answers the broker session', async () => {
  const reply = await brokerPasswordLogin('  alice \n', 'pw');
  expect(reply).toEqual({ baseUrl: standIn().urls.broker, token: expect.any(String), user: 'alice@studio.test', ttl_secs: 7200 });
  expect(standIn().broker.log().logins).toEqual([{ user: 'alice', status: 200 }]);
  const me = await fetch(`${standIn().urls.broker}/api/auth/me`, { headers: { Authorization: `Bearer ${reply.token}` } });
  expect(await me.json()).toEqual({ user: 'alice@studio.test' });
});

it.each([
  ['wrong password', null, 'Invalid username or password.'],
  ['a failure without a body', { status: 500, body: '' }, 'Login failed (500).'],
  ['a failure with a body', { status: 502, body: 'down' }, 'down'],
  ['an answer that is not the session', { status: 200, body: '<html>' }, 'Login failed: the broker sent an unreadable answer.'],
])('fails on %s', async (_case, fault, text) => {
  if (fault) standIn().broker.fault({ kind: 'login', ...fault });
  await expect(brokerPasswordLogin('alice', fault ? 'pw' : 'nope')).rejects.toThrow(text);
});

it('reaches the endpoint with its trailing slashes removed', async () => {
  const writable = settings as { brokerEndpoint: string };
  const before = writable.brokerEndpoint;
  writable.brokerEndpoint = `${before}//`;
  try {
    await expect(brokerPasswordLogin('alice', 'pw')).resolves.toMatchObject({ user: 'alice@studio.test' });
  } finally {
    writable.brokerEndpoint = before;
  }
});
