// Test page for the LUT panel: `window.lut.mountLutDesk(...)` mounts it beside its picture.
import '../../src/styles/global.css';
import * as core from '../../src/core';
import * as lutMount from './lutMount';

declare global {
  interface Window {
    lut: typeof lutMount;
  }
}

window.lut = lutMount;
void core.reportReady();
