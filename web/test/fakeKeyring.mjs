// The core's keyring commands over an in-memory keyring (`items`: account -> secret), with the
// core's refusal of accounts it does not know. Shared by the Vitest fake core and the page
// journeys' Node-side fake core, where it outlives page reloads as the real keyring does.

const ACCOUNTS = ['qrv2-session-token', 'flow-capture-api-key'];

/** @param {string} account */
function known(account) {
  if (!ACCOUNTS.includes(account)) throw `unknown secret account: ${account}`;
}

/**
 * @param {Map<string, string>} [items]
 * @returns {{ items: Map<string, string>, handlers: Required<Pick<import('../e2e/fakeCore').FakeHandlers, 'secret_save' | 'secret_read' | 'secret_delete'>> }}
 */
export function fakeKeyring(items = new Map()) {
  return {
    items,
    handlers: {
      secret_save: ({ account, secret }) => {
        known(account);
        items.set(account, secret);
        return null;
      },
      secret_read: ({ account }) => {
        known(account);
        return items.get(account) ?? null;
      },
      secret_delete: ({ account }) => {
        known(account);
        items.delete(account);
        return null;
      },
    },
  };
}
