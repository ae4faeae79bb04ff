// The snip panel over the real session-edits store, with the workspace's side of it (the snip
// editor) standing in for the vault workspace: a test makes a sequence, snips it, opens it on
// the "Record", and then uses the panel as the sidebar would. Shared by the harness page and the
// real-window journeys' bundled script.
import { flushSync, mount, unmount } from 'svelte';
import * as sessionEdits from '../../src/vault/sessionEdits';
import SnipPanel from '../../src/vault/SnipPanel.svelte';
import { recordTimeOfDay } from '../../src/vault/recordTime';
import { SnipEditor } from '../../src/vault/snipEditor';

export { sessionEdits };

export interface SnipDesk {
  editor: SnipEditor;
  /** What the workspace would have shown in the Source's error box. */
  errors: string[];
  /** Puts the sequence on the Record, as opening it from the sidebar does. */
  open(sessionId: string, sequenceId: string): void;
  destroy(): void;
}

/**
 * Mounts the panel into `target`; `startTcs` are the assets' start timecodes (ms), `userName`
 * the exported list's author.
 */
export function mountSnipDesk(target: HTMLElement, startTcs: Record<string, number>, userName: string): SnipDesk {
  const errors: string[] = [];
  const editor = new SnipEditor({
    timeOfDay: (t, clips) => recordTimeOfDay(t, clips, (assetId) => startTcs[assetId]),
    showError: (text) => errors.push(text),
    userName: () => userName,
  });
  editor.start();
  const view = mount(SnipPanel, { target });
  flushSync();
  return {
    editor,
    errors,
    open(sessionId, sequenceId) {
      editor.setTarget({ sessionId, sequenceId, reviewAssetId: '', reviewName: '', sourceName: '' });
      flushSync();
    },
    destroy() {
      editor.stop();
      void unmount(view);
    },
  };
}
