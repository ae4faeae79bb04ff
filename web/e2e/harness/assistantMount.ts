// The assistant panel as one script for the application's own page (real-window journeys
// inject it through WebDriver): `mountAssistant` lays the panel over the window, and the label
// stores and the broker session are this script's own, for the journey to fill.
import { flushSync, mount, unmount } from 'svelte';
import AssistantPanel from '../../src/assistant/AssistantPanel.svelte';
import { signIn, signOut } from '../../src/broker/session';
import { setAngleLayout, setLabel } from '../../src/edit/audioLabels';
import { reportReady } from '../../src/core';

export { setAngleLayout, setLabel, signIn, signOut };

let view: ReturnType<typeof mount> | null = null;
let closes = 0;

/** Mounts the panel (once); its ✕ and backdrop unmount it and count a close. */
export async function mountAssistant(): Promise<void> {
  if (view) return;
  const target = document.createElement('div');
  target.className = 'assistant-mount';
  document.body.append(target);
  view = mount(AssistantPanel, {
    target,
    props: {
      onClose: () => {
        closes += 1;
        if (view) void unmount(view);
        view = null;
        target.remove();
      },
    },
  });
  flushSync();
  await reportReady();
}

export function closeCount(): number {
  return closes;
}
