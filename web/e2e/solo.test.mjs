// Journeys of solo listening in the vault in Chromium, on the solo harness over the fake core and
// the stand-in platform: the solo bar's chips and pairs from the shoot's labels, a chip switched
// on and off again, the channel menu, the chip menu, and the mapping table whose keystrokes go up
// to the shoot's labels document on the stand-in's carrier.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';
import { httpTextHandlers } from '../test/fakeTextCore.mjs';
import { OUT_DIR, openContext, startHarnessRig } from './rig.mjs';

const FOLDER = 'vault:col-harbour';

describe('solo listening in the vault', () => {
  /** @type {Awaited<ReturnType<typeof startHarnessRig>>} */
  let rig;

  before(async () => {
    rig = await startHarnessRig('solo.html', {
      settings: (stand) => ({ brokerEndpoint: stand.broker }),
      withPublic: true,
    });
  });

  after(async () => {
    await rig?.close();
  });

  // A page left open keeps saving its labels to the stand-in, into the next journey's shoot.
  /** @type {import('playwright-core').BrowserContext[]} */
  const contexts = [];
  afterEach(async () => {
    for (const context of contexts.splice(0)) await context.close();
  });

  /** The harness mounted over a seeded stand-in, with the shoot's labels set as given. */
  async function open(labels) {
    const { platform, server, browser } = rig;
    await platform.control(platform.store, 'state', {});
    await platform.control(platform.broker, 'state', {
      tokens: [{ token: 'tok', user: 'ann' }],
      nodes: [{ id: 't1', kind: 'base:Tenant', name: 'Studio', role: 'editor' }],
      sagaScripts: { register_probe_only: { polls: 2 } },
    });
    const opened = await openContext(browser, server.origin, {}, {
      handlers: httpTextHandlers({ ca: platform.certificate }),
      allow: [platform.broker, platform.store],
    });
    contexts.push(opened.context);
    const page = await opened.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(`${server.origin}/solo.html`);
    await page.waitForFunction(() => !!window.solo && window.__fakeCore.ready);
    await page.evaluate(
      ({ folder, labels }) => {
        for (const [roll, ch, text] of labels) window.solo.audioLabels.setLabel(folder, roll, ch, text);
        // The proxy address answers nothing here: the engine stays silent, the controls do not.
        window.solo.mountSolo({ mediaUrl: 'https://media.invalid/proxy.mp4', token: 'tok', tenantId: 't1' });
      },
      { folder: FOLDER, labels },
    );
    return { ...opened, page };
  }

  const volume = (page) => page.locator('.sh-volume').getAttribute('data-volume');
  const lit = (page) => page.locator('.solo-bar .solo-lit').allTextContents();

  it('a lit chip chosen again gives the Source its sound back; pairs follow the labels', async () => {
    const { page, errors, blocked } = await open([
      ['B', 2, 'TX L'],
      ['B', 3, 'TX R'],
      ['A', 0, 'Ann lav'],
      ['A', 2, 'Cleo boom'],
    ]);
    const bar = page.locator('.solo-bar');
    // Default chips from the test profile's names (Ann, Ben, Cleo), in that order.
    assert.deepEqual(await bar.locator('button').allTextContents(), ['Mix L/R', 'Ann lav', 'Cleo boom', '⚙']);
    assert.equal(await bar.locator('button', { hasText: 'Ann lav' }).getAttribute('title'), 'Solo Ann lav (mono) · drag to reorder');
    assert.deepEqual(await lit(page), ['Mix L/R']);
    assert.equal(await volume(page), '1');

    // A chip dragged onto another takes its place.
    await bar.locator('button', { hasText: 'Cleo boom' }).dragTo(bar.locator('button', { hasText: 'Ann lav' }));
    assert.deepEqual(await bar.locator('button').allTextContents(), ['Mix L/R', 'Cleo boom', 'Ann lav', '⚙']);

    const chip = bar.locator('button', { hasText: 'Cleo boom' });
    await chip.click();
    assert.deepEqual(await lit(page), ['Cleo boom']);
    assert.equal(await volume(page), '0');
    await page.locator('.solo-bar').screenshot({ path: join(OUT_DIR, 'solo-bar.png') });
    await chip.click();
    assert.deepEqual(await lit(page), ['Mix L/R']);
    assert.equal(await volume(page), '1');

    // Audience Post L/R appear as a pair once labelled; it toggles like a chip.
    await page.evaluate((folder) => {
      window.solo.audioLabels.setLabel(folder, 'A', 1, 'Audience Post R');
      window.solo.audioLabels.setLabel(folder, 'A', 3, 'Audience Post L');
    }, FOLDER);
    const audience = bar.locator('button', { hasText: 'Audience L/R' });
    await audience.click();
    assert.deepEqual(await lit(page), ['Audience L/R']);
    await chip.click();
    assert.deepEqual(await lit(page), ['Cleo boom']);
    await bar.locator('button', { hasText: 'Mix L/R' }).click();
    assert.deepEqual(await lit(page), ['Mix L/R']);
    assert.equal(await volume(page), '1');

    // In review the bar is dimmed and the Source keeps its sound.
    await chip.click();
    await page.locator('.sh-review input').check();
    assert.equal(await bar.getAttribute('class').then((c) => /solo-dimmed/.test(c ?? '')), true);
    assert.equal(await volume(page), '1');
    await page.locator('.solo-bar').screenshot({ path: join(OUT_DIR, 'solo-bar-review.png') });
    assert.deepEqual(errors, []);
    assert.deepEqual(blocked, []);
  });

  it('the channel menu solos a track; chips are added and removed in the chip menu', async () => {
    const { page, errors } = await open([
      ['A', 1, 'Ben lav'],
      ['B', 0, 'Boom'],
    ]);
    await page.locator('[aria-label="A audio"]').click();
    const menu = page.locator('.solo-channel-menu');
    await menu.waitFor();
    assert.equal(await menu.locator('.solo-heading').textContent(), 'A · audio');
    assert.deepEqual(
      (await menu.locator('[role="menuitem"]').allTextContents()).map((t) => t.replace(/\s+/g, ' ').trim()),
      ['Default — Mix L/R', '1 Channel 1', '2 Ben lav', '3 Channel 3', '4 Channel 4'],
    );
    await page.screenshot({ path: join(OUT_DIR, 'solo-channel-menu.png') });
    await menu.locator('[role="menuitem"]', { hasText: 'Channel 3' }).click();
    await menu.waitFor({ state: 'detached' });
    assert.equal(await volume(page), '0');
    // The same track again is not a toggle in this menu.
    await page.locator('[aria-label="A audio"]').click();
    assert.deepEqual(await menu.locator('.solo-lit').allTextContents().then((t) => t.map((s) => s.replace(/\s+/g, ' ').trim())), ['3 Channel 3']);
    await menu.locator('[role="menuitem"]', { hasText: 'Channel 3' }).click();
    assert.equal(await volume(page), '0');

    await page.getByRole('button', { name: 'Solo settings' }).click();
    const chips = page.locator('.solo-chip-menu');
    await chips.waitFor();
    assert.deepEqual(await chips.locator('.solo-chip-name').allTextContents(), ['Ben lav']);
    const field = chips.getByPlaceholder('Add a chip (a label)…');
    const add = chips.getByRole('button', { name: 'Add' });
    assert.equal(await add.isDisabled(), true);
    await field.fill('  BOO ');
    await add.click();
    assert.equal(await field.inputValue(), '');
    await field.fill('nobody');
    await field.press('Enter');
    assert.equal(await field.inputValue(), '');
    assert.deepEqual(await chips.locator('.solo-chip-ref').allTextContents(), ['A · 2', 'B · 1']);
    await page.screenshot({ path: join(OUT_DIR, 'solo-chip-menu.png') });
    await chips.getByTitle('Remove chip').first().click();
    assert.deepEqual(await chips.locator('.solo-chip-name').allTextContents(), ['Boom']);
    assert.deepEqual(JSON.parse((await page.evaluate(() => localStorage.getItem('vault-solo-favourites'))) ?? 'null'), {
      [FOLDER]: [{ roll: 'B', ch: 0 }],
    });
    assert.deepEqual(errors, []);
  });

  it('mapping keystrokes reach the shoot’s labels document on the carrier', async () => {
    const { page, errors } = await open([['A', 0, 'Ann lav']]);
    await page.getByRole('button', { name: 'Solo settings' }).click();
    await page.getByRole('button', { name: '✎ Edit mapping…' }).click();
    const table = page.locator('.solo-mapping');
    await table.waitFor();
    assert.equal(await page.locator('.solo-chip-menu').count(), 0);
    assert.equal(await table.locator('.solo-mapping-head span').textContent(), 'Edit audio mapping — Day 3 — Harbour');
    assert.deepEqual(await table.locator('thead th').allTextContents(), ['Angle', 'Track 1', 'Track 2', 'Track 3', 'Track 4']);
    assert.equal(await table.getByLabel('A track 1').inputValue(), 'Ann lav');
    assert.equal(await table.getByLabel('B track 2').getAttribute('placeholder'), 'ch 2');
    assert.equal(await table.locator('.solo-foot').textContent(), 'Edits save automatically · used by solo + Ask Velkora');

    await table.getByLabel('B track 3').click();
    await page.keyboard.type('TX L');
    await table.getByLabel('B track 4').click();
    await page.keyboard.type('TX R');
    await page.screenshot({ path: join(OUT_DIR, 'solo-mapping-table.png') });
    // The bar shows the programme mix at once.
    assert.deepEqual(await page.locator('.solo-bar button', { hasText: 'Mix L/R' }).count(), 1);

    const stored = await page.evaluate(async (folder) => {
      const { carrier, brokerClient } = window.solo;
      const deadline = Date.now() + 30_000;
      for (;;) {
        const doc = await carrier.readAudioLabels(brokerClient('tok'), 't1', folder).catch(() => null);
        const labels = /** @type {{ label?: unknown }[]} */ (doc?.labels ?? []);
        if (labels.some((l) => l.label === 'TX R') || Date.now() > deadline) return doc;
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
    }, FOLDER);
    assert.equal(stored?.folderKey, FOLDER);
    const labels = /** @type {{ roll: string, ch: number, label: string }[]} */ (stored?.labels ?? []);
    assert.deepEqual(
      [...labels].sort((a, b) => a.roll.localeCompare(b.roll) || a.ch - b.ch),
      [
        { roll: 'A', ch: 0, label: 'Ann lav' },
        { roll: 'B', ch: 2, label: 'TX L' },
        { roll: 'B', ch: 3, label: 'TX R' },
      ],
    );
    const log = /** @type {{ calls: { method: string, params: any }[] }} */ (await rig.platform.control(rig.platform.broker, 'log'));
    const kinds = log.calls.filter((c) => c.method === 'PrepareVariantUpload').map((c) => c.params.variant_kind);
    assert.ok(kinds.length > 0 && kinds.every((k) => k === kinds[0] && k.startsWith('variant-audiolabels-')), JSON.stringify(kinds));

    await page.mouse.click(5, 5);
    await table.waitFor({ state: 'detached' });
    assert.deepEqual(errors, []);
  });
});
