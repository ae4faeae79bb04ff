// Test page for the dailies and review uploads: the vault layout (as its own test page mounts
// it) hosting the page's dailies dialog and review upload, with the run store exposed.
import { get } from 'svelte/store';
import * as core from '../../src/core';
import DailiesUploadDialog from '../../src/dailies/DailiesUploadDialog.svelte';
import { dailiesUpload, runReviewUpload } from '../../src/uploads/dailies';
import { editStores, mountLayout, type LayoutOptions } from './vaultLayoutMount';

const dailies = {
  editStores,
  mount: (options: LayoutOptions) => mountLayout(options, { dailiesDialog: DailiesUploadDialog, runReviewUpload }),
  run: () => get(dailiesUpload),
};

declare global {
  interface Window {
    dailies: typeof dailies;
  }
}

window.dailies = dailies;
void core.reportReady();
