// The workspace's side of the snip panel: it snips the current sequence, keeps the undo history
// of its snip lists, publishes the panel's rows and carries out what the panel asks (unsnip,
// undo, export). The history belongs to one sequence of one review; it is emptied when either
// changes, so an undo never writes one sequence's snips into another.

import { get } from 'svelte/store';
import { user, userProfile } from '../signin/firebase';
import { addSnip, snipListFileName, snipListText, snipRows, snipUserName, UndoHistory } from './editSteps';
import {
  sessionEdits,
  sessionEditsOf,
  setSequenceSnips,
  snipPanelAction,
  snipPanelData,
  type Sequence,
  type SequenceClip,
  type SnipPanelAction,
} from './sessionEdits';
import { exportSnipList, type SnipExportResult } from './snipExport';

export interface SnipTarget {
  sessionId: string;
  /** '' while no sequence is current. */
  sequenceId: string;
  reviewAssetId: string;
  reviewName: string;
  sourceName: string;
}

export interface SnipEditorHost {
  /** The time of day the Record shows at `recordMs` of a sequence with these clips. */
  timeOfDay: (recordMs: number, clips: readonly SequenceClip[]) => number;
  /** Shows a failure in the Source's error box. */
  showError: (text: string) => void;
  /** The exported list's author; the signed-in user's by default. */
  userName?: () => string;
}

const NO_TARGET: SnipTarget = { sessionId: '', sequenceId: '', reviewAssetId: '', reviewName: '', sourceName: '' };

export class SnipEditor {
  private readonly history = new UndoHistory();
  private target: SnipTarget = NO_TARGET;
  private readonly stops: (() => void)[] = [];

  constructor(private readonly host: SnipEditorHost) {}

  /** Publishes the panel and takes its actions until `stop`. */
  start(): void {
    this.stops.push(sessionEdits.subscribe(() => this.publish()));
    this.stops.push(
      snipPanelAction.subscribe((action) => {
        if (action === null) return;
        snipPanelAction.set(null);
        void this.handle(action);
      }),
    );
  }

  stop(): void {
    for (const stop of this.stops.splice(0)) stop();
    snipPanelData.set(null);
  }

  setTarget(target: SnipTarget): void {
    if (target.sequenceId !== this.target.sequenceId || target.sessionId !== this.target.sessionId || target.reviewAssetId !== this.target.reviewAssetId)
      this.history.clear();
    this.target = { ...target };
    this.publish();
  }

  /** Snips [min, max] of the Record marks out of the current sequence. */
  snip(markA: number, markB: number): void {
    const current = this.sequence();
    if (current === null) return;
    this.history.push(current.snips);
    this.store(addSnip(current.snips, markA, markB));
  }

  async handle(action: SnipPanelAction): Promise<SnipExportResult | null> {
    const current = this.sequence();
    if (current === null) return null;
    if (action.kind === 'unsnip') {
      if (!Number.isInteger(action.index) || action.index < 0 || action.index >= current.snips.length) return null;
      this.history.push(current.snips);
      this.store(current.snips.filter((_, i) => i !== action.index));
    } else if (action.kind === 'undo') {
      const earlier = this.history.undo();
      if (earlier !== null) this.store(earlier);
    } else {
      return this.export(current);
    }
    return null;
  }

  private async export(current: Sequence): Promise<SnipExportResult | null> {
    const rows = this.rows(current);
    if (rows.length === 0) return null;
    const name = this.host.userName?.() ?? snipUserName(get(userProfile), get(user));
    const fileName = snipListFileName(current.name, this.target.reviewName, this.target.sourceName);
    const result = await exportSnipList(snipListText(rows, name), fileName);
    if (result.kind === 'failed') this.host.showError(result.message);
    return result;
  }

  private sequence(): Sequence | null {
    const { sessionId, sequenceId } = this.target;
    if (sessionId === '' || sequenceId === '') return null;
    return sessionEditsOf(get(sessionEdits), sessionId).sequences.find((s) => s.id === sequenceId) ?? null;
  }

  private rows(sequence: Sequence) {
    return snipRows(sequence.snips, sequence.clips, (t) => this.host.timeOfDay(t, sequence.clips), this.target.reviewAssetId);
  }

  private store(snips: { inMs: number; outMs: number }[]): void {
    setSequenceSnips(this.target.sessionId, this.target.sequenceId, snips);
    this.publish();
  }

  private publish(): void {
    const current = this.sequence();
    if (current === null || this.stops.length === 0) {
      snipPanelData.set(null);
      return;
    }
    snipPanelData.set({
      sequenceName: current.name || this.target.reviewName || 'Sequence',
      rows: this.rows(current),
      canUndo: this.history.size > 0,
    });
  }
}
