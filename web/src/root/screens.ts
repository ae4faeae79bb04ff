// Which one screen a window shows, from its launch parameters and the sign-in state.

import type { AuthSource } from '../broker/session';

export type Screen =
  | 'popout-player'
  | 'popout-multiview'
  | 'asset'
  | 'harness'
  | 'vault-picker'
  | 'vault-layout'
  | 'spinner'
  | 'productions'
  | 'login';

export interface ScreenInputs {
  /** The launch parameter `popout`, or null. */
  popout: string | null;
  /** The launch parameter `a`, or null. */
  assetId: string | null;
  signedIn: boolean;
  harness: boolean;
  session: { tenantId: string | null; authSource: AuthSource } | null;
  /** True until the first authentication state and the broker session restore have settled. */
  loading: boolean;
}

/** A broker session, used on its own or through the web-app sign-in. */
export function vaultMode(session: ScreenInputs['session'], signedIn: boolean): boolean {
  return session !== null && (!signedIn || session.authSource === 'firebase');
}

export function chooseScreen(s: ScreenInputs): Screen {
  if (s.popout === '1') return 'popout-player';
  if (s.popout === 'multiview') return 'popout-multiview';
  if (s.assetId && s.signedIn) return 'asset';
  if (s.harness) return 'harness';
  if (vaultMode(s.session, s.signedIn)) return s.session?.tenantId ? 'vault-layout' : 'vault-picker';
  if (s.loading) return 'spinner';
  if (s.signedIn) return 'productions';
  return 'login';
}
