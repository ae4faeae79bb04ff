// Addresses and identifiers fixed when the page is built, from config/settings.json
// (with config/settings.test.json over it in the test profile).

export interface PageSettings {
  app: { productName: string; version: string; identifier: string };
  firebase: {
    apiKey: string;
    authDomain: string;
    projectId: string;
    appId: string;
    /** Empty in production; test builds point the identity provider's SDK at the stand-in. */
    authEmulator: string;
    /** "host:port"; the SDK speaks plain http to it. Empty in production. */
    firestoreEmulator: string;
  };
  auth0: { tenantBaseUrl: string; clientId: string };
  /** Base address of the platform API: the sign-in audience and the namespace of its claims. */
  platformApiBase: string;
  apiV1Base: string;
  apiV2Base: string;
  brokerEndpoint: string;
  /** How long a window opened with a broker token waits for the broker to confirm it. */
  tokenLaunchTimeoutSeconds: number;
  flowCaptureBaseUrl: string;
  timeServiceBaseUrl: string;
  speedTestBaseUrl: string;
  webSite: { forgotPassword: string; terms: string; privacy: string; dailiesUploadHelp: string };
  dailiesServiceName: string;
  editModuleName: string;
  defaultChipNames: string[];
  testTools: {
    harnessParamsFile: string;
    harnessDoneFile: string;
    batteryReportFolder: string;
    testMediaFolder: string;
  };
}

declare const __VELKORA_SETTINGS__: PageSettings;
declare const __VELKORA_BUILD_TAG__: string;

export const settings: Readonly<PageSettings> = __VELKORA_SETTINGS__;

/**
 * Puts the members of `overlay` over the built settings, each whole. Only the test profile's
 * page calls it (see main.ts), before anything has read them.
 */
export function adoptRunSettings(overlay: Partial<PageSettings> | null): void {
  if (overlay) Object.assign(settings as PageSettings, overlay);
}

/** "<short commit>@<build time>". */
export const BUILD_TAG: string = __VELKORA_BUILD_TAG__;
