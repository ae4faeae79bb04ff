// Test page for the vault's session edits: the snip panel and its editor over the real store.
import '../../src/styles/global.css';
import * as core from '../../src/core';
import { mountSnipDesk, sessionEdits } from './vaultEditsMount';

declare global {
  interface Window {
    vaultEdits: { mountSnipDesk: typeof mountSnipDesk; sessionEdits: typeof sessionEdits };
  }
}

window.vaultEdits = { mountSnipDesk, sessionEdits };
void core.reportReady();
