// Test page for the asset detail view and the tag dialogs: the test seeds the stand-in, signs in
// to the broker and the identity provider through `window.assetDetail`, then mounts one view.
import '../../src/styles/global.css';
import { mount, unmount } from 'svelte';
import * as core from '../../src/core';
import { signIn } from '../../src/broker/session';
import type { DetailAsset } from '../../src/library/assetDetail';
import AssetDetailView from '../../src/library/AssetDetailView.svelte';
import AssignTagsDialog from '../../src/library/AssignTagsDialog.svelte';
import ManageTagsDialog from '../../src/library/ManageTagsDialog.svelte';
import { settings } from '../../src/settings';
import { signInWithPassword } from '../../src/signin/firebase';

let view: ReturnType<typeof mount> | null = null;
/** What the mounted view reported, in order: "back", "closed", "saved", "manage", "changed". */
const reports: string[] = [];

function show(component: Parameters<typeof mount>[0], props: Record<string, unknown>) {
  if (view) void unmount(view);
  const target = document.getElementById('app');
  if (!target) throw new Error('no #app');
  view = mount(component, { target, props });
}

const assetDetail = {
  reports,
  brokerSignIn(token: string, tenantId: string, user: string) {
    signIn(settings.brokerEndpoint, token, user, 3600, tenantId);
  },
  librarySignIn: (email: string, password: string) => signInWithPassword(email, password).then(() => undefined),
  detail(companyId: string, asset: DetailAsset) {
    show(AssetDetailView, { companyId, asset, onBack: () => reports.push('back') });
  },
  assign(companyId: string, assets: Record<string, Record<string, string>>) {
    show(AssignTagsDialog, {
      companyId,
      assets,
      onClose: () => reports.push('closed'),
      onSaved: () => reports.push('saved'),
      onManageTags: () => reports.push('manage'),
    });
  },
  manage(companyId: string) {
    show(ManageTagsDialog, { companyId, onClose: () => reports.push('closed'), onChanged: () => reports.push('changed') });
  },
};

declare global {
  interface Window {
    assetDetail: typeof assetDetail;
  }
}

window.assetDetail = assetDetail;
void core.reportReady();
