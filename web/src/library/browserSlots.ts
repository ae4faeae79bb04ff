// What the vault browser hands the views it hosts: the asset detail view of an opened file, the
// tag dialogs and the tag chips of its tiles. Each is a snippet its caller binds; an unbound one
// leaves a named place (the chips: their text).

import type { LibraryDimension } from '../broker/library';
import type { TagCatalog, VaultEntry } from './assetTree';

/** A file opened from the grid; `onBack` returns to the grid as it was. */
export interface DetailRequest {
  companyId: string;
  companyName: string;
  entry: VaultEntry;
  catalog: TagCatalog | null;
  onBack: () => void;
}

/** The selected files of the current list, each with its tags, for the assign tags dialog. */
export interface AssignTagsRequest {
  companyId: string;
  files: { id: string; name: string; dimensions: Record<string, string> }[];
  catalog: TagCatalog | null;
  /** The tags were saved: the browser reloads its catalog and list and empties the selection. */
  onSaved: () => void;
  onClose: () => void;
  /** Closes this dialog and opens the manage tags dialog. */
  onManageTags: () => void;
}

export interface ManageTagsRequest {
  companyId: string;
  catalog: TagCatalog | null;
  /** The catalog changed: the browser reloads it, then its list. */
  onChanged: () => void;
  onClose: () => void;
}

/** One tag of a tile. `image` is already an https address or null. */
export interface ChipRequest {
  dimension: LibraryDimension;
  value: string;
  image: string | null;
  /** The catalog is loaded and does not list the value. */
  orphaned: boolean;
}
