// What the multiview workspace tells the root view's header.

import { writable } from 'svelte/store';

/** True while the multiview workspace is shown. */
export const headerCompact = writable<boolean>(false);
