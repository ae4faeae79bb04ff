// The AAF import dialog mounted as the editor would open it, recording what it hands back:
// shared by the harness page and the real-window journeys' bundled script.
import { flushSync, mount, unmount } from 'svelte';
import AafImportDialog from '../../src/edit/AafImportDialog.svelte';
import { trackLabel, type AafImportResult, type AafImportStats } from '../../src/edit/aafImport';

export { adoptStyles } from './styles';

export interface AafImportMountOptions {
  /** Whether the dialog is given `onCommit` (and so shows "Load into editor"); default true. */
  commit?: boolean;
}

/** A committed import as plain data (the result's index is a Map, which crosses no bridge). */
export interface CommittedImport {
  stats: AafImportStats;
  tracks: { kind: string; label: string; resolvedCount: number; totalClipCount: number }[];
  /** Each cut's proxy path, null when it did not relink, in track and cut order. */
  proxies: (string | null)[];
  /** Each cut's number of multicam alternates, in the same order. */
  alternates: number[];
}

export interface AafImportHarness {
  /** "commit" and "close", in the order the dialog called them. */
  calls: ('commit' | 'close')[];
  committed: CommittedImport[];
  /** The results as given, for a test in the same page. */
  results: AafImportResult[];
  /** False once the dialog asked to be closed (and was unmounted, as the editor does). */
  isOpen(): boolean;
  destroy(): void;
}

function plain(result: AafImportResult): CommittedImport {
  const cuts = result.resolvedTracks.flatMap((t) => t.cuts);
  return {
    stats: result.stats,
    tracks: result.resolvedTracks.map((t) => ({
      kind: t.track.kind ?? '',
      label: trackLabel(t.track),
      resolvedCount: t.resolvedCount,
      totalClipCount: t.totalClipCount,
    })),
    proxies: cuts.map((cut) => cut.resolved?.proxyPath ?? null),
    alternates: cuts.map((cut) => cut.alternates.length),
  };
}

/** Mounts the dialog into `target`; its close unmounts it. */
export function mountAafImport(target: HTMLElement, options: AafImportMountOptions = {}): AafImportHarness {
  let view: ReturnType<typeof mount> | null = null;
  const destroy = () => {
    if (view) void unmount(view);
    view = null;
  };
  const harness: AafImportHarness = { calls: [], committed: [], results: [], isOpen: () => view !== null, destroy };
  const onClose = () => {
    harness.calls.push('close');
    destroy();
  };
  const onCommit = (result: AafImportResult) => {
    harness.calls.push('commit');
    harness.results.push(result);
    harness.committed.push(plain(result));
  };
  view = mount(AafImportDialog, { target, props: options.commit === false ? { onClose } : { onClose, onCommit } });
  flushSync();
  return harness;
}
