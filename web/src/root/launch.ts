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
