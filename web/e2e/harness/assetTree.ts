// Test page for the tenant's asset tree and the company vault browser: the test seeds the
// stand-in platform, signs in through `window.assetTree.broker`/`signin`, then mounts either
// view; picks, drops and the views handed to the browser are kept in `assetTree.log`.
import '../../src/styles/global.css';
import { mount, unmount } from 'svelte';
import * as broker from '../../src/broker';
import * as core from '../../src/core';
import * as signin from '../../src/signin/firebase';
import * as dailies from '../../src/uploads/dailies';
import AssetTreeHarness from './AssetTreeHarness.svelte';
import type { HarnessLog, HarnessView } from './assetTreeLog';

const log: HarnessLog = { assets: [], shootDates: [], drops: [], backs: 0, assigned: [] };
let shown: ReturnType<typeof mount> | null = null;

const assetTree = {
  broker,
  signin,
  dailies,
  log,
  show(view: HarnessView, props: { pickOnClick?: boolean; companyId?: string; companyName?: string } = {}) {
    if (shown) void unmount(shown);
    shown = mount(AssetTreeHarness, { target: document.getElementById('app')!, props: { view, log, ...props } });
  },
};

declare global {
  interface Window {
    assetTree: typeof assetTree;
  }
}

window.assetTree = assetTree;
void core.reportReady();
