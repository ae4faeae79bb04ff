import { writable } from 'svelte/store';

/** While true, hover pop-ups stay closed: a full-screen workspace over the lists raises it. */
export const suppressThumbnails = writable(false);
