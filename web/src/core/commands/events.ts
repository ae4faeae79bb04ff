// The core's events: their names and listeners; the payload each one carries is in
// `map/events.ts`.

import { listen, type EventHandler } from '../bridge';
import type { CoreEvents } from '../map/events';

export type * from '../map/events';

export const EVENTS = {
  askVelkora: 'ask-velkora-event',
  variantTranscodeProgress: 'variant-transcode-progress',
  renderProgress: 'render-progress',
  multicamRenderProgress: 'multicam-render-progress',
  multicamRenderLocalProgress: 'multicam-render-local-progress',
  saveDownloadProgress: 'save-download-progress',
  velkoraUploadProgress: 'velkora-upload-progress',
  variantUploadProgress: 'variant-upload-progress',
  flowCaptureUploadProgress: 'flow-capture-upload-progress',
} as const satisfies Record<string, keyof CoreEvents>;

/** A typed `listen` for the core's events; the answer removes the subscription. */
export function onCoreEvent<K extends keyof CoreEvents>(
  name: K,
  handler: EventHandler<CoreEvents[K]>,
): () => void {
  return listen(name, handler);
}
