// The vault layout's rules without a screen: who the user is to the session list, which
// sessions the gate lists, the sidebar's remembered width and state, and the texts of times,
// timecodes and trash countdowns.

import type { EditSession } from '../../documents/editStores';
import { readStored, writeStored } from '../../services/storage';
import { vaultTimecode } from '../recordTime';
import { daysUntilPurge } from '../sessionEdits';

// ---- who the user is ----------------------------------------------------------------------------

/** The broker session's user, else the identity provider's e-mail, else its display name. */
export function currentUserLabel(
  brokerUser: string | null | undefined,
  idpUser: { email?: string | null; displayName?: string | null } | null | undefined,
): string {
  return brokerUser || idpUser?.email || idpUser?.displayName || 'unknown';
}

/**
 * Sessions the gate lists: the public ones and the user's own private ones. The list is shared
 * with every member of the tenant, so "private" hides a session from lists, it does not keep it
 * secret.
 */
export function visibleSessions(sessions: readonly EditSession[], userLabel: string): EditSession[] {
  return sessions.filter((s) => s.visibility !== 'private' || s.createdBy === userLabel);
}

// ---- the sidebar --------------------------------------------------------------------------------

export const SIDEBAR_COLLAPSED_KEY = 'velkora-edit-sidebar-collapsed';
export const SIDEBAR_WIDTH_KEY = 'velkora-edit-sidebar-w';
export const SIDEBAR_DEFAULT_W = 260;
export const SIDEBAR_MIN_W = 180;
export const SIDEBAR_MAX_W = 560;

/** Whole pixels within 180..560; a width that is not a number gives the default. */
export function clampSidebarWidth(px: number): number {
  if (!Number.isFinite(px)) return SIDEBAR_DEFAULT_W;
  return Math.min(SIDEBAR_MAX_W, Math.max(SIDEBAR_MIN_W, Math.round(px)));
}

/** The stored width, or the default when it is not a positive number. */
export function parseSidebarWidth(stored: string | null): number {
  const px = stored === null || stored.trim() === '' ? NaN : Number(stored);
  return px > 0 ? clampSidebarWidth(px) : SIDEBAR_DEFAULT_W;
}

export function loadSidebar(): { collapsed: boolean; width: number } {
  return {
    collapsed: readStored(SIDEBAR_COLLAPSED_KEY) === '1',
    width: parseSidebarWidth(readStored(SIDEBAR_WIDTH_KEY)),
  };
}

export function storeSidebarCollapsed(collapsed: boolean): void {
  writeStored(SIDEBAR_COLLAPSED_KEY, collapsed ? '1' : '0');
}

/** Stores the width clamped and rounded; the stored value is what it answers. */
export function storeSidebarWidth(px: number): number {
  const width = clampSidebarWidth(px);
  writeStored(SIDEBAR_WIDTH_KEY, String(width));
  return width;
}

// ---- time texts ---------------------------------------------------------------------------------

const two = (n: number) => String(n).padStart(2, '0');

/** "H:MM:SS" from an hour on, else "MM:SS"; whole seconds, floored. */
export function durationText(ms: number): string {
  const seconds = Math.floor(Math.max(0, Number.isFinite(ms) ? ms : 0) / 1000);
  const h = Math.floor(seconds / 3600);
  const mmss = `${two(Math.floor(seconds / 60) % 60)}:${two(seconds % 60)}`;
  return h > 0 ? `${h}:${mmss}` : mmss;
}

/** A subclip's tooltip: its source and its in and out as the source's own timecodes. */
export function subclipTooltip(
  sourceName: string | null | undefined,
  inMs: number,
  outMs: number,
  sourceStartTcMs: number | undefined,
): string {
  const start = sourceStartTcMs ?? 0;
  return `${sourceName || 'Clip'}\nIn ${vaultTimecode(start + inMs)}  ·  Out ${vaultTimecode(start + outMs)}`;
}

/** The gate's "Last used …" date: local short month, day, hour and minute; "—" without one. */
export function sessionDateText(ms: number | null | undefined, locale?: string): string {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms <= 0) return '—';
  return new Date(ms).toLocaleString(locale, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

export function sessionMetaLine(session: Pick<EditSession, 'lastUsedAt' | 'createdBy'>, locale?: string): string {
  return `Last used ${sessionDateText(session.lastUsedAt, locale)} · Created by ${session.createdBy || '—'}`;
}

/** A trash row's countdown: "<n>d", never below "0d". */
export function daysLeftText(purgeAtMs: number, nowMs = Date.now()): string {
  return `${daysUntilPurge(purgeAtMs, nowMs)}d`;
}

// ---- clicks on a name ---------------------------------------------------------------------------

/** How long a first click waits for a second before it starts a rename. */
export const RENAME_CLICK_MS = 230;

/**
 * The clicks on the names of one list: a single click acts after `delayMs`, unless a double click
 * comes first, which cancels it and acts instead. A click on another name drops the waiting one.
 */
export function clickOrDouble(delayMs = RENAME_CLICK_MS) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  return {
    click(onSingle: () => void) {
      cancel();
      timer = setTimeout(() => {
        timer = null;
        onSingle();
      }, delayMs);
    },
    dblclick(onDouble: () => void) {
      cancel();
      onDouble();
    },
    cancel,
  };
}
