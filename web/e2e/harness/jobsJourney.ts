// The job modules and the activity panel for the real-window journeys and benchmarks that run
// them inside the application's own page (test/jobsBundle.mjs), against the real core and the
// stand-in platform: downloads saved by the core, review uploads read through it, and what the
// broker holds after a dailies run.
import { mount, unmount } from 'svelte';
import ActivityPanel from '../../src/jobs/ActivityPanel.svelte';

export * as activity from '../../src/jobs/activity';
export * as transfers from '../../src/jobs/transfers';
export * as graph from '../../src/broker/graph';
export { brokerClient } from '../../src/broker/client';
export { CARRIER_VARIANT_KIND } from '../../src/uploads/dailies';
export { stubMasterBytes } from '../../src/uploads/stubMaster';
export { signInWithPassword } from '../../src/signin/firebase';
export { adoptStyles } from './styles';

/** The activity panel in `target`; answers its removal. */
export function mountActivityPanel(target: HTMLElement): () => void {
  const view = mount(ActivityPanel, { target, props: { onClose: () => {} } });
  return () => void unmount(view);
}
