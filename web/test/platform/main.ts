// The stand-in platform as a process, for the page journeys and the desktop journeys:
//
//   node platform.mjs [--any-port] [--plain-store] [--cert <pem> --key <pem>]
//
// Prints one JSON line {broker, store, identity, documents, auth0, api, cert, spki, page} once
// every service listens (`cert`: the certificate's file, `spki`: its key's hash, for browsers
// that trust it; `page`: the page settings that point a test-profile page at it); stops when
// its standard input closes (its parent is gone) or on SIGTERM/SIGINT.

import { loadCertificate, spkiHash } from './certificate';
import { pageSettingsFor, startPlatform } from './index';

function option(name: string): string | undefined {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}

const certPath = option('--cert');
const keyPath = option('--key');
const platform = await startPlatform({
  ports: process.argv.includes('--any-port') ? 'any' : 'settings',
  certificate: certPath && keyPath ? loadCertificate(certPath, keyPath) : undefined,
  plainStore: process.argv.includes('--plain-store'),
});
process.stdout.write(
  JSON.stringify({
    ...platform.urls,
    cert: platform.certificate.certPath,
    spki: spkiHash(platform.certificate.cert),
    page: pageSettingsFor(platform.urls),
  }) + '\n',
);

let stopping = false;
async function stop() {
  if (stopping) return;
  stopping = true;
  await platform.close();
  process.exit(0);
}
process.stdin.on('end', stop);
process.stdin.on('close', stop);
process.stdin.resume();
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
