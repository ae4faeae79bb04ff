// The edit workspace as one script for the application's own page: `mountEditWorkspace` shows it
// in the whole window in local source mode, with no platform asset, as the project workspace
// opens it; the journeys then drive it as a user would.
import { flushSync, mount, unmount } from 'svelte';
import { requestRushesLoad, sourceMode } from '../src/documents/editStores';
import EditWorkspace from '../src/edit/EditWorkspace.svelte';
import { onTraceEvent } from '../src/services/trace';
import { adoptBundledStyles } from '../e2e/harness/styles';

export { flushSync, onTraceEvent, requestRushesLoad };

export function mountEditWorkspace(): { destroy(): void } {
  adoptBundledStyles('velkoraEditWorkspace');
  sourceMode.set('local');
  // The workspace takes the page's place rather than lying over it, so that its menus, which
  // open on the page's body, stack above it as they do in the root view.
  const page = document.getElementById('app');
  const shown = page?.style.display ?? '';
  if (page) page.style.display = 'none';
  const target = document.createElement('div');
  Object.assign(target.style, { position: 'fixed', inset: '0', background: 'var(--bg, #000)' });
  document.body.append(target);
  let view: ReturnType<typeof mount>;
  try {
    view = mount(EditWorkspace, { target, props: { productionName: null, onBack: () => {}, qrv2Asset: null } });
    flushSync();
  } catch (failure) {
    target.remove();
    if (page) page.style.display = shown;
    throw failure;
  }
  return {
    destroy() {
      void unmount(view);
      target.remove();
      if (page) page.style.display = shown;
    },
  };
}
