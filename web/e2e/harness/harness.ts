// Test page that exposes the core, broker, playback and trace modules to the page test rig.
import * as broker from '../../src/broker';
import * as core from '../../src/core';
import * as playback from '../../src/playback';
import * as trace from '../../src/services/trace';

declare global {
  interface Window {
    harness: typeof core;
    broker: typeof broker;
    playback: typeof playback;
    trace: typeof trace;
  }
}

window.harness = core;
window.broker = broker;
window.playback = playback;
window.trace = trace;
void core.reportReady();
