// Journeys of the side documents in Chromium against the stand-in platform: the carrier made
// from the stub the page serves, then a playlist saved, listed, loaded and deleted, with an
// unreadable playlist left out of the listing. The core's text commands are real requests from
// Node to the stand-in.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { readFileSync } from 'node:fs';
import { SAMPLE_SEGMENT } from '../test/editSegment.mjs';
import { httpTextHandlers } from '../test/fakeTextCore.mjs';
import { openContext, startHarnessRig } from './rig.mjs';

const STUB = readFileSync(new URL('../public/playlist-carrier-stub.mp4', import.meta.url));

describe('side documents on the carrier', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig>>} */
  let rig;

  before(async () => {
    rig = await startHarnessRig('documents.html', {
      settings: (stand) => ({ brokerEndpoint: stand.broker }),
      withPublic: true,
    });
  });

  after(async () => {
    await rig?.close();
  });

  async function open() {
    const { platform, server, browser } = rig;
    const opened = await openContext(browser, server.origin, {}, {
      handlers: httpTextHandlers({ ca: platform.certificate }),
      allow: [platform.broker, platform.store],
    });
    const page = await opened.context.newPage();
    await page.goto(`${server.origin}/documents.html`);
    await page.waitForFunction(() => !!window.carrier && window.__fakeCore.ready);
    return { ...opened, page };
  }

  it('saves, lists, loads and deletes a playlist; an unreadable one is left out', async () => {
    const { platform } = rig;
    await platform.control(platform.store, 'state', {});
    await platform.control(platform.broker, 'state', {
      tokens: [{ token: 'tok', user: 'ann' }],
      nodes: [{ id: 't1', kind: 'base:Tenant', name: 'Studio', role: 'editor' }],
      sagaScripts: { register_probe_only: { polls: 2 } },
    });
    const { page, errors, blocked } = await open();

    const segment = { ...SAMPLE_SEGMENT, cameraLabel: 'A cam' };
    const outcome = await page.evaluate(async (seg) => {
      const { carrier, broker } = window;
      const client = broker.brokerClient('tok');
      const meta = { name: 'Day 2 — Selects!', productionName: 'Northlight', savedBy: 'ann', frameRate: 25 };
      const saved = await carrier.savePlaylist(client, 't1', meta, [seg]);
      // A playlist variant whose text is not JSON, written as any document is.
      const carrierId = /** @type {string} */ (await carrier.findCarrier(client, 't1', false));
      const presign = await broker.prepareVariantUpload(client, 't1', carrierId, 'variant-playlist-broken', 5, 'application/json', 'json');
      await window.core.httpPutString(presign.single_url ?? '', '{"sch', 'application/json');
      await broker.completeVariantUpload(client, 't1', presign.upload_ticket, []);
      const listed = await carrier.listPlaylists(client, 't1');
      const loaded = await carrier.loadPlaylist(client, 't1', saved.id);
      await carrier.deletePlaylist(client, 't1', saved.id);
      const after = await carrier.listPlaylists(client, 't1');
      return { saved, carrierId, listed, loaded, after };
    }, segment);

    assert.match(outcome.saved.id, /^day-2-selects-[0-9a-z]{6}$/);
    assert.deepEqual(outcome.listed, [outcome.saved]);
    assert.deepEqual(outcome.loaded.segments, [{ ...segment, id: `pl-${outcome.saved.id}-0`, editEndMs: 0 }]);
    assert.equal(outcome.loaded.doc.segments[0].in_tc, '10:00:00:00');
    assert.deepEqual(outcome.after, []);

    // The carrier was made once, from the stub the page serves, and is remembered.
    const log = /** @type {{ calls: { method: string, params: any }[] }} */ (await platform.control(platform.broker, 'log'));
    const prepared = log.calls.filter((c) => c.method === 'PrepareUpload');
    assert.equal(prepared.length, 1);
    assert.equal(prepared[0].params.size, STUB.length);
    assert.equal(prepared[0].params.source_name, '__velkora_playlists__');
    assert.equal(await page.evaluate(() => localStorage.getItem('velkora.qrv2.playlistCarrier:t1')), outcome.carrierId);
    assert.deepEqual(errors, []);
    assert.deepEqual(blocked, []);
  });
});
