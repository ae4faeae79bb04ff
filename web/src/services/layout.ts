// What a workspace tells the root view about the page's layout.

import { writable } from 'svelte/store';

/** True while the multiview workspace is shown: the root view's header keeps to one slim row. */
export const headerCompact = writable<boolean>(false);
