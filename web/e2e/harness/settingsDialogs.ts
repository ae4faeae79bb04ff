// Test page for the Flow Capture settings dialog and the watermark presets dialog:
// `window.settingsDialogs.open(name)` shows one, as a fresh opening, and counts what it reports.
import '../../src/styles/global.css';
import { flushSync, mount, unmount } from 'svelte';
import * as core from '../../src/core';
import FlowCaptureSettingsDialog from '../../src/multiview/FlowCaptureSettingsDialog.svelte';
import WatermarkPresetsDialog from '../../src/multiview/WatermarkPresetsDialog.svelte';

type DialogName = 'flowCapture' | 'watermarks';

interface Reports {
  closed: number;
  saved: number;
}

let shown: ReturnType<typeof mount> | null = null;
/** What the dialog opened last has reported, also once it has closed. */
let last: Reports | null = null;

function close(): void {
  if (shown) void unmount(shown);
  shown = null;
}

/** Shows the dialog `name` (closing one already shown); its closes and saves are counted. */
function open(name: DialogName): Reports {
  close();
  const target = document.getElementById('app');
  if (!target) throw new Error('no #app');
  const reports: Reports = { closed: 0, saved: 0 };
  const onClose = () => {
    reports.closed += 1;
    close();
  };
  const view =
    name === 'flowCapture'
      ? mount(FlowCaptureSettingsDialog, { target, props: { open: true, onClose, onSaved: () => (reports.saved += 1) } })
      : mount(WatermarkPresetsDialog, { target, props: { open: true, onClose } });
  flushSync();
  shown = view;
  last = reports;
  return reports;
}

declare global {
  interface Window {
    settingsDialogs: { open: typeof open; reports(): Reports | null; close: typeof close };
  }
}

window.settingsDialogs = { open, close, reports: () => last };
void core.reportReady();
