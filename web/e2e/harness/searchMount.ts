// The transcript search panel opened and closed as the root view does, over a broker session
// of the caller's token and tenant; shared by the harness page and the real-window journeys'
// bundled script, which also counts the page's core commands by name.
import { flushSync, mount, unmount } from 'svelte';
import { get } from 'svelte/store';
import { signIn } from '../../src/broker/session';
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

export function searchHarness(target: HTMLElement, token: string, tenantId: string | null): SearchHarness {
  signIn(settings.brokerEndpoint, token, 'ann', 3600, tenantId);
  let view: ReturnType<typeof mount> | null = null;
  let closes = 0;
  return {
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
}

/** The names of the core commands the page sends from now on, in order. */
export function countCoreCommands(): string[] {
  const sent: string[] = [];
  const send = window.fetch.bind(window);
  window.fetch = (input, init) => {
    const url = input instanceof Request ? input.url : String(input);
    if (url.startsWith('ipc://localhost/')) sent.push(decodeURIComponent(url.slice('ipc://localhost/'.length)));
    return send(input, init);
  };
  return sent;
}

export { adoptStyles } from './styles';
