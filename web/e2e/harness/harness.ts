// Test page that exposes the core and broker modules to the page test rig.
import * as broker from '../../src/broker';
import * as core from '../../src/core';

declare global {
  interface Window {
    harness: typeof core;
    broker: typeof broker;
  }
}

window.harness = core;
window.broker = broker;
void core.reportReady();
