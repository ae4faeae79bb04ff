// What the rail harness's owner reports to a journey.
import type { MonitorSource } from '../../src/multiview/sessions';

export interface RailHarnessApi {
  get(): {
    order: string[];
    selectedRolls: string[];
    activeRoll: string | null;
    playhead: number;
    markIn: number | null;
    markOut: number | null;
    monitor: MonitorSource | null;
    zoom: number;
    swaps: [string, string][];
    scrubs: [number, boolean][];
    /** The "ui" trace records the page wrote, in order. */
    traces: { name: string; props: Record<string, unknown> }[];
  };
}
