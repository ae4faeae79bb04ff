// The window's launch parameters, read once; the broker token and its tenant leave the address
// as soon as they have been read, so they stay out of history and of pop-out addresses.

export interface LaunchParams {
  popout: string | null;
  assetId: string | null;
  tenantId: string | null;
  token: string | null;
  testBattery: string | null;
  kinds: string | null;
}

export function readLaunchParams(): LaunchParams {
  const url = new URL(window.location.href);
  const q = url.searchParams;
  const params: LaunchParams = {
    popout: q.get('popout'),
    assetId: q.get('a'),
    tenantId: q.get('t'),
    token: q.get('k'),
    testBattery: q.get('testBattery'),
    kinds: q.get('kinds'),
  };
  if (q.has('k') || q.has('t')) {
    q.delete('k');
    q.delete('t');
    history.replaceState(history.state, '', url.pathname + (q.size > 0 ? `?${q}` : '') + url.hash);
  }
  return params;
}

/** What a `testBattery` value asks for: the launcher, or a run over an asset filter. */
export type BatteryRequest = { launcher: true } | { launcher: false; filter: string; kinds: string[] | null };

export function batteryRequest(value: string, kinds: string | null): BatteryRequest {
  if (value === 'open' || value === 'launcher') return { launcher: true };
  const list = kinds === null ? null : kinds.split(',').map((k) => k.trim()).filter(Boolean);
  return { launcher: false, filter: value.replace(/-all$/, ''), kinds: list };
}
