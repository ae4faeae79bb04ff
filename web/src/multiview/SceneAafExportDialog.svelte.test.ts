// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { cameraClip, cameraTrack } from '../../test/cameraTracks.mjs';
import { installFakeCore, settle } from '../../test/fakeCore';
import SceneAafExportDialog from './SceneAafExportDialog.svelte';
import type { AafScene } from './aafDocument';

const H = 3_600_000;
let view: ReturnType<typeof mount> | null = null;

afterEach(() => {
  if (view) unmount(view);
  view = null;
  document.body.innerHTML = '';
});

const TRACKS = [cameraTrack('A', [cameraClip('A', 'A001', 10 * H, 60_000)]), cameraTrack('B', [cameraClip('B', 'B001', 11 * H, 60_000)])];
const SCENES: AafScene[] = [
  { id: '1', name: 'Kitchen', inTcMs: 10 * H + 2_500, outTcMs: 10 * H + 12_000 },
  { id: '2', inTcMs: 10 * H + 70_000, outTcMs: 10 * H + 80_000 },
  { id: '3', inTcMs: 10 * H + 20_000, outTcMs: 10 * H + 30_040 },
];

function render(props: Partial<{ scenes: AafScene[]; monitorRoll: string | null; fps: number }> = {}) {
  const target = document.createElement('div');
  document.body.append(target);
  const onClose = vi.fn();
  view = mount(SceneAafExportDialog, { target, props: { scenes: SCENES, tracks: TRACKS, monitorRoll: 'A', onClose, ...props } });
  flushSync();
  const q = (s: string) => target.querySelector(s) as HTMLElement | null;
  const text = (s: string) => q(s)?.textContent?.replace(/\s+/g, ' ').trim() ?? null;
  const exportButton = () => q('.sae-export') as HTMLButtonElement;
  async function exportNow() {
    exportButton().click();
    flushSync();
    await vi.waitFor(() => expect(exportButton().textContent?.trim()).not.toBe('Building…'));
    flushSync();
  }
  function setName(name: string) {
    const input = q('.sae-name') as HTMLInputElement;
    input.value = name;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    flushSync();
  }
  return { target, q, text, exportButton, exportNow, setName, onClose };
}

describe('scene AAF export dialog', () => {
  it('proposes the name on the Desktop, sends the document, and says where it was saved', async () => {
    let release: () => void = () => {};
    const core = installFakeCore({
      'plugin:path|resolve_directory': ({ directory }) => (directory === 'desktop' ? '/home/u/Desktop/' : '/home/u'),
      'plugin:dialog|save': ({ defaultPath }) => `${defaultPath}`.replace('Cut_ A_B', 'mine'),
      export_aaf: () => new Promise<string>((resolve) => (release = () => resolve('ok'))),
    });
    const ui = render({ fps: 23.976 });
    expect(ui.text('.sae-summary')).toBe('3 scenes Duration: 29s Source camera: A');
    expect(ui.text('.sae-skipped')).toBe('1 scene skipped — not covered by the source camera.');
    ui.setName('Cut: A/B');
    ui.exportButton().click();
    flushSync();
    await vi.waitFor(() => expect(core.names()).toContain('export_aaf'));
    flushSync();
    expect(ui.exportButton().textContent?.trim()).toBe('Building…');
    expect([ui.exportButton(), ui.q('.sae-cancel'), ui.q('.sae-name')].map((b) => (b as HTMLButtonElement).disabled)).toEqual([true, true, true]);
    release();
    await vi.waitFor(() => expect(ui.text('.sae-saved')).toBe('Saved: /home/u/Desktop/mine.aaf'));
    expect(core.calls.find((c) => c.cmd === 'plugin:dialog|save')?.args).toEqual({
      defaultPath: '/home/u/Desktop/Cut_ A_B.aaf',
      filters: [{ name: 'AAF', extensions: ['aaf'] }],
    });
    expect(core.calls.find((c) => c.cmd === 'export_aaf')?.args).toEqual({
      outputPath: '/home/u/Desktop/mine.aaf',
      jsonData:
        '{"name":"Cut: A/B","fps":24,"selects":[' +
        '{"trackLabel":"A","diskLabel":"A","clipName":"Kitchen","sourceTC":"01:00:00:00","fps":24,"inTime":2.5,"outTime":12,"note":""},' +
        '{"trackLabel":"A","diskLabel":"A","clipName":"A001","sourceTC":"01:00:00:00","fps":24,"inTime":20,"outTime":30.04,"note":""}]}',
    });
    expect(ui.exportButton().textContent?.trim()).toBe('Export AAF');
    expect(ui.onClose).not.toHaveBeenCalled();
  });

  it('falls back to the home folder, ends quietly when the save is cancelled, and shows a core failure', async () => {
    const answers: (string | null)[] = [null, '/home/u/x.aaf'];
    const core = installFakeCore({
      'plugin:path|resolve_directory': ({ directory }) => {
        if (directory === 'desktop') throw 'no desktop';
        return '/home/u';
      },
      'plugin:dialog|save': () => answers.shift() ?? null,
      export_aaf: () => {
        throw 'Traceback (most recent call last):\nValueError: bad fps';
      },
    });
    const ui = render();
    ui.setName('final.AAF');
    await ui.exportNow();
    expect(core.calls.find((c) => c.cmd === 'plugin:dialog|save')?.args.defaultPath).toBe('/home/u/final.AAF');
    expect(core.names()).not.toContain('export_aaf');
    expect([ui.q('.sae-error'), ui.q('.sae-saved')]).toEqual([null, null]);

    await ui.exportNow();
    expect(ui.text('.sae-error')).toBe('Traceback (most recent call last): ValueError: bad fps');
    expect(ui.exportButton().disabled).toBe(false);
  });

  it.each([
    ['B', 'No scenes overlap B. Pick a different audio-source camera and try again.', '3 scenes skipped — not covered by the source camera.'],
    // Without a source camera there is nothing that skipped them.
    [null, 'Pick an audio-source camera before exporting.', null],
    ['Z', 'Pick an audio-source camera before exporting.', null],
  ])('with the monitor on %s, fails before any dialog', async (roll, message, skipLine) => {
    const core = installFakeCore({});
    const ui = render({ monitorRoll: roll });
    await ui.exportNow();
    expect(ui.text('.sae-error')).toBe(message);
    expect(core.calls).toEqual([]);
    expect(ui.text('.sae-skipped')).toBe(skipLine);
  });

  it('offers AAF only, and nothing without a usable scene', async () => {
    installFakeCore({});
    const ui = render();
    const formats = [...ui.target.querySelectorAll('.sae-format')].map((f) => f.textContent?.replace(/\s+/g, ' ').trim());
    expect(formats).toEqual([
      'AAF Avid-compatible cut list with source references',
      'H.264 video Coming soon',
      'IMF Coming soon',
      'EDL Coming soon',
      'FCP XML Coming soon',
    ]);
    const edl = ui.target.querySelectorAll<HTMLInputElement>('input[type=radio]')[3];
    edl.click();
    flushSync();
    expect([ui.exportButton().textContent?.trim(), ui.exportButton().disabled]).toEqual(['Export EDL', true]);
    unmount(view!);
    view = null;
    const empty = render({ scenes: [{ id: 'x', inTcMs: 10 * H, outTcMs: 10 * H }] });
    expect([empty.text('.sae-summary'), empty.exportButton().disabled]).toEqual(['0 scenes Duration: 0s Source camera: A', true]);
    (empty.q('.sae-cancel') as HTMLButtonElement).click();
    expect(empty.onClose).toHaveBeenCalledTimes(1);
    await settle();
  });
});
