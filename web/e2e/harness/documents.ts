// Test page for the side documents on the carrier asset and the edit-session stores.
import * as broker from '../../src/broker';
import * as core from '../../src/core';
import * as carrier from '../../src/documents/carrier';
import * as editStores from '../../src/documents/editStores';

declare global {
  interface Window {
    broker: typeof broker;
    core: typeof core;
    carrier: typeof carrier;
    editStores: typeof editStores;
  }
}

window.broker = broker;
window.core = core;
window.carrier = carrier;
window.editStores = editStores;
void core.reportReady();
