// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RelinkScanResult } from '../core';
import { AAF_FILES, RUSHES_SCAN, aafHandlers, manyCuts } from '../../test/fakeAafCore.mjs';
import { installFakeCore, settle } from '../../test/fakeCore';
import AafImportDialog from './AafImportDialog.svelte';
import type { AafImportResult } from './aafImport';

const KEY = 'velkora.aafImport.paths';
let component: ReturnType<typeof mount> | null = null;

beforeEach(() => {
  // jsdom lays nothing out; the list's height is only watched.
  vi.stubGlobal(
    'ResizeObserver',
    class {
      observe() {}
      unobserve() {}
      disconnect() {}
    },
  );
  localStorage.clear();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  if (component) unmount(component);
  component = null;
  document.body.replaceChildren();
});

function open(props: { onClose?: () => void; onCommit?: (result: AafImportResult) => void } = {}) {
  const onClose = props.onClose ?? vi.fn();
  component = mount(AafImportDialog, { target: document.body, props: { onClose, ...('onCommit' in props ? { onCommit: props.onCommit } : {}) } });
  flushSync();
  return onClose;
}

const q = <T extends HTMLElement = HTMLElement>(selector: string) => document.querySelector<T>(selector);
const all = (selector: string) => [...document.querySelectorAll<HTMLElement>(selector)];
const text = (selector: string) => (q(selector)?.textContent ?? '').replace(/\s+/g, ' ').trim();

async function click(selector: string) {
  q(selector)!.click();
  flushSync();
  await settle();
  await settle();
  flushSync();
}

/** The two commands answered only when the test says so. */
function heldCore() {
  const held: { read?: (text: string) => void; scan?: (scan: RelinkScanResult) => void; fail: Record<string, (why: string) => void> } = {
    fail: {},
  };
  const core = installFakeCore({
    read_aaf: () =>
      new Promise((resolve, reject) => {
        held.read = resolve;
        held.fail.read = reject;
      }),
    scan_relink_index: () =>
      new Promise((resolve, reject) => {
        held.scan = resolve;
        held.fail.scan = reject;
      }),
  });
  return { core, held };
}

function storePaths(aafPath: string, folder: string) {
  localStorage.setItem(KEY, JSON.stringify({ aafPath, folder }));
}

describe('the AAF import dialog, picking', () => {
  it('starts empty without stored paths, and from the last import otherwise', () => {
    open();
    expect([text('.aim-aaf'), text('.aim-folder')]).toEqual(['none chosen', 'none chosen']);
    expect(q<HTMLButtonElement>('.aim-import')!.disabled).toBe(true);
    unmount(component!);

    storePaths('/aaf/day 1/two-cam.aaf', '/rushes');
    open();
    expect([text('.aim-aaf'), q('.aim-aaf')!.title, text('.aim-folder'), q('.aim-folder')!.title]).toEqual([
      'two-cam.aaf',
      '/aaf/day 1/two-cam.aaf',
      '/rushes',
      '/rushes',
    ]);
    expect(q<HTMLButtonElement>('.aim-import')!.disabled).toBe(false);
  });

  it('opens the pickers as asked and takes what they answer', async () => {
    const picks = ['/aaf/two-cam.aaf', '/rushes'];
    const core = installFakeCore({ 'plugin:dialog|open': () => picks.shift() ?? null });
    storePaths('/old/cut.aaf', '');
    open();
    await click('.aim-choose-aaf');
    await click('.aim-choose-folder');
    expect(core.calls.map((c) => c.args)).toEqual([
      { title: 'Choose an AAF to import', multiple: false, filters: [{ name: 'AAF', extensions: ['aaf'] }], defaultPath: '/old/cut.aaf' },
      { title: 'Choose the rushes folder to relink against', directory: true },
    ]);
    expect([text('.aim-aaf'), text('.aim-folder')]).toEqual(['two-cam.aaf', '/rushes']);
    await click('.aim-choose-aaf');
    expect(text('.aim-aaf')).toBe('two-cam.aaf');
  });

  it('reads the file and scans the folder at once; the first failure ends the import and keeps the paths', async () => {
    const { core, held } = heldCore();
    storePaths('/aaf/two-cam.aaf', '/nowhere');
    open();
    await click('.aim-import');
    expect(core.names()).toEqual(['read_aaf', 'scan_relink_index']);
    expect(text('.aim-import')).toBe('Importing…');
    expect(q<HTMLButtonElement>('.aim-import')!.disabled).toBe(true);

    held.fail.scan('Not a folder: /nowhere');
    await settle();
    flushSync();
    expect(text('[role="alert"]')).toBe('Import failed. Not a folder: /nowhere');
    expect(text('.aim-import')).toBe('Import');
    expect([text('.aim-aaf'), text('.aim-folder')]).toEqual(['two-cam.aaf', '/nowhere']);

    // The reader's late answer belongs to the failed import.
    held.read!(AAF_FILES['/aaf/two-cam.aaf']);
    await settle();
    flushSync();
    expect(q('.aim-result')).toBeNull();
    expect(JSON.parse(localStorage.getItem(KEY)!)).toEqual({ aafPath: '/aaf/two-cam.aaf', folder: '/nowhere' });
  });

  it.each([
    ['/aaf/edl.aaf', 'Import failed. Not an AAF file — Choose an .aaf file exported from the editor (File > Export > AAF).'],
    ['/aaf/garbled.aaf', /^Import failed\. AAF reader returned non-JSON: .+/],
    ['/aaf/gone.aaf', 'Import failed. AAF not found: /aaf/gone.aaf'],
  ])("the reader's answer for %s fails the import", async (aafPath, message) => {
    installFakeCore(aafHandlers());
    storePaths(aafPath, '/rushes');
    open();
    await click('.aim-import');
    expect(text('[role="alert"]')).toMatch(message);
    expect(q('.aim-result')).toBeNull();
  });

  it.each([
    ['Escape', () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))],
    ['the ×', () => q('.aim-x')!.click()],
    ['Cancel', () => q('.aim-cancel')!.click()],
    ['a click on the backdrop', () => q('.modal-backdrop')!.click()],
  ])('closed with %s while importing: the answers that arrive later are dropped', async (_case, closeIt) => {
    const { held } = heldCore();
    const onCommit = vi.fn();
    storePaths('/aaf/two-cam.aaf', '/rushes-new');
    const onClose = open({ onCommit });
    await click('.aim-import');
    closeIt();
    expect(onClose).toHaveBeenCalledOnce();

    held.scan!(RUSHES_SCAN);
    held.read!(AAF_FILES['/aaf/two-cam.aaf']);
    await settle();
    flushSync();
    expect(q('.aim-result')).toBeNull();
    expect(q('[role="alert"]')).toBeNull();
    expect(onCommit).not.toHaveBeenCalled();
    expect(JSON.parse(localStorage.getItem(KEY)!)).toEqual({ aafPath: '/aaf/two-cam.aaf', folder: '/rushes-new' });
  });
});

describe('the AAF import dialog, its result', () => {
  async function imported(aafPath: string, props: Parameters<typeof open>[0] = {}) {
    installFakeCore(aafHandlers());
    localStorage.setItem(KEY, JSON.stringify({ aafPath, folder: '/rushes' }));
    const onClose = open(props);
    await click('.aim-import');
    return onClose;
  }

  it('shows the counts, one section per track with cuts, and every name as text', async () => {
    localStorage.removeItem(KEY);
    const picks = ['/aaf/two-cam.aaf', '/rushes'];
    installFakeCore({ ...aafHandlers(), 'plugin:dialog|open': () => picks.shift() ?? null });
    open({ onCommit: vi.fn() });
    await click('.aim-choose-aaf');
    await click('.aim-choose-folder');
    await click('.aim-import');

    expect(text('.aim-comp')).toBe('Scene 12 <b>cut</b> v3');
    expect(text('.aim-line')).toBe('30000/1001 fps · duration 00:01:00:00 · 1 composition');
    expect(all('.aim-tile').map((t) => t.textContent!.replace(/\s+/g, ' ').trim())).toEqual([
      '3/4 cuts relink',
      '3/5 unique MobIDs found',
      '4 proxies indexed',
      '3 proxies out of spec',
    ]);
    const sections = all('.aim-track') as HTMLDetailsElement[];
    expect(sections.map((s) => [s.querySelector('summary')!.textContent!.replace(/\s+/g, ' ').trim(), s.open])).toEqual([
      ['V V1 2/3 relink', true],
      ['A Slot 3 1/1 relink', false],
    ]);
    const rows = all('.aim-track:first-child .aim-cut');
    expect(rows.map((r) => r.textContent!.replace(/\s+/g, ' ').trim())).toEqual([
      '1 A001_C002 <i>wide</i> src 00:01:00:00 len 00:00:10:00 …000000a1 ✓',
      '2 B001_C004 src 00:30:00:00 len 00:00:20:00 …000000b2 ✓ +2 alt',
      '3 (unnamed) src 00:00:03:00 len 00:00:29:00 …000000e5 missing',
    ]);
    expect(rows.map((r) => r.classList.contains('aim-unresolved'))).toEqual([false, false, true]);
    expect(rows[0].querySelector('.aim-cut-ok')!.getAttribute('title')).toBe('/rushes/A/A001_C002.mp4');
    expect(rows[1].querySelector('.aim-cut-alt')!.getAttribute('title')).toBe('2 multicam alternates');
    expect(document.querySelectorAll('b, i')).toHaveLength(0);
    expect(JSON.parse(localStorage.getItem(KEY)!)).toEqual({ aafPath: '/aaf/two-cam.aaf', folder: '/rushes' });
  });

  it('"Load into editor" hands the result over, then closes', async () => {
    const order: string[] = [];
    let given: AafImportResult | null = null;
    await imported('/aaf/two-cam.aaf', {
      onCommit: (result) => {
        given = result;
        order.push('commit');
      },
      onClose: () => order.push('close'),
    });
    const load = q<HTMLButtonElement>('.aim-load')!;
    expect([load.disabled, load.title]).toEqual([false, "Load this AAF onto the editor's record monitor."]);
    await click('.aim-load');
    expect(order).toEqual(['commit', 'close']);
    expect(given!.stats.cutsResolved).toBe(3);
    expect(given!.index.get(RUSHES_SCAN.entries[0].sidecar.sourceMobId)!.proxyPath).toBe('/rushes/A/A001_C002.mp4');
  });

  it('with nothing resolved "Load into editor" stays disabled and says why', async () => {
    const onCommit = vi.fn();
    const onClose = await imported('/aaf/unmatched.aaf', { onCommit });
    const load = q<HTMLButtonElement>('.aim-load')!;
    expect([load.disabled, load.title]).toEqual([true, "No cuts resolved — load won't have anything to play."]);
    expect(text('.aim-load-note')).toBe("No cuts resolved — load won't have anything to play.");
    load.click();
    expect(onCommit).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
  });

  it('a file without compositions shows no sections but counts its MobIDs; without onCommit there is no load', async () => {
    await imported('/aaf/empty.aaf');
    expect(text('.aim-comp')).toBe('Composition');
    expect(all('.aim-track')).toHaveLength(0);
    expect(text('.aim-tile-cuts')).toBe('0/0 cuts relink');
    expect(text('.aim-tile-mobs')).toBe('1/2 unique MobIDs found');
    expect(q('.aim-load')).toBeNull();
  });

  it('"Pick again" goes back to the same paths, ready to import again', async () => {
    await imported('/aaf/two-cam.aaf', { onCommit: vi.fn() });
    await click('.aim-again');
    expect(q('.aim-result')).toBeNull();
    expect([text('.aim-aaf'), text('.aim-folder')]).toEqual(['two-cam.aaf', '/rushes']);
    await click('.aim-import');
    expect(text('.aim-tile-cuts')).toBe('3/4 cuts relink');
  });

  it('makes only the rows in view of a long cut, numbered by their place, and follows the scroll', async () => {
    const { timeline, scan } = manyCuts(2000);
    installFakeCore(aafHandlers({ files: { '/aaf/reel.aaf': JSON.stringify(timeline) }, folders: { '/rushes': scan } }));
    storePaths('/aaf/reel.aaf', '/rushes');
    open();
    await click('.aim-import');
    const numbers = () => all('.aim-cut-n').map((n) => Number(n.textContent));
    expect(q('.aim-cuts')!.style.height).toBe(`${2000 * 22}px`);
    expect(numbers()[0]).toBe(1);
    expect(numbers().length).toBeLessThan(100);

    const scroller = q('.aim-tracks')!;
    Object.defineProperty(scroller, 'scrollTop', { value: 1000 * 22, configurable: true });
    scroller.dispatchEvent(new Event('scroll'));
    flushSync();
    const shown = numbers();
    expect(shown[0]).toBeLessThanOrEqual(1001);
    expect(shown.at(-1)).toBeGreaterThan(1001);
    expect(shown).toEqual(Array.from({ length: shown.length }, (_, i) => shown[0] + i));
    expect(q('.aim-cuts-shown')!.style.transform).toBe(`translateY(${(shown[0] - 1) * 22}px)`);
    expect(text('.aim-cut:first-child .aim-cut-name')).toBe(timeline.compositions[0].tracks[0].rows[shown[0] - 1].src_name);
  });
});
