// Journey of the assistant panel in Chromium, on the application's page signed in to the
// stand-in broker by a launch token: a key that fails its test, a session started with a good
// one, a send whose tool work shows only on request, a host call answered while the panel is
// closed, a word playlist built from the stand-in's transcripts and saved on the carrier, the
// session picked up again on reopening, and a sign-out that closes the panel and ends the
// session. The core's assistant is the Node stand-in of fakeAssistant.mjs.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fakeKeyring } from '../test/fakeKeyring.mjs';
import { httpTextHandlers } from '../test/fakeTextCore.mjs';
import { TRANSCRIPT_EDGES, TRANSCRIPT_NODES, TRANSCRIPT_TENANT } from '../test/transcriptSeed.mjs';
import { fakeAssistant } from './fakeAssistant.mjs';
import { OUT_DIR, buildTestPage, launchChromium, openContext, platformSettings, startPlatform, startServer } from './rig.mjs';

const TOKEN = 'launch-token-words';
const KEY = 'sk-ant-stand-in-key-0001';

describe('the assistant panel', () => {
  /** @type {Awaited<ReturnType<typeof startPlatform>>} */
  let platform;
  /** @type {Awaited<ReturnType<typeof buildTestPage>>} */
  let built;
  /** @type {Awaited<ReturnType<typeof launchChromium>>} */
  let browser;
  /** @type {Awaited<ReturnType<typeof startServer>>} */
  let server;

  before(async () => {
    platform = await startPlatform();
    [built, browser] = await Promise.all([
      buildTestPage({ settings: { brokerEndpoint: platform.broker, ...platformSettings(platform) } }),
      launchChromium({ trustKeys: [platform.spki] }),
    ]);
    server = await startServer({ root: built.dir });
  });

  after(async () => {
    await browser?.close();
    await server?.close();
    await platform?.close();
    built?.cleanup();
  });

  it('tests a key, starts, sends, answers host calls with the panel closed, picks the session up again and ends with the sign-out', async () => {
    await platform.control(platform.store, 'state', {});
    await platform.control(platform.broker, 'state', {
      tokens: [{ token: TOKEN, user: 'ann@studio.test' }],
      nodes: TRANSCRIPT_NODES,
      edges: TRANSCRIPT_EDGES,
      sagaScripts: { register_probe_only: { polls: 1 } },
    });
    const assistant = fakeAssistant({
      validKeys: { anthropic: KEY },
      sends: [
        [
          { kind: 'status', text: 'Looking at your vaults…' },
          { kind: 'tool_call', name: 'list_tenants', input: { depth: 2 } },
          { kind: 'tool_result', name: 'list_tenants', is_error: false, text: '<img src=x onerror=alert(1)> Words Unit' },
          { kind: 'assistant', text: 'You can see one vault: **Words Unit**.' },
          { kind: 'usage', provider: 'anthropic', model: 'claude-opus-4-8', input: 12000, output: 345, cache_read: 0, total: 12345, gbp: 0.004, session_total: 12345, session_gbp: 0.004 },
          { kind: 'final', text: 'You can see one vault: **Words Unit**.' },
        ],
        [
          { kind: 'assistant', text: 'Checking the layout and your transcripts…' },
          { hold: 'panel closed' },
          { kind: 'host_call', call_id: 'hc_1', tool: 'get_audio_layout', args: {} },
          { kind: 'host_call', call_id: 'hc_2', tool: 'create_word_playlist', args: { word: 'Hello', name: '  ' } },
          { kind: 'host_call', call_id: 'hc_3', tool: 'apply_audio_labels', args: { labels: [{ angle: 'A', track: 1, name: 'Boom' }] } },
          { kind: 'assistant', text: 'Saved a playlist of 2 clips where Hello is said.' },
          { kind: 'usage', provider: 'anthropic', model: 'claude-opus-4-8', input: 1000, output: 55, cache_read: 0, total: 1055, gbp: 0.3, session_total: 13400, session_gbp: 0.304 },
          { kind: 'final', text: 'Saved a playlist of 2 clips where Hello is said.' },
        ],
      ],
    });
    const keyring = fakeKeyring();
    const { context, errors, handled } = await openContext(browser, server.origin, {}, {
      handlers: {
        ...keyring.handlers,
        ...httpTextHandlers({ ca: platform.certificate }),
        ...assistant.handlers,
        set_current_uid: () => null,
        purge_cache_older_than: () => ({ files_removed: 0, bytes_freed: 0 }),
      },
      allow: [platform.broker, platform.store, platform.identity, platform.documents, platform.api],
    });
    const calls = (/** @type {string} */ cmd) => handled.filter((c) => c.cmd === cmd).map((c) => c.args);
    const tab = await context.newPage();
    assistant.page = tab;
    await tab.goto(`${server.origin}/?k=${TOKEN}`);
    await tab.locator('[data-screen="vault-layout"]').waitFor();

    const panel = tab.locator('.ask-panel');
    const button = (/** @type {string} */ name) => panel.getByRole('button', { name, exact: true });
    await tab.keyboard.press('Control+Shift+K');
    await panel.waitFor();
    assert.equal(await tab.getByRole('tablist', { name: 'LLM vendor' }).getByRole('tab').count(), 3);
    assert.equal(await panel.locator('.ask-key').getAttribute('placeholder'), 'sk-ant-… — saved securely to your keyring');
    await tab.screenshot({ path: join(OUT_DIR, 'assistant-setup.png') });

    // A key the provider refuses: its words show, and nothing starts.
    await panel.locator('.ask-key').fill('sk-ant-wrong');
    await button('Start session').click();
    await panel.getByText('✗ anthropic refused the key: invalid x-api-key').waitFor();
    assert.deepEqual(calls('ask_velkora_start'), []);
    await tab.screenshot({ path: join(OUT_DIR, 'assistant-key-refused.png') });

    await panel.locator('.ask-key').fill(KEY);
    await button('Start session').click();
    await panel.locator('.ask-compose').waitFor();
    assert.deepEqual(calls('ask_velkora_start'), [{ token: TOKEN, provider: 'anthropic', model: 'claude-opus-4-8', apiKey: KEY }]);
    assert.equal(await panel.locator('.ask-badge').textContent(), 'Claude');
    assert.equal(await tab.evaluate(() => localStorage.getItem('ask-velkora-model-anthropic')), 'claude-opus-4-8');

    // Shift+Enter is a new line; Enter sends.
    const compose = panel.locator('.ask-message');
    await compose.fill('Which vaults');
    await compose.press('Shift+Enter');
    await compose.pressSequentially('can I see?');
    assert.equal(await compose.inputValue(), 'Which vaults\ncan I see?');
    assert.deepEqual(calls('ask_velkora_send'), []);
    await compose.press('Enter');
    await panel.getByText('You can see one vault: **Words Unit**.').waitFor();
    assert.deepEqual(calls('ask_velkora_send'), [{ message: 'Which vaults\ncan I see?' }]);
    await panel.getByText('12,345 tok · ≈ £0.0040', { exact: true }).waitFor();
    assert.equal(await panel.locator('.ask-session').textContent(), 'Session: 12,345 tok · ≈ £0.0040 Claude · claude-opus-4-8');
    assert.equal(await panel.locator('.ask-tool').count(), 0);
    await tab.screenshot({ path: join(OUT_DIR, 'assistant-thinking-hidden.png') });

    await button('Show thinking').click();
    assert.deepEqual(await panel.locator('.ask-tool .ask-entry-title').allTextContents(), ['→ list_tenants', '✓ list_tenants']);
    assert.equal(await panel.locator('.ask-tool .ask-entry-text').nth(1).textContent(), '<img src=x onerror=alert(1)> Words Unit');
    assert.equal(await panel.locator('img').count(), 0);
    assert.equal(await button('Hide thinking').getAttribute('title'), 'Hide what Velkora is doing');
    await tab.screenshot({ path: join(OUT_DIR, 'assistant-thinking-shown.png') });

    // The next send's host calls come while the panel is closed: the page answers them anyway.
    await compose.fill('Make me a playlist of every Hello');
    await compose.press('Enter');
    await panel.getByText('…thinking').waitFor();
    await assistant.reached('panel closed');
    await panel.getByRole('button', { name: 'Close' }).click();
    await panel.waitFor({ state: 'detached' });
    assistant.release('panel closed');
    await assistant.answered(3);
    const [layout, playlist, labels] = assistant.hostResults;
    assert.deepEqual(layout, { callId: 'hc_1', result: { ok: true, folder: null, angles: [] } });
    assert.equal(playlist.callId, 'hc_2');
    assert.match(String(/** @type {any} */ (playlist.result).playlist_id), /^hello-[0-9a-z]{6}$/);
    assert.deepEqual({ ...(/** @type {object} */ (playlist.result)), playlist_id: 'x' }, {
      ok: true,
      playlist_id: 'x',
      name: '"Hello"',
      segment_count: 2,
      asset_count: 1,
    });
    assert.deepEqual(labels, { callId: 'hc_3', result: { ok: true, applied: 0, skipped: 1, template_id: null } });
    const brokerLog = /** @type {{ calls: { method: string, params: any }[] }} */ (await platform.control(platform.broker, 'log'));
    assert.deepEqual(
      brokerLog.calls.filter((c) => c.method === 'GetAsset').map((c) => c.params.asset_id),
      ['as-interview'],
      'one variant lookup for the asset both transcripts belong to',
    );
    assert.deepEqual(
      brokerLog.calls.filter((c) => c.method === 'GetTranscript').map((c) => c.params.transcript_id).sort(),
      ['tr-interview', 'tr-interview-take2', 'tr-street', 'tr-unreadable', 'tr-wordless'],
    );
    const playlistId = String(/** @type {any} */ (playlist.result).playlist_id);
    assert.ok(
      brokerLog.calls.some((c) => c.method === 'PrepareVariantUpload' && c.params.tenant_id === TRANSCRIPT_TENANT && c.params.variant_kind === `variant-playlist-${playlistId}`),
      'the playlist is written on the carrier',
    );

    // Reopened: the running session's transcript, vendor and model.
    await tab.keyboard.press('Control+Shift+K');
    await panel.getByText('Saved a playlist of 2 clips where Hello is said.').waitFor();
    assert.equal(await panel.locator('.ask-badge').textContent(), 'Claude');
    await panel.getByText('Which vaults\ncan I see?').waitFor();
    await panel.locator('.ask-compose').waitFor();
    await tab.screenshot({ path: join(OUT_DIR, 'assistant-reopened.png') });

    // The broker session ends: the panel closes and the core's session with it.
    await tab.getByRole('button', { name: 'Sign out' }).dispatchEvent('click');
    await panel.waitFor({ state: 'detached' });
    await assistant.wasReset;
    assert.equal(calls('ask_velkora_reset').length, 1);
    await tab.keyboard.press('Control+Shift+K');
    await panel.locator('.ask-setup').waitFor();
    await panel.getByText('Not signed in to QRV 2.0 — no token to act with.').waitFor();
    assert.equal(await panel.locator('.ask-compose').count(), 0);
    await tab.screenshot({ path: join(OUT_DIR, 'assistant-signed-out.png') });

    // The key went to the core and nowhere else the page keeps things.
    const kept = await tab.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    assert.ok(!kept.includes(KEY));
    assert.ok(![...keyring.items.values()].some((v) => String(v).includes(KEY)));
    assert.deepEqual(errors, []);
    await context.close();
  });
});
