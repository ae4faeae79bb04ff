// The stand-in platform: the platform's services for page tests, in one Node process, each on
// its own port as https://localhost:<port> under a certificate made at test time. Vitest
// imports it; the page journeys and the desktop journeys run its built file (main.ts).

import baseSettings from '../../../config/settings.json';
import testSettings from '../../../config/settings.test.json';
import { mergeSettings, pageSettings } from '../../build/settings.mjs';
import { Auth0 } from './auth0';
import { Broker } from './broker';
import { makeCertificate, type Certificate } from './certificate';
import { serve, type Listening } from './frame';
import { DocumentStore, IdentityAuth } from './identity';
import { ObjectStore } from './objectStore';
import { PlatformApi } from './platformApi';
import { CompanyLibrary } from './companyLibrary';
import { RushesApi } from './rushesApi';
import { UploadsApi } from './uploadsApi';

export type { BrokerFault, BrokerLog, BrokerSeed, CallMatch } from './broker';
export type { ShootAsset, ShootProxies, ShootSeed } from './shoots';
export type { SeedNode } from './brokerGraph';
export type { IdentitySeed, IdentityUser, DocumentSeed, DocumentLog, IdentityLog } from './identity';
export type { Auth0Seed, Auth0Log } from './auth0';
export type { PlatformApiSeed, PlatformApiFault, PlatformApiLog, MfaLogEntry } from './platformApi';
export type { UploadsApiSeed, UploadsApiCall } from './uploadsApi';
export type { SagaScript } from './brokerGraph';
export type { RushesSeed, RushesFault, RushesLogEntry, RushesTree } from './rushesApi';
export type { LibrarySeed, LibraryFault, LibraryLogEntry } from './companyLibrary';
export type { StoreFault, StoreSeed, StoreState } from './objectStore';
export { patternBytes } from './objectStore';
export { makeCertificate, loadCertificate, spkiHash, type Certificate } from './certificate';

export interface PlatformOptions {
  /** "settings": the ports of config/settings.test.json; "any": free ports (tests run side by side). */
  ports?: 'settings' | 'any';
  /** The certificate to serve; a new one (removed on close) when absent. */
  certificate?: Certificate;
  /**
   * The object store over plain http on loopback, for a client that trusts no test certificate
   * (the core's own HTTP client, in the desktop journeys).
   */
  plainStore?: boolean;
}

/** The platform API with every route group the stand-in serves. */
export type StandInApi = PlatformApi<RushesApi | CompanyLibrary | UploadsApi>;

export interface Platform {
  broker: Broker;
  store: ObjectStore;
  identity: IdentityAuth;
  documents: DocumentStore;
  auth0: Auth0;
  api: StandInApi;
  certificate: Certificate;
  urls: { broker: string; store: string; identity: string; documents: string; auth0: string; api: string };
  close(): Promise<void>;
}

function settingsPort(url: string): number {
  return Number(new URL(url).port);
}

/**
 * The page settings that point a test-profile page at the stand-in serving at `urls`, each
 * member whole (as the page puts them over its built ones); the web site's and the services'
 * without a stand-in keep the profile's.
 */
export function pageSettingsFor(urls: Platform['urls']) {
  const page = pageSettings(mergeSettings(baseSettings, testSettings));
  return {
    firebase: {
      ...page.firebase,
      authDomain: new URL(urls.identity).host,
      authEmulator: urls.identity,
      firestoreEmulator: new URL(urls.documents).host,
    },
    auth0: { ...page.auth0, tenantBaseUrl: `${urls.auth0}/` },
    platformApiBase: urls.api,
    apiV1Base: `${urls.api}/v1`,
    apiV2Base: `${urls.api}/v2`,
    brokerEndpoint: urls.broker,
  };
}

export async function startPlatform(options: PlatformOptions = {}): Promise<Platform> {
  const made = options.certificate ? null : makeCertificate();
  const certificate = options.certificate ?? made!;
  const fixed = options.ports === 'settings';
  const store = new ObjectStore();
  const broker = new Broker(store);
  const identity = new IdentityAuth();
  const documents = new DocumentStore();
  const auth0 = new Auth0();
  const signedIn = (token: string) => identity.userOf(token) !== undefined;
  const rushes = new RushesApi(signedIn);
  const uploads = new UploadsApi(store);
  const api = new PlatformApi().extend(rushes, new CompanyLibrary(signedIn), uploads);
  // Rushes uploaded through the API are listed as the platform lists them.
  uploads.onRushesFile = (productionId, name) => rushes.addUploaded(productionId, name);
  // One platform: the broker takes the identity provider's and Auth0's tokens, and a checked
  // code lets the account's next sign-in through.
  identity.onToken = (token, email) => broker.acceptToken(token, email);
  auth0.onToken = (token, label) => broker.acceptToken(token, label);
  api.onVerified = (email) => identity.verify(email);
  documents.knownToken = (token) => identity.userOf(token) !== undefined;
  const running: Listening[] = [];
  try {
    const storeCertificate = options.plainStore ? null : certificate;
    running.push(await serve(store, fixed ? settingsPort(testSettings.testPlatform.objectStore) : 0, storeCertificate));
    running.push(await serve(broker, fixed ? settingsPort(testSettings.page.brokerEndpoint) : 0, certificate));
    const page = testSettings.page;
    running.push(await serve(identity, fixed ? settingsPort(page.firebase.authEmulator) : 0, certificate));
    // The document store's SDK speaks plain http to a local emulator address.
    running.push(await serve(documents, fixed ? settingsPort(`http://${page.firebase.firestoreEmulator}`) : 0, null));
    running.push(await serve(auth0, fixed ? settingsPort(page.auth0.tenantBaseUrl) : 0, certificate));
    running.push(await serve(api, fixed ? settingsPort(page.platformApiBase) : 0, certificate));
  } catch (err) {
    await Promise.all(running.map((r) => r.close()));
    made?.remove();
    throw err;
  }
  for (const service of [store, broker, identity, documents, auth0, api]) service.state({});
  const [, , identityAt, documentsAt, auth0At, apiAt] = running.map((r) => r.url);
  return {
    broker,
    store,
    identity,
    documents,
    auth0,
    api,
    certificate,
    urls: { broker: broker.url, store: store.url, identity: identityAt, documents: documentsAt, auth0: auth0At, api: apiAt },
    close: async () => {
      await Promise.all(running.map((r) => r.close()));
      made?.remove();
    },
  };
}
