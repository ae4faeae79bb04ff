// Test page for the AAF import dialog: a test mounts it and reads what it handed back.
import '../../src/styles/global.css';
import * as core from '../../src/core';
import { mountAafImport } from './aafImportMount';

declare global {
  interface Window {
    aafImport: { mountAafImport: typeof mountAafImport };
  }
}

window.aafImport = { mountAafImport };
void core.reportReady();
