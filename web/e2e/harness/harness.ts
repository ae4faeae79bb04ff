// Test page that exposes the core, broker, playback and trace modules and the vault's lane
// thumbnailer to the page test rig.
import * as broker from '../../src/broker';
import * as core from '../../src/core';
import * as playback from '../../src/playback';
import * as trace from '../../src/services/trace';
import * as vaultPreviews from '../../src/vault/previews/keyframeThumbnailer';

declare global {
  interface Window {
    harness: typeof core;
    broker: typeof broker;
    playback: typeof playback;
    trace: typeof trace;
    vaultPreviews: typeof vaultPreviews;
  }
}

window.harness = core;
window.broker = broker;
window.playback = playback;
window.trace = trace;
window.vaultPreviews = vaultPreviews;
void core.reportReady();
