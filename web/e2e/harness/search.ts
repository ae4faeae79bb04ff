// Test page for the transcript search panel: signs in to the broker named by the query (`token`,
// `tenant`), then opens and closes the panel as the root view does, and reports what a pick asked
// of the workspace.
import '../../src/styles/global.css';
import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import { signIn } from '../../src/broker/session';
import * as core from '../../src/core';
import { seekIntent, type SeekIntent } from '../../src/documents/editStores';
import SearchPanel from '../../src/search/SearchPanel.svelte';
import { settings } from '../../src/settings';

export interface SearchHarness {
  open(): void;
  isOpen(): boolean;
  /** How many times the panel asked to be closed. */
  closes(): number;
  seekIntent(): SeekIntent | null;
}

declare global {
  interface Window {
    search: SearchHarness;
  }
}

const query = new URLSearchParams(location.search);
signIn(settings.brokerEndpoint, query.get('token') ?? '', 'ann', 3600, query.get('tenant'));

const target = document.getElementById('app')!;
let view: ReturnType<typeof mount> | null = null;
let closes = 0;

window.search = {
  open() {
    if (view) return;
    view = mount(SearchPanel, {
      target,
      props: {
        onClose: () => {
          closes++;
          if (view) void unmount(view);
          view = null;
        },
      },
    });
    flushSync();
  },
  isOpen: () => view !== null,
  closes: () => closes,
  seekIntent: () => get(seekIntent),
};
void core.reportReady();
