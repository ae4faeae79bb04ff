// The stand-in platform for one Vitest file: on free ports, under the run's certificate, with
// the page's broker endpoint pointed at it for as long as the file runs.

import { afterAll, beforeAll } from 'vitest';
import { WebSocket as NodeWebSocket } from 'ws';
import { settings } from '../../src/settings';
import { loadCertificate } from './certificate';
import { startPlatform, type Platform } from './index';

/** Node 20 has no WebSocket of its own; the page's client then gets the `ws` one. */
export function provideWebSocket(): void {
  if (typeof globalThis.WebSocket === 'undefined') {
    globalThis.WebSocket = NodeWebSocket as unknown as typeof WebSocket;
  }
}

export async function startStandIn(): Promise<Platform & { restoreSettings(): void }> {
  const cert = process.env.VELKORA_TEST_TLS_CERT;
  const key = process.env.VELKORA_TEST_TLS_KEY;
  if (!cert || !key) throw new Error('the stand-in platform needs vitest.config globalSetup (its certificate)');
  provideWebSocket();
  const platform = await startPlatform({ ports: 'any', certificate: loadCertificate(cert, key) });
  const writable = settings as { brokerEndpoint: string };
  const before = writable.brokerEndpoint;
  writable.brokerEndpoint = platform.urls.broker;
  return { ...platform, restoreSettings: () => (writable.brokerEndpoint = before) };
}

export type StandIn = Awaited<ReturnType<typeof startStandIn>>;

/** The stand-in for the whole file: started before its tests, closed after them. */
export function useStandIn(): () => StandIn {
  let platform: StandIn | undefined;
  beforeAll(async () => {
    platform = await startStandIn();
  });
  afterAll(async () => {
    platform?.restoreSettings();
    await platform?.close();
  });
  return () => {
    if (!platform) throw new Error('the stand-in platform is not running');
    return platform;
  };
}
