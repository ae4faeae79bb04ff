// The assistant panel as one script for the application's own page (real-window journeys
// inject it through WebDriver): `mountAssistant` lays the panel over the window, and the label
// stores and the broker session are this script's own, for the journey to fill. The page's
// policy refuses the style elements the view brings, so their rules are adopted as a
// constructed style sheet, which the policy leaves alone.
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
  const before = new Set(document.querySelectorAll('style'));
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
  const brought = [...document.querySelectorAll('style')].filter((s) => !before.has(s));
  if (brought.length > 0) {
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(brought.map((s) => s.textContent ?? '').join('\n'));
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
  }
  await reportReady();
}

export function closeCount(): number {
  return closes;
}
