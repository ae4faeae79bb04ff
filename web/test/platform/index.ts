// The stand-in platform: the platform's services for page tests, in one Node process, each on
// its own port as https://localhost:<port> under a certificate made at test time. Vitest
// imports it; the page journeys and the desktop journeys run its built file (main.ts).

import testSettings from '../../../config/settings.test.json';
import { Broker } from './broker';
import { makeCertificate, type Certificate } from './certificate';
import { serve, type Listening } from './frame';
import { ObjectStore } from './objectStore';

export type { BrokerFault, BrokerLog, BrokerSeed } from './broker';
export type { SeedNode } from './brokerGraph';
export type { StoreFault, StoreSeed, StoreState } from './objectStore';
export { patternBytes } from './objectStore';
export { makeCertificate, loadCertificate, spkiHash, type Certificate } from './certificate';

export interface PlatformOptions {
  /** "settings": the ports of config/settings.test.json; "any": free ports (tests run side by side). */
  ports?: 'settings' | 'any';
  /** The certificate to serve; a new one (removed on close) when absent. */
  certificate?: Certificate;
}

export interface Platform {
  broker: Broker;
  store: ObjectStore;
  certificate: Certificate;
  urls: { broker: string; store: string };
  close(): Promise<void>;
}

function settingsPort(url: string): number {
  return Number(new URL(url).port);
}

export async function startPlatform(options: PlatformOptions = {}): Promise<Platform> {
  const made = options.certificate ? null : makeCertificate();
  const certificate = options.certificate ?? made!;
  const fixed = options.ports === 'settings';
  const store = new ObjectStore();
  const broker = new Broker(store);
  const running: Listening[] = [];
  try {
    running.push(await serve(store, fixed ? settingsPort(testSettings.testPlatform.objectStore) : 0, certificate));
    running.push(await serve(broker, fixed ? settingsPort(testSettings.page.brokerEndpoint) : 0, certificate));
  } catch (err) {
    await Promise.all(running.map((r) => r.close()));
    made?.remove();
    throw err;
  }
  store.state({});
  broker.state({});
  return {
    broker,
    store,
    certificate,
    urls: { broker: broker.url, store: store.url },
    close: async () => {
      await Promise.all(running.map((r) => r.close()));
      made?.remove();
    },
  };
}
