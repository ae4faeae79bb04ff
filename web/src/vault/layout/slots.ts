// What the vault layout is given: the shoot loads of its workspace area, and the views and
// operations of other parts of the page that it hosts once they exist (an unbound one leaves its
// place, and the buttons that open it, out).

import type { Component } from 'svelte';
import type { ShootPick } from '../shootLoader';

export interface PickedAsset {
  assetId: string;
  name: string;
}

/** The tenant's asset tree, as the sidebar and the pickers embed it. */
export interface AssetTreeProps {
  embedded: boolean;
  showUploads: boolean;
  /** The session's tenant id, or "". */
  companyId: string;
  /** The tenant id, or "QRV 2.0". */
  companyName: string;
  /** A click picks an asset (the pickers); otherwise it opens in the tree. */
  pickOnClick: boolean;
  onPickAsset: (asset: PickedAsset) => void;
  onPickShootDate: (pick: ShootPick) => void;
}

export interface AssetTreeExports {
  startNewFolder(): void;
}

export type AssetTreeView = Component<AssetTreeProps, AssetTreeExports>;

export interface HeaderStripProps {
  onAskVelkora: null;
  onSearch: () => void;
  onShowUpload: () => void;
}

export interface DailiesDialogProps {
  token: string;
  tenantId: string;
  /** The tenant's name from the tenants list, or "". */
  tenantName: string;
  onClose: () => void;
}

/** Uploads one review file to the tenant; null when a run was already under way or failed. */
export type RunReviewUpload = (token: string, tenantId: string, path: string) => Promise<PickedAsset | null>;

export interface LayoutSlots {
  assetTree?: AssetTreeView;
  headerStrip?: Component<HeaderStripProps>;
  statusPanel?: Component<Record<string, never>>;
  dailiesDialog?: Component<DailiesDialogProps>;
  runReviewUpload?: RunReviewUpload;
}
