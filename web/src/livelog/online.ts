// Whether the browser believes it is online, followed while anyone listens: the live log resumes
// its uploads when this turns true.

import { readable, type Readable } from 'svelte/store';

const onlineNow = () => (typeof navigator === 'undefined' ? true : navigator.onLine);

export const online: Readable<boolean> = readable(onlineNow(), (set) => {
  set(onlineNow());
  if (typeof window === 'undefined') return;
  const up = () => set(true);
  const down = () => set(false);
  window.addEventListener('online', up);
  window.addEventListener('offline', down);
  return () => {
    window.removeEventListener('online', up);
    window.removeEventListener('offline', down);
  };
});
